/*
 * Anchors the serializer interface by defining its destructor here.
 */
#include "ostrim/IApiExceptionSerializer.h"

namespace ostrim {

IApiExceptionSerializer::~IApiExceptionSerializer() = default;

}  // namespace ostrim
