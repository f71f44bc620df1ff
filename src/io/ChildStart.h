// The child's side of starting a process. Everything the child needs is
// built before fork (argument vector, environment, message prefixes, the
// error-number texts), so that between fork and exec the child makes only
// async-signal-safe calls: dup2, close, chdir, write, execvp, _exit.
#ifndef OSTRIM_SRC_IO_CHILDSTART_H
#define OSTRIM_SRC_IO_CHILDSTART_H

#include <map>
#include <string>
#include <vector>

namespace ostrim {
namespace childstart {

// A null-terminated vector of C strings that owns its strings. Neither copied
// nor moved: the pointers point into the stored strings.
class CStringVector {
public:
    explicit CStringVector(std::vector<std::string> items);
    CStringVector(const CStringVector&) = delete;
    CStringVector& operator=(const CStringVector&) = delete;
    char* const* Get() const;

private:
    std::vector<std::string> items_;
    std::vector<char*> pointers_;
};

// The path (as argument 0), then each argument.
CStringVector CreateArgs(const std::string& path, const std::vector<std::string>& args);
// The "name=value" entries of the calling process's environment with
// `overrides` applied on top (an entry replaces the inherited variable of
// that name or is added). Throws std::invalid_argument for a name that is
// empty or holds '='.
std::vector<std::string> CreateEnv(const std::map<std::string, std::string>& overrides);

// Makes the error-number texts available to the child; call before fork.
void PrepareErrorTexts();

struct ChildFds {
    int stdinRead;
    int stdinWrite;
    int stdoutRead;
    int stdoutWrite;
    int errorRead;
    int errorWrite;
};

struct ChildLaunch {
    const char* path;
    char* const* argv;
    char* const* envp;        // null: keep the inherited environment
    const char* execFailure;  // "Failed to call exec for file " + path + ": "
    ChildFds fds;
    // Changed to after the descriptors are in place and before exec; null
    // keeps the parent's. A relative `path` is then found from there.
    const char* workingDirectory = nullptr;
    const char* chdirFailure = nullptr;  // "Failed to change directory to " + directory
};

// Runs in the child after fork: rewires the standard descriptors and execs.
// Never returns; a failure ends the child with _exit and a message on its
// standard error (or on the error pipe when that could not be attached).
[[noreturn]] void StartChild(const ChildLaunch& launch) noexcept;

}  // namespace childstart
}  // namespace ostrim

#endif
