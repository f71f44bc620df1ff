// An invoker over any other invoker that reports each call to a callback
// once it has ended: handle, method, duration, the serialized sizes when
// asked for, and the outcome. For logging each call, metrics and tests.
// It changes nothing about the wrapped invoker: the same requests reach it,
// its responses and exceptions come back unchanged, and CreateContainer and
// GetExceptionGenerator are its own. A program that does not wrap an invoker
// pays nothing.
// The tracer shares the wrapped invoker and owns a copy of the callback.
// Invoke may run on as many threads at once as the wrapped invoker allows;
// the callback then runs on each calling thread, possibly at the same time,
// so it must be thread-safe. An exception thrown by the callback is
// swallowed, so that tracing never changes a call's outcome.
// Deadlines and cancellation reach the wrapped invoker unchanged: a call
// scope on the calling thread (CallScope.h) bounds the wrapped call as it
// would without the tracer, and Invoke with a deadline and Cancel are
// passed on (see there).
#ifndef OSTRIM_TRACINGINVOKER_H
#define OSTRIM_TRACINGINVOKER_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "ostrim/IData.h"
#include "ostrim/IInvoker.h"
#include "ostrim/StreamedXmlInvokerImpl.h"
#include "ostrim/export.h"

namespace ostrim {

struct CallTrace {
    enum class Outcome {
        Answered,           // a response without error entries
        AnsweredWithError,  // a response holding "__api_internal_err" or "__exception_obj"
        Threw,              // Invoke threw; the exception went on to the caller
    };

    std::string handle;  // the request's "__handle" text, empty when it has none
    std::string method;  // the request's "__method", empty when it has none
    std::chrono::steady_clock::duration duration{};  // of the wrapped Invoke alone
    Outcome outcome = Outcome::Answered;
    // Threw: the exception's what(). AnsweredWithError: the error entry's
    // name ("__api_internal_err" or "__exception_obj"), then ": " and its
    // message when it has one: the attribute "msg", else (for what an
    // exception serializer wrote) "message", else "what". Answered: empty.
    std::string error;
    // The length of the request's and the response's XML text, when sizes
    // are measured and the tree is a CXmlData (other trees have no text).
    std::optional<std::size_t> requestBytes;
    std::optional<std::size_t> responseBytes;
};

class OSTRIM_API CTracingInvoker : public IInvoker {
public:
    using Callback = std::function<void(const CallTrace& call)>;

    // Measuring sizes prints each XML request and response once more, on the
    // calling thread and outside the measured duration; it is off unless
    // asked for.
    enum class Sizes { Skip, Measure };

    // `inner` must not be empty (std::invalid_argument).
    CTracingInvoker(InvokerPtr inner, Callback callback, Sizes sizes = Sizes::Skip);
    ~CTracingInvoker() override;

    DataPtr CreateContainer() override;
    DataPtr Invoke(const DataPtr& request) override;
    // The wrapped invoker's own Invoke with a deadline when it has one (a
    // StreamedXmlInvokerImpl such as CApiClientInvoker, or another
    // CTracingInvoker), with its meaning; over any other invoker the call
    // runs inside a CCallScope of `deadline`. Traced like Invoke. A
    // negative deadline is refused with std::invalid_argument.
    DataPtr Invoke(const DataPtr& request, std::chrono::milliseconds deadline);
    // The wrapped invoker's Cancel when it has one (as above); nothing
    // otherwise. Any thread; async-signal-safe when the wrapped one's is.
    void Cancel() noexcept;
    GeneratorPtr GetExceptionGenerator() const override;

    const InvokerPtr& GetInner() const;

private:
    DataPtr Trace(const DataPtr& request, const std::function<DataPtr()>& call);
    void Report(CallTrace& call) const noexcept;

    InvokerPtr inner_;
    // inner_ as one of the invokers with a deadline and Cancel of their own,
    // found once so that Cancel need not look.
    StreamedXmlInvokerImpl* streamed_ = nullptr;
    CTracingInvoker* tracer_ = nullptr;
    Callback callback_;
    Sizes sizes_;
};

}  // namespace ostrim

#endif
