// The what() of the exception of type `Exception` that `f` throws, or
// "<no exception>"; an exception of another type leaves the test.
#ifndef OSTRIM_TESTS_MESSAGEOF_H
#define OSTRIM_TESTS_MESSAGEOF_H

#include <exception>
#include <string>

namespace ostrim_test {

template <typename Exception = std::exception, typename F>
std::string MessageOf(F&& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.what();
    }
    return "<no exception>";
}

}  // namespace ostrim_test

#endif
