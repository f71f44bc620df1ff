// The what() of the exception of type `Exception` that `f` throws, or
// "<no exception>"; an exception of another type leaves the test. And the
// what() of the exception nested in it.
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

// What the exception nested in the one `f` throws says, or "<none>".
template <typename F>
std::string NestedMessageOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        try {
            std::rethrow_if_nested(e);
        } catch (const std::exception& nested) {
            return nested.what();
        }
    }
    return "<none>";
}

}  // namespace ostrim_test

#endif
