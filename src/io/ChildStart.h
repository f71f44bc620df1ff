// Starting a child process. Everything the child needs is built before the
// start (argument vector, environment, search path, message prefixes, the
// error-number texts), so that between the start and exec the child makes
// only async-signal-safe calls: dup2, close, chdir, write, sigaction, execve,
// _exit.
// Where the system allows it the child shares the parent's memory until exec
// (vfork semantics), so the cost of a start does not grow with the parent.
#ifndef OSTRIM_SRC_IO_CHILDSTART_H
#define OSTRIM_SRC_IO_CHILDSTART_H

#include <signal.h>
#include <sys/types.h>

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
    std::size_t Size() const;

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
// Throws std::invalid_argument for a variable name that is empty or holds
// '=', as CreateEnv does.
void CheckEnvNames(const std::map<std::string, std::string>& overrides);
// Throws std::invalid_argument naming the first of `path`, the arguments,
// the environment entries and `workingDirectory` that holds a NUL byte:
// exec would cut it there, and a command for a remote shell would break.
void CheckNoNul(const std::string& path, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& overrides,
                const std::string& workingDirectory);
// The directories that exec searches for `path`, as execvp would in the
// child's environment: PATH from `overrides` or else the inherited one, or
// the system default. Empty when `path` holds a slash (no search).
std::string SearchPath(const std::string& path,
                       const std::map<std::string, std::string>& overrides);

// The error-number texts as std::system_error shows them, made once; call
// before the start: the child must not call strerror (it may allocate or
// take locale locks).
constexpr int kErrorTexts = 256;
const char* const* PrepareErrorTexts();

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
    std::size_t argc;
    char* const* envp;              // the child's whole environment
    const char* searchPath;         // null: exec the path as it is
    const char* execFailure;        // "Failed to call exec for file " + path + ": "
    const char* const* errorTexts;  // kErrorTexts entries
    sigset_t mask;                  // restored in the child before exec; set by Start
    ChildFds fds;
    // Changed to after the descriptors are in place and before exec; null
    // keeps the parent's. A relative `path` is then found from there.
    const char* workingDirectory = nullptr;
    const char* chdirFailure = nullptr;  // "Failed to change directory to " + directory
};

// Starts the child with every signal blocked in the calling thread until the
// child has left this process's memory. Returns the child's pid, or -1 with
// errno set (no child).
pid_t Start(ChildLaunch& launch);

// Runs in the child: resets every signal with a handler to its default and
// restores the mask, rewires the standard descriptors and execs. Never
// returns; a failure ends the child with _exit and a message on its
// standard error (or on the error pipe when that could not be attached).
[[noreturn]] void StartChild(const ChildLaunch& launch) noexcept;

// Whether this build can start a child that shares the parent's memory.
bool CanShareMemory();
// Starts the child on its own stack (`stackTop`, 16-byte aligned), sharing
// memory until exec; -1 with errno when the system refuses.
pid_t StartSharingMemory(const ChildLaunch& launch, void* stackTop);

}  // namespace childstart
}  // namespace ostrim

#endif
