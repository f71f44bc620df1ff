// A one-way switch that stops the calls made under it: hand it to a
// CCallScope, keep a copy, and Cancel it from any thread to end every call
// of that scope (see CallScope.h). Once cancelled it stays so; a new
// operation wants a new token. Shared by shared_ptr between the scopes and
// whoever cancels; the token owns its wake-up descriptor (an eventfd, or a
// pipe where the system has none).
// Every operation may run on several threads at once; Cancel also from a
// signal handler (a Ctrl-C handler, an alarm): it is one atomic and one
// write, and leaves errno as it was.
#ifndef OSTRIM_CANCELTOKEN_H
#define OSTRIM_CANCELTOKEN_H

#include "ostrim/CancelEvent.h"
#include "ostrim/CancelException.h"
#include "ostrim/export.h"

namespace ostrim {

class OSTRIM_API CCancelToken {
public:
    // Throws std::system_error when no descriptor can be had.
    CCancelToken();
    // The scopes and waits refer to this one object and its descriptor.
    CCancelToken(const CCancelToken&) = delete;
    CCancelToken& operator=(const CCancelToken&) = delete;
    ~CCancelToken();

    // Cancels for good; repeating it changes nothing. Async-signal-safe.
    void Cancel() noexcept;
    bool IsCancelled() const noexcept;
    // Throws io::event::CCancelException "Call cancelled." once cancelled.
    void Check() const;
    // Readable from the Cancel on, for good: a wait polls it beside its own
    // descriptors. The token keeps owning it.
    int GetWakeFd() const noexcept;

private:
    // Set once and never cleared.
    io::event::CCancelEvent event_;
};

}  // namespace ostrim

#endif
