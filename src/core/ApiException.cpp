/*
 * Holds the out-of-line parts of the exception types and turns an exception with its nested causes
 * into a single string, outermost first.
 */
#include "ostrim/ApiException.h"

#include "ostrim/TimeoutException.h"

#include <exception>

namespace ostrim {

ApiException::ApiException(const std::string& message) : message_(message) {}

ApiException::~ApiException() = default;

const char* ApiException::what() const noexcept { return message_.c_str(); }

ApiInternalError::~ApiInternalError() = default;

// An exception "call failed" that nests "pipe closed" comes out as "call failed: pipe closed".
std::string DescribeException(const std::exception& e) {
    std::string text = e.what();
    // A loop rather than recursion, so a long chain costs no stack depth.
    std::exception_ptr next;
    try {
        // Does nothing when no cause is nested, which leaves next null and skips the loop below.
        std::rethrow_if_nested(e);
    } catch (...) {
        next = std::current_exception();
    }
    while (next) {
        text += ": ";
        std::exception_ptr inner;
        try {
            std::rethrow_exception(next);
        } catch (const std::exception& nested) {
            text += nested.what();
            try {
                std::rethrow_if_nested(nested);
            } catch (...) {
                inner = std::current_exception();
            }
        } catch (...) {
            // Without a std::exception there is no message or further cause to read, so inner
            // stays null and the chain ends here.
            text += "unknown exception";
        }
        next = inner;
    }
    return text;
}

namespace io {
namespace event {
CTimeoutException::~CTimeoutException() = default;
}  // namespace event
}  // namespace io

}  // namespace ostrim
