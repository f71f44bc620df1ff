// Bounds for every call that an invoker of this library makes on one
// thread, without passing anything to the call itself: generated proxies
// call Invoke(request) on an InvokerPtr, and a scope around them still gives
// those calls a deadline and a way to stop them from another thread.
//
//     auto token = std::make_shared<ostrim::CCancelToken>();
//     {
//         ostrim::CCallScope scope(std::chrono::seconds(2), token);
//         calculator.Add(1, 2);  // ends by the deadline, or on token->Cancel()
//     }
//
// From construction until destruction, a call on this thread takes the
// earlier of the scope's deadline and its own limit, and ends with
// CTimeoutException "Timeout exceeded." once that has passed; it ends with
// CCancelException "Call cancelled." once a token of the scope is
// cancelled. Scopes nest: an inner scope can only shorten the deadline, and
// its token comes on top of the outer ones (any of them cancels).
// How far each invoker honours a scope is said in its header: the process
// invoker (CApiClientInvoker, StreamedXmlInvokerImpl over the library's
// streams) and CTracingInvoker in full, also while a call waits for the
// connection or is in the middle of its exchange; the in-process and
// shared-library invokers before the call starts only. No invoker lets a
// scope refuse or end a release ("__dtr"): a proxy destroyed while
// unwinding from the scope's own time-out must still free its object. Such
// a call is bounded by the invoker's own limits alone.
//
// A scope belongs to the thread that made it and must be destroyed there,
// innermost first (as local variables are); it is no object to share. A
// scope destroyed out of that order (or on another thread) would leave the
// thread pointing at freed memory, so its destructor writes a message to
// standard error and aborts the process instead. It
// holds a shared reference to its token. Reading the current scope
// (Current, CheckCurrent, DeadlineFor) is for this thread's own calls and
// is how an invoker of one's own, or a pool of invokers, honours scopes:
// ask CheckCurrent before starting, bound every wait by DeadlineFor and
// poll each token's GetWakeFd beside one's own descriptors.
#ifndef OSTRIM_CALLSCOPE_H
#define OSTRIM_CALLSCOPE_H

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "ostrim/CancelToken.h"
#include "ostrim/export.h"

namespace ostrim {

class OSTRIM_API CCallScope {
public:
    using Clock = std::chrono::steady_clock;
    using Tokens = std::vector<std::shared_ptr<CCancelToken>>;

    // `deadline` from now: 0 has passed at once, milliseconds::max() never
    // passes; a negative one is refused with std::invalid_argument. `token`
    // may be empty.
    explicit CCallScope(std::chrono::milliseconds deadline,
                        std::shared_ptr<CCancelToken> token = nullptr);
    // Bound to this thread and to its place among the scopes around it.
    CCallScope(const CCallScope&) = delete;
    CCallScope& operator=(const CCallScope&) = delete;
    ~CCallScope();

    // The effective bounds: this scope's, narrowed by those around it.
    Clock::time_point GetDeadline() const noexcept;
    // Every token in force, the outermost first.
    const Tokens& GetTokens() const noexcept;
    // True once a token of the scope is cancelled.
    bool IsCancelled() const noexcept;
    // Throws CCancelException "Call cancelled." once a token is cancelled,
    // else CTimeoutException "Timeout exceeded." once the deadline has
    // passed.
    void Check() const;

    // The innermost scope of the calling thread; nullptr outside any.
    static const CCallScope* Current() noexcept;
    // Current()->Check(); nothing outside a scope.
    static void CheckCurrent();
    // The earlier of `own` and the current scope's deadline; `own` outside
    // a scope. An empty `own` stands for no limit.
    static std::optional<Clock::time_point> DeadlineFor(std::optional<Clock::time_point> own);

private:
    const CCallScope* outer_;
    Clock::time_point deadline_;
    Tokens tokens_;
};

}  // namespace ostrim

#endif
