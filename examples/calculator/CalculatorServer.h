// The Calculator's server objects, written against the classes generated
// from calculator.oidl: the generated stub reads each request and calls these.
// Several threads may call one object at once.
#ifndef OSTRIM_EXAMPLE_CALCULATORSERVER_H
#define OSTRIM_EXAMPLE_CALCULATORSERVER_H

#include <atomic>
#include <memory>
#include <string>

#include "calculator.h"

namespace calc {

class CounterImpl : public Counter {
public:
    std::int64_t Increment(std::int64_t by) override;

private:
    std::atomic<std::int64_t> value_{0};
};

class CalculatorImpl : public Calculator {
public:
    std::int64_t Add(std::int64_t a, std::int64_t b) override;
    std::int64_t Divide(std::int64_t a, std::int64_t b) override;
    std::string Echo(const std::string& text) override;
    std::shared_ptr<Counter> CreateCounter() override;
};

}  // namespace calc

#endif
