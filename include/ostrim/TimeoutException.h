// Thrown with "Timeout exceeded." when a time limit runs out. Being an
// ApiInternalError, a stub that lets it escape is reported through
// "__api_internal_err".
#ifndef OSTRIM_TIMEOUTEXCEPTION_H
#define OSTRIM_TIMEOUTEXCEPTION_H

#include "ostrim/ApiException.h"

namespace ostrim {
namespace io {
namespace event {

class OSTRIM_API CTimeoutException : public ostrim::ApiInternalError {
public:
    using ApiInternalError::ApiInternalError;
    ~CTimeoutException() override;
};

}  // namespace event
}  // namespace io
}  // namespace ostrim

#endif
