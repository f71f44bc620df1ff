// Reading a file under /proc of a process that may end at any moment.
#ifndef OSTRIM_TEST_PROCFILE_H
#define OSTRIM_TEST_PROCFILE_H

#include <string>

namespace ostrim_test {

// The whole file, or what was read of it before the process went away (an
// ended process's files fail with ESRCH mid-read); empty if it cannot be
// opened. Never throws for the process's end, unlike a stream over the file.
std::string ReadProcFile(const std::string& path);

}  // namespace ostrim_test

#endif
