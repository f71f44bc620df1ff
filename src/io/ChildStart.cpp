#include "io/ChildStart.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

extern char** environ;

namespace ostrim {
namespace childstart {

CStringVector::CStringVector(std::vector<std::string> items) : items_(std::move(items)) {
    pointers_.reserve(items_.size() + 1);
    for (auto& item : items_) pointers_.push_back(&item[0]);
    pointers_.push_back(nullptr);
}

char* const* CStringVector::Get() const { return pointers_.data(); }

CStringVector CreateArgs(const std::string& path, const std::vector<std::string>& args) {
    std::vector<std::string> items;
    items.reserve(args.size() + 1);
    items.push_back(path);
    items.insert(items.end(), args.begin(), args.end());
    return CStringVector(std::move(items));
}

std::vector<std::string> CreateEnv(const std::map<std::string, std::string>& overrides) {
    for (const auto& entry : overrides) {
        if (entry.first.empty() || entry.first.find('=') != std::string::npos)
            throw std::invalid_argument("CProcess: invalid environment variable name [" +
                                        entry.first + "]");
    }
    std::vector<std::string> items;
    for (char** var = environ; var && *var; ++var) {
        const char* text = *var;
        const char* equals = std::strchr(text, '=');
        const std::string name = equals ? std::string(text, equals) : std::string(text);
        if (overrides.count(name) == 0) items.emplace_back(text);
    }
    for (const auto& entry : overrides) items.push_back(entry.first + "=" + entry.second);
    return items;
}

namespace {

// strerror texts, as std::system_error shows them, made once in the parent:
// the child must not call strerror (it may allocate or take locale locks).
constexpr int kErrorTexts = 256;
std::once_flag errorTextsOnce;
std::string errorTexts[kErrorTexts];

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t count = ::write(fd, data, size);
        if (count == -1) {
            if (errno == EINTR) continue;
            return false;
        }
        data += count;
        size -= static_cast<std::size_t>(count);
    }
    return true;
}

bool WriteText(int fd, const char* text) { return WriteAll(fd, text, std::strlen(text)); }

bool WriteNumber(int fd, int value) {
    char digits[16];
    char* end = digits + sizeof digits;
    char* p = end;
    const bool negative = value < 0;
    long long rest = value;
    if (negative) rest = -rest;
    do {
        *--p = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (negative) *--p = '-';
    return WriteAll(fd, p, static_cast<std::size_t>(end - p));
}

bool WriteErrorText(int fd, int error) {
    if (error >= 0 && error < kErrorTexts && !errorTexts[error].empty())
        return WriteAll(fd, errorTexts[error].data(), errorTexts[error].size());
    return WriteText(fd, "Unknown error ") && WriteNumber(fd, error);
}

// "<message>: <description>\n" on standard error, then the child ends with
// the error number as its status.
[[noreturn]] void Fail(const char* message, int error) {
    WriteText(STDERR_FILENO, message);
    WriteText(STDERR_FILENO, ": ");
    WriteErrorText(STDERR_FILENO, error);
    WriteText(STDERR_FILENO, "\n");
    _exit(error);
}

void Attach(int fd, int target, const char* message) {
    if (dup2(fd, target) == -1) Fail(message, errno);
}

void CloseEnd(int fd, const char* name) {
    if (fd == -1 || ::close(fd) == 0) return;
    const int error = errno;
    // "Close fdIn(<fd>) has failed.: <description>"
    WriteText(STDERR_FILENO, "Close ");
    WriteText(STDERR_FILENO, name);
    WriteText(STDERR_FILENO, "(");
    WriteNumber(STDERR_FILENO, fd);
    Fail(") has failed.", error);
}

void PrepareChild(const ChildFds& fds) {
    if (dup2(fds.errorWrite, STDERR_FILENO) == -1) {
        // Without a standard error, tell the error pipe directly and go on.
        const int error = errno;
        const bool written = WriteText(fds.errorWrite, "CProcess::PrepareChild: ") &&
                             WriteText(fds.errorWrite, "Failed to attach to stderr: ") &&
                             WriteErrorText(fds.errorWrite, error) &&
                             WriteAll(fds.errorWrite, "", 1);
        if (!written) _exit(errno);
    }
    Attach(fds.stdoutWrite, STDOUT_FILENO, "Failed to attach to stdout");
    Attach(fds.stdinRead, STDIN_FILENO, "Failed to attach to stdin");
    CloseEnd(fds.stdinRead, "fdIn");
    CloseEnd(fds.stdinWrite, "fdOut");
    CloseEnd(fds.stdoutRead, "fdIn");
    CloseEnd(fds.stdoutWrite, "fdOut");
    CloseEnd(fds.errorRead, "fdIn");
    CloseEnd(fds.errorWrite, "fdOut");
}

[[noreturn]] void ProcessChild(const ChildLaunch& launch) {
    if (launch.workingDirectory && ::chdir(launch.workingDirectory) == -1) {
        Fail(launch.chdirFailure, errno);
    }
    // Assigning the pointer is all it takes; execvp passes environ on and
    // searches PATH in it.
    if (launch.envp) environ = const_cast<char**>(launch.envp);
    ::execvp(launch.path, launch.argv);
    const int error = errno;
    WriteText(STDERR_FILENO, launch.execFailure);
    WriteErrorText(STDERR_FILENO, error);
    WriteText(STDERR_FILENO, "\n");
    _exit(error);
}

}  // namespace

void PrepareErrorTexts() {
    std::call_once(errorTextsOnce, [] {
        for (int error = 0; error < kErrorTexts; ++error)
            errorTexts[error] = std::generic_category().message(error);
    });
}

void StartChild(const ChildLaunch& launch) noexcept {
    PrepareChild(launch.fds);
    ProcessChild(launch);
}

}  // namespace childstart
}  // namespace ostrim
