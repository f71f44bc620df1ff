// Releases ("__dtr") are the one call that a call scope never refuses: a
// proxy releases its object while unwinding, often from the very time-out
// or cancel that ended the scope, and a refused release leaks the object on
// the server. The invokers lift the thread's scope around such a call; the
// invoker's own limits still bound it.
#ifndef OSTRIM_SCOPE_RELEASECALL_H
#define OSTRIM_SCOPE_RELEASECALL_H

#include "ostrim/CallScope.h"
#include "ostrim/IData.h"

namespace ostrim {
namespace scope {

// While it lives, the calling thread has no call scope if `request`
// releases an object and one is in force; otherwise it changes nothing.
// A request that cannot be read counts as no release. Made and destroyed on
// one thread, as a local variable.
class CReleaseCall {
public:
    explicit CReleaseCall(IData* request) noexcept;
    ~CReleaseCall();
    CReleaseCall(const CReleaseCall&) = delete;
    CReleaseCall& operator=(const CReleaseCall&) = delete;

    bool IsRelease() const noexcept { return lifted_; }

private:
    const CCallScope* saved_ = nullptr;
    bool lifted_ = false;
};

}  // namespace scope
}  // namespace ostrim

#endif
