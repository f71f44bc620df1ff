/*
 * Defines the defaulted IExchangeStream destructor out of line, so it is compiled only here.
 */
#include "ostrim/ExchangeStream.h"

namespace ostrim {

IExchangeStream::~IExchangeStream() = default;

}  // namespace ostrim
