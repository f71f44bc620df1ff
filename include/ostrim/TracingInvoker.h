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
#ifndef OSTRIM_TRACINGINVOKER_H
#define OSTRIM_TRACINGINVOKER_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "ostrim/IData.h"
#include "ostrim/IInvoker.h"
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
    // "msg" when it has one. Answered: empty.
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
    GeneratorPtr GetExceptionGenerator() const override;

    const InvokerPtr& GetInner() const;

private:
    void Report(CallTrace& call) const noexcept;

    InvokerPtr inner_;
    Callback callback_;
    Sizes sizes_;
};

}  // namespace ostrim

#endif
