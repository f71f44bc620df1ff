/*
 * Both halves of the calculator interface. A proxy method writes its arguments as text into a
 * request, the invoker carries it to a stub, and the stub writes "result" into the response for
 * the proxy to convert back. What a stub throws travels as a type and a message, from which the
 * generator throws again on the client. Attribute names and type strings must therefore match on
 * both sides.
 */
#include "CalculatorApi.h"

namespace calculator {

namespace {

// Text that is not a number, or one out of range, makes stoll throw, so a bad argument ends the
// call as an exception.
std::int64_t IntArg(const ostrim::DataPtr& request, const std::string& name) {
    return std::stoll(request->GetAttr(name));
}

}  // namespace

void CounterStub::Call(const std::string& method, const ostrim::DataPtr& request,
                       const ostrim::DataPtr& response, ostrim::InvokeDispatcher*) {
    if (method != "Increment") throw std::runtime_error("Unknown method " + method);
    // IntArg runs before the addition, so a bad "by" leaves the total as it was.
    value_ += IntArg(request, "by");
    response->SetAttr("result", std::to_string(value_));
}

void CalculatorStub::Call(const std::string& method, const ostrim::DataPtr& request,
                          const ostrim::DataPtr& response, ostrim::InvokeDispatcher* dispatcher) {
    if (method == "Add") {
        response->SetAttr("result", std::to_string(IntArg(request, "a") + IntArg(request, "b")));
    } else if (method == "Divide") {
        const std::int64_t b = IntArg(request, "b");
        // Integer division by zero is undefined in C++, so it is stopped here. Other quotients are
        // cut toward zero: -7 / 2 gives -3.
        if (b == 0) throw CalculatorError("Division by zero");
        response->SetAttr("result", std::to_string(IntArg(request, "a") / b));
    } else if (method == "Echo") {
        response->SetAttr("result", request->GetAttr("text"));
    } else if (method == "CreateCounter") {
        const std::uint64_t handle = dispatcher->AddStub(std::make_shared<CounterStub>());
        response->SetAttr("result", std::to_string(handle));
    } else {
        throw std::runtime_error("Unknown method " + method);
    }
}

void CalculatorSerializer::SerializeException(const std::exception& e,
                                              const ostrim::DataPtr& node) {
    // Also true for classes derived from CalculatorError. Anything else, such as an unknown
    // method, reaches the client as std::runtime_error.
    const bool own = dynamic_cast<const CalculatorError*>(&e) != nullptr;
    node->SetAttr("type", own ? "CalculatorError" : "std::exception");
    node->SetAttr("message", e.what());
}

void CalculatorGenerator::Generate(const ostrim::DataPtr& exceptionObj) const {
    const std::string message = exceptionObj->GetAttr("message");
    if (exceptionObj->GetAttr("type") == "CalculatorError") throw CalculatorError(message);
    throw std::runtime_error(message);
}

ProxyBase::ProxyBase(std::shared_ptr<ostrim::IInvoker> invoker, std::uint64_t handle)
    : invoker_(std::move(invoker)), handle_(handle) {}

ostrim::DataPtr ProxyBase::NewRequest(const std::string& method) const {
    ostrim::DataPtr request = invoker_->CreateContainer();
    request->SetAttr("__handle", std::to_string(handle_));
    request->SetAttr("__method", method);
    return request;
}

ostrim::DataPtr ProxyBase::Call(const ostrim::DataPtr& request) const {
    ostrim::DataPtr response = invoker_->Invoke(request);
    // Checked before returning, so callers read "result" only from a response that passed.
    ostrim::ThrowOnErrorEntries(*response, *invoker_->GetExceptionGenerator());
    return response;
}

// Destructors are noexcept by default, so an exception leaving this one would end the program. The
// base's invoker_ is still alive while this body runs.
CounterProxy::~CounterProxy() {
    try {
        Call(NewRequest("__dtr"));
    } catch (const std::exception&) {
        // The server may be gone already; nothing is left to release then.
    }
}

std::int64_t CounterProxy::Increment(std::int64_t by) {
    ostrim::DataPtr request = NewRequest("Increment");
    request->SetAttr("by", std::to_string(by));
    return std::stoll(Call(request)->GetAttr("result"));
}

std::int64_t CalculatorProxy::Add(std::int64_t a, std::int64_t b) {
    ostrim::DataPtr request = NewRequest("Add");
    request->SetAttr("a", std::to_string(a));
    request->SetAttr("b", std::to_string(b));
    return std::stoll(Call(request)->GetAttr("result"));
}

std::int64_t CalculatorProxy::Divide(std::int64_t a, std::int64_t b) {
    ostrim::DataPtr request = NewRequest("Divide");
    request->SetAttr("a", std::to_string(a));
    request->SetAttr("b", std::to_string(b));
    return std::stoll(Call(request)->GetAttr("result"));
}

std::string CalculatorProxy::Echo(const std::string& text) {
    ostrim::DataPtr request = NewRequest("Echo");
    request->SetAttr("text", text);
    return Call(request)->GetAttr("result");
}

std::unique_ptr<CounterProxy> CalculatorProxy::CreateCounter() {
    // Parsed as unsigned, since a handle may use all 64 bits. The new proxy shares the invoker and
    // can outlive this one.
    const std::uint64_t handle = std::stoull(Call(NewRequest("CreateCounter"))->GetAttr("result"));
    return std::make_unique<CounterProxy>(invoker_, handle);
}

}  // namespace calculator
