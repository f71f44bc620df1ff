// Exception classes of the library. ApiException carries a copied message;
// ApiInternalError marks failures of the framework rather than of the called
// method, and the dispatcher reports it through "__api_internal_err".
// Exceptions are values: copy and throw them from any thread.
// DescribeException reads a chain made with std::throw_with_nested.
#ifndef OSTRIM_APIEXCEPTION_H
#define OSTRIM_APIEXCEPTION_H

#include <exception>
#include <string>

#include "ostrim/export.h"

namespace ostrim {

class OSTRIM_API ApiException : public std::exception {
public:
    explicit ApiException(const std::string& message);
    ~ApiException() override;
    // Valid as long as the exception object lives; ends at the first NUL.
    const char* what() const noexcept override;

private:
    std::string message_;
};

class OSTRIM_API ApiInternalError : public ApiException {
public:
    using ApiException::ApiException;
    ~ApiInternalError() override;
};

// The whole chain of `e` on one line: its what(), then, after ": ", the
// what() of the exception nested in it (std::throw_with_nested), and so on
// to the innermost. A nested exception that is not a std::exception shows as
// "unknown exception". Never throws (but std::bad_alloc); safe from any
// thread.
OSTRIM_API std::string DescribeException(const std::exception& e);

}  // namespace ostrim

#endif
