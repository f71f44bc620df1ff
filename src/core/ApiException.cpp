/*
 * Defines the exception types' out-of-line members; what() points into the exception's own copy of
 * the message, valid while that object lives.
 */
#include "ostrim/ApiException.h"

#include "ostrim/TimeoutException.h"

namespace ostrim {

ApiException::ApiException(const std::string& message) : message_(message) {}

ApiException::~ApiException() = default;

const char* ApiException::what() const noexcept { return message_.c_str(); }

ApiInternalError::~ApiInternalError() = default;

namespace io {
namespace event {
CTimeoutException::~CTimeoutException() = default;
}  // namespace event
}  // namespace io

}  // namespace ostrim
