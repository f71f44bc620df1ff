// Leak checks for tests that open descriptors or start children.
#ifndef OSTRIM_TESTS_FDCOUNT_H
#define OSTRIM_TESTS_FDCOUNT_H

#include <set>

namespace ostrim_test {

// The descriptors open in this process (from /proc/self/fd).
std::set<int> OpenFds();
// True while this process has any child, running or ended and not reaped
// (looks without reaping).
bool HasUnreapedChild();

}  // namespace ostrim_test

#endif
