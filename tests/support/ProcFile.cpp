/*
 * Collects a file with plain read calls and returns what it has at the end or at the first real
 * error.
 */
#include "ProcFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ostrim_test {

std::string ReadProcFile(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) return text;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0) {
            text.append(buffer, static_cast<std::size_t>(count));
        } else if (count == -1 && errno == EINTR) {
            // A signal came before any data; giving up here would cut the text short.
            continue;
        } else {
            break;
        }
    }
    ::close(fd);
    return text;
}

}  // namespace ostrim_test
