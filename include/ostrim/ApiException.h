// Exception classes of the library. ApiException carries a copied message;
// ApiInternalError marks failures of the framework rather than of the called
// method, and the dispatcher reports it through "__api_internal_err".
// Exceptions are values: copy and throw them from any thread.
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

}  // namespace ostrim

#endif
