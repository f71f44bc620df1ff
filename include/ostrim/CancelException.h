// Thrown with "Call cancelled." when a call is stopped from another thread
// (StreamedXmlInvokerImpl::Cancel, CCancelEvent). It derives from the time
// limit's exception, so code written for timeouts also handles a cancelled
// call; catch this type first to tell the two apart.
#ifndef OSTRIM_CANCELEXCEPTION_H
#define OSTRIM_CANCELEXCEPTION_H

#include "ostrim/TimeoutException.h"

namespace ostrim {
namespace io {
namespace event {

class OSTRIM_API CCancelException : public CTimeoutException {
public:
    using CTimeoutException::CTimeoutException;
    ~CCancelException() override;
};

}  // namespace event
}  // namespace io
}  // namespace ostrim

#endif
