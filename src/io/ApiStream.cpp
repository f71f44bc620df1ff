#include "ostrim/ApiStream.h"

namespace ostrim {

IApiStream::~IApiStream() = default;

}  // namespace ostrim
