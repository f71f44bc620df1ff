/*
 * Wraps an invoker and reports each call's handle, method, duration, outcome and optional sizes to
 * a callback. Both Invoke overloads pass the real call as a function to Trace, which reads the
 * request, times the call, inspects the response and reports once. Reading errors are swallowed
 * and call exceptions rethrown, so the caller gets what the wrapped invoker gave.
 */
#include "ostrim/TracingInvoker.h"

#include <stdexcept>
#include <utility>

#include "ostrim/CallScope.h"
#include "ostrim/XmlData.h"

namespace ostrim {
namespace {

// Only looks: HasAttr and HasSubObj change no tree, and GetSubObjs is asked
// only for names that exist.
std::string AttrOrEmpty(IData& data, const std::string& name) {
    return data.HasAttr(name) ? data.GetAttr(name) : std::string();
}

// Serializes the whole tree just to count its characters, hence the opt-in through Sizes::Measure.
// Other node types have no size, which differs from zero.
std::optional<std::size_t> XmlSize(const DataPtr& data) {
    auto* xml = dynamic_cast<CXmlData*>(data.get());
    if (!xml) return std::nullopt;
    return xml->Serialize().size();
}

// The error entry of a response, "" when it has none.
std::string ErrorEntry(IData& response) {
    // The internal error wins if both are present. An entry with msg "disk full" gives
    // "__api_internal_err: disk full"; without a known attribute, the name alone is returned.
    for (const char* name : {"__api_internal_err", "__exception_obj"}) {
        if (!response.HasSubObj(name)) continue;
        std::string text = name;
        const DataList entries = response.GetSubObjs(name);
        if (entries.empty() || !entries.front()) return text;
        // "msg" is the library's own; an exception serializer writes what
        // it likes, most often under one of the other two.
        for (const char* attr : {"msg", "message", "what"}) {
            if (!entries.front()->HasAttr(attr)) continue;
            text += ": " + entries.front()->GetAttr(attr);
            break;
        }
        return text;
    }
    return std::string();
}

}  // namespace

CTracingInvoker::CTracingInvoker(InvokerPtr inner, Callback callback, Sizes sizes)
    : inner_(std::move(inner)), callback_(std::move(callback)), sizes_(sizes) {
    if (!inner_) throw std::invalid_argument("CTracingInvoker needs an invoker to wrap");
    // Borrowed views of inner_, which owns the object; at most one is normally set, and both stay
    // null for other invokers.
    streamed_ = dynamic_cast<StreamedXmlInvokerImpl*>(inner_.get());
    tracer_ = dynamic_cast<CTracingInvoker*>(inner_.get());
}

CTracingInvoker::~CTracingInvoker() = default;

DataPtr CTracingInvoker::CreateContainer() { return inner_->CreateContainer(); }

GeneratorPtr CTracingInvoker::GetExceptionGenerator() const {
    return inner_->GetExceptionGenerator();
}

const InvokerPtr& CTracingInvoker::GetInner() const { return inner_; }

DataPtr CTracingInvoker::Invoke(const DataPtr& request) {
    return Trace(request, [&] { return inner_->Invoke(request); });
}

DataPtr CTracingInvoker::Invoke(const DataPtr& request, std::chrono::milliseconds deadline) {
    if (deadline.count() < 0) throw std::invalid_argument("Negative deadline");
    return Trace(request, [&] {
        // A streamed invoker takes the deadline directly, and a nested tracer passes it further
        // in. For the rest, a call scope around the plain Invoke carries it.
        if (streamed_) return streamed_->Invoke(request, deadline);
        if (tracer_) return tracer_->Invoke(request, deadline);
        const CCallScope scope(deadline);
        return inner_->Invoke(request);
    });
}

void CTracingInvoker::Cancel() noexcept {
    // Has no effect when the wrapped invoker is neither of these types.
    if (streamed_) streamed_->Cancel();
    if (tracer_) tracer_->Cancel();
}

DataPtr CTracingInvoker::Trace(const DataPtr& request, const std::function<DataPtr()>& invoke) {
    CallTrace call;
    if (request) {
        try {
            call.handle = AttrOrEmpty(*request, "__handle");
            call.method = AttrOrEmpty(*request, "__method");
            if (sizes_ == Sizes::Measure) call.requestBytes = XmlSize(request);
        } catch (const std::exception&) {
            // A tree that cannot be read is the wrapped invoker's to refuse.
        }
    }
    // Started after the request was measured, and stopped before the response is, so serializing
    // for sizes does not count as call time.
    const auto start = std::chrono::steady_clock::now();
    DataPtr response;
    try {
        response = invoke();
    } catch (const std::exception& e) {
        call.duration = std::chrono::steady_clock::now() - start;
        call.outcome = CallTrace::Outcome::Threw;
        call.error = e.what();
        Report(call);
        throw;
    } catch (...) {
        call.duration = std::chrono::steady_clock::now() - start;
        call.outcome = CallTrace::Outcome::Threw;
        call.error = "unknown exception";
        Report(call);
        throw;
    }
    call.duration = std::chrono::steady_clock::now() - start;
    if (response) {
        try {
            call.error = ErrorEntry(*response);
            if (sizes_ == Sizes::Measure) call.responseBytes = XmlSize(response);
        } catch (const std::exception&) {
        }
    }
    // A returned response can still carry a failure; it is handed back unchanged, and only the
    // trace marks it.
    if (!call.error.empty()) call.outcome = CallTrace::Outcome::AnsweredWithError;
    Report(call);
    return response;
}

// An exception from the callback is dropped, so tracing cannot replace the call's result or its
// original exception.
void CTracingInvoker::Report(CallTrace& call) const noexcept {
    if (!callback_) return;
    try {
        callback_(call);
    } catch (...) {
    }
}

}  // namespace ostrim
