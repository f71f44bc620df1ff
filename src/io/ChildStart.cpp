#include "io/ChildStart.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

std::size_t CStringVector::Size() const { return items_.size(); }

CStringVector CreateArgs(const std::string& path, const std::vector<std::string>& args) {
    std::vector<std::string> items;
    items.reserve(args.size() + 1);
    items.push_back(path);
    items.insert(items.end(), args.begin(), args.end());
    return CStringVector(std::move(items));
}

void CheckEnvNames(const std::map<std::string, std::string>& overrides) {
    for (const auto& entry : overrides) {
        if (entry.first.empty() || entry.first.find('=') != std::string::npos)
            throw std::invalid_argument("CProcess: invalid environment variable name [" +
                                        entry.first + "]");
    }
}

void CheckNoNul(const std::string& path, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& overrides,
                const std::string& workingDirectory) {
    const auto refuse = [](const std::string& what) {
        throw std::invalid_argument("CProcess: " + what + " holds a NUL byte");
    };
    const auto hasNul = [](const std::string& text) {
        return text.find('\0') != std::string::npos;
    };
    if (hasNul(path)) refuse("the path");
    for (std::size_t i = 0; i < args.size(); ++i)
        if (hasNul(args[i])) refuse("argument " + std::to_string(i + 1));
    for (const auto& entry : overrides) {
        // The name is cut at its NUL for the message, so that it stays one
        // printable line.
        if (hasNul(entry.first))
            refuse("the name of environment variable [" + std::string(entry.first.c_str()) + "]");
        if (hasNul(entry.second)) refuse("the value of environment variable [" + entry.first + "]");
    }
    if (hasNul(workingDirectory)) refuse("the working directory");
}

std::vector<std::string> CreateEnv(const std::map<std::string, std::string>& overrides) {
    CheckEnvNames(overrides);
    std::vector<std::string> items;
    for (char** var = environ; var; ++var) {
        // Each entry read once: an unsetenv on another thread shifts the
        // entries down, so a second read of the same slot may find the end.
        const char* const text = *var;
        if (text == nullptr) break;
        const char* equals = std::strchr(text, '=');
        const std::string name = equals ? std::string(text, equals) : std::string(text);
        if (overrides.count(name) == 0) items.emplace_back(text);
    }
    for (const auto& entry : overrides) items.push_back(entry.first + "=" + entry.second);
    return items;
}

std::string SearchPath(const std::string& path,
                       const std::map<std::string, std::string>& overrides) {
    if (path.find('/') != std::string::npos) return std::string();
    const auto entry = overrides.find("PATH");
    if (entry != overrides.end()) return entry->second;
    const char* inherited = std::getenv("PATH");
    // The C library's default when PATH is not set.
    return inherited ? inherited : "/bin:/usr/bin";
}

namespace {

#ifdef MAP_STACK
constexpr int kStackMapping = MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK;
#else
constexpr int kStackMapping = MAP_PRIVATE | MAP_ANONYMOUS;
#endif

std::once_flag errorTextsOnce;
std::string errorTexts[kErrorTexts];
const char* errorTextPointers[kErrorTexts];

// The child's own stack, for a child that shares the parent's memory: room
// for its frames, the search buffer and a shell's argument vector, above a
// guard page.
class CChildStack {
public:
    explicit CChildStack(std::size_t argc) {
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t usable = 64 * 1024 + (argc + 3) * sizeof(char*);
        size_ = page + (usable + page - 1) / page * page;
        void* base = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, kStackMapping, -1, 0);
        if (base == MAP_FAILED) return;
        base_ = static_cast<char*>(base);
        if (::mprotect(base_, page, PROT_NONE) == -1) {
            ::munmap(base_, size_);
            base_ = nullptr;
        }
    }
    CChildStack(const CChildStack&) = delete;
    CChildStack& operator=(const CChildStack&) = delete;
    ~CChildStack() {
        if (base_) ::munmap(base_, size_);
    }
    // Null when no stack could be mapped (errno tells why).
    void* Top() const { return base_ ? base_ + size_ : nullptr; }

private:
    char* base_ = nullptr;
    std::size_t size_ = 0;
};

pid_t Fork(const ChildLaunch& launch) {
    const pid_t pid = ::fork();
    if (pid == 0) StartChild(launch);
    return pid;
}

// The shared start where the system offers it, fork where it does not (a
// sandbox that refuses the flags, no stack to spare).
pid_t StartBlocked(const ChildLaunch& launch) {
    if (!CanShareMemory()) return Fork(launch);
    CChildStack stack(launch.argc);
    if (!stack.Top()) return Fork(launch);
    const pid_t pid = StartSharingMemory(launch, stack.Top());
    if (pid == -1 && (errno == ENOSYS || errno == EPERM || errno == EINVAL)) return Fork(launch);
    return pid;
}

}  // namespace

const char* const* PrepareErrorTexts() {
    std::call_once(errorTextsOnce, [] {
        for (int error = 0; error < kErrorTexts; ++error) {
            errorTexts[error] = std::generic_category().message(error);
            errorTextPointers[error] = errorTexts[error].c_str();
        }
    });
    return errorTextPointers;
}

pid_t Start(ChildLaunch& launch) {
    // No handler of this process may run in a child that shares its memory;
    // the child restores this mask once its handlers are reset.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &launch.mask);
    const pid_t pid = StartBlocked(launch);
    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &launch.mask, nullptr);
    errno = error;
    return pid;
}

}  // namespace childstart
}  // namespace ostrim
