// What a code generator would emit for a small "Calculator" interface: the
// client proxies, the server stubs and the two exception adapters. Both the
// in-process example and the server executable example use it.
#ifndef OSTRIM_EXAMPLE_CALCULATORAPI_H
#define OSTRIM_EXAMPLE_CALCULATORAPI_H

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "ostrim/ostrim.h"

namespace calculator {

// The interface's own exception, carried across as "__exception_obj".
class CalculatorError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// --- server side -----------------------------------------------------------

class CounterStub : public ostrim::IStub {
public:
    void Call(const std::string& method, const ostrim::DataPtr& request,
              const ostrim::DataPtr& response, ostrim::InvokeDispatcher* dispatcher) override;

private:
    std::int64_t value_ = 0;
};

class CalculatorStub : public ostrim::IStub {
public:
    void Call(const std::string& method, const ostrim::DataPtr& request,
              const ostrim::DataPtr& response, ostrim::InvokeDispatcher* dispatcher) override;
};

class CalculatorSerializer : public ostrim::IApiExceptionSerializer {
public:
    void SerializeException(const std::exception& e, const ostrim::DataPtr& node) override;
};

// --- client side -----------------------------------------------------------

class CalculatorGenerator : public ostrim::IApiExceptionGenerator {
public:
    void Generate(const ostrim::DataPtr& exceptionObj) const override;
};

// A proxy names one remote object by its handle.
class ProxyBase {
public:
    ProxyBase(std::shared_ptr<ostrim::IInvoker> invoker, std::uint64_t handle);
    std::uint64_t Handle() const { return handle_; }

protected:
    ostrim::DataPtr NewRequest(const std::string& method) const;
    // Invokes and turns error entries back into exceptions.
    ostrim::DataPtr Call(const ostrim::DataPtr& request) const;

    std::shared_ptr<ostrim::IInvoker> invoker_;
    std::uint64_t handle_;
};

class CounterProxy : public ProxyBase {
public:
    using ProxyBase::ProxyBase;
    ~CounterProxy();  // releases the server object with "__dtr"
    CounterProxy(const CounterProxy&) = delete;
    CounterProxy& operator=(const CounterProxy&) = delete;
    std::int64_t Increment(std::int64_t by);
};

class CalculatorProxy : public ProxyBase {
public:
    using ProxyBase::ProxyBase;
    std::int64_t Add(std::int64_t a, std::int64_t b);
    std::int64_t Divide(std::int64_t a, std::int64_t b);
    std::string Echo(const std::string& text);
    std::unique_ptr<CounterProxy> CreateCounter();
};

}  // namespace calculator

#endif
