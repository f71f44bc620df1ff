/*
 * Looks at the process from outside the code under test, through /proc and waitid.
 */
#include "FdCount.h"

#include <dirent.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>

namespace ostrim_test {

std::set<int> OpenFds() {
    std::set<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return fds;
    // The listing shows its own descriptor too, which is closed before the caller could use it.
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own) fds.insert(fd);
    }
    closedir(dir);
    return fds;
}

bool HasUnreapedChild() {
    siginfo_t info{};
    // WNOWAIT: look without reaping, so the check changes nothing.
    const int rc = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    // While children run, waitid returns 0, so only ECHILD means none.
    return !(rc == -1 && errno == ECHILD);
}

}  // namespace ostrim_test
