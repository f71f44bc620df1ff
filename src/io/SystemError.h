// Failed system calls are reported as std::system_error in the generic
// category, so their text reads the message, ": " and the errno description.
#ifndef OSTRIM_SRC_IO_SYSTEMERROR_H
#define OSTRIM_SRC_IO_SYSTEMERROR_H

#include <cerrno>
#include <string>
#include <system_error>

namespace ostrim {
namespace sys {

[[noreturn]] inline void Throw(int error, const std::string& message) {
    throw std::system_error(error, std::generic_category(), message);
}

// With the current errno; the message is a literal, so nothing allocates
// (and so may change errno) before errno is read.
[[noreturn]] inline void ThrowErrno(const char* message) {
    throw std::system_error(errno, std::generic_category(), message);
}

}  // namespace sys
}  // namespace ostrim

#endif
