// The frame shared by every table function: the whole body runs inside one
// handler, and whatever it throws, of any type, becomes status 1.
#ifndef OSTRIM_SRC_DLL_TABLEFRAME_H
#define OSTRIM_SRC_DLL_TABLEFRAME_H

#include <exception>
#include <stdexcept>
#include <string>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "ostrim/ApiDllExport.h"

namespace ostrim {
namespace impl {

// A stub or sink written outside the library may throw anything, and nothing
// may unwind into the foreign caller. A foreign exception (not thrown by C++
// code) is let through: on glibc that is how thread cancellation unwinds, and
// swallowing it would abort the process.
template <class Body>
int RunTableFunction(Body&& body) {
    try {
        body();
        return 0;
    } catch (const std::exception& e) {
        return HandleErr(e);
    } catch (...) {
#if defined(__GLIBCXX__)
        if (abi::__cxa_current_exception_type() == nullptr) throw;
#endif
        return HandleErr(std::bad_exception());
    }
}

inline std::string CopyName(const char* name) {
    if (name == nullptr) throw std::invalid_argument("Null name.");
    return std::string(name);
}

// A null sink or out-parameter from the other side fails the call instead of
// crashing this process.
template <class P>
void RequireNonNull(P pointer) {
    if (pointer == nullptr) throw std::invalid_argument("Null argument.");
}

}  // namespace impl
}  // namespace ostrim

#endif
