/*
 * Does the work behind the generated stub: the calculator keeps no state, and each counter it
 * creates holds its own total, starting from 0.
 */
#include "CalculatorServer.h"

namespace calc {

// The atomic += returns the new total, so concurrent calls lose no increment.
std::int64_t CounterImpl::Increment(std::int64_t by) { return value_ += by; }

std::int64_t CalculatorImpl::Add(std::int64_t a, std::int64_t b) { return a + b; }

std::int64_t CalculatorImpl::Divide(std::int64_t a, std::int64_t b) {
    if (b == 0) throw CalculatorError("Division by zero");
    return a / b;
}

std::string CalculatorImpl::Echo(const std::string& text) { return text; }

std::shared_ptr<Counter> CalculatorImpl::CreateCounter() { return std::make_shared<CounterImpl>(); }

}  // namespace calc
