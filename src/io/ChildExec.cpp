// What runs in the child between the start and exec. On Linux x86-64
// (except in a portable build) the child shares the parent's memory (vfork
// semantics), so this file keeps to raw system calls that leave errno
// alone, writes only to its own stack, and is built without sanitizer
// instrumentation or library-call idioms (their run-time state lives in the
// parent's memory).
#include <limits.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include "io/ChildStart.h"
#include "io/Platform.h"

#if OSTRIM_SHARED_START
#include <sched.h>
#include <sys/syscall.h>
#endif

namespace ostrim {
namespace childstart {

namespace {

// Each call returns its result, or -errno on failure.
#if OSTRIM_SHARED_START

long Sys(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
    long result;
    register long r10 asm("r10") = d;
    asm volatile("syscall"
                 : "=a"(result)
                 : "0"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                 : "rcx", "r11", "memory");
    return result;
}

// The kernel's own layout, which the raw call takes.
struct KernelAction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};
constexpr long kKernelMaskSize = sizeof(unsigned long);
constexpr int kSignals = 64;

long WriteSome(int fd, const char* data, unsigned long size) {
    return Sys(SYS_write, fd, reinterpret_cast<long>(data), static_cast<long>(size));
}
long Dup2(int from, int to) { return Sys(SYS_dup2, from, to); }
long Close(int fd) { return Sys(SYS_close, fd); }
long Chdir(const char* path) { return Sys(SYS_chdir, reinterpret_cast<long>(path)); }
long Execve(const char* path, char* const* argv, char* const* envp) {
    return Sys(SYS_execve, reinterpret_cast<long>(path), reinterpret_cast<long>(argv),
               reinterpret_cast<long>(envp));
}
[[noreturn]] void Exit(int status) {
    for (;;) Sys(SYS_exit_group, status);
}

// Every signal with a handler goes back to its default, so that no handler of
// the parent runs here once the mask is restored.
void ResetSignals(const sigset_t& mask) {
    for (int signal = 1; signal <= kSignals; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP) continue;
        KernelAction current{};
        if (Sys(SYS_rt_sigaction, signal, 0, reinterpret_cast<long>(&current), kKernelMaskSize) !=
            0)
            continue;
        if (current.handler == SIG_DFL || current.handler == SIG_IGN) continue;
        KernelAction byDefault{};
        Sys(SYS_rt_sigaction, signal, reinterpret_cast<long>(&byDefault), 0, kKernelMaskSize);
    }
    Sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&mask), 0, kKernelMaskSize);
}

#else  // a forked child has memory of its own: the C library will do

long Result(long value) { return value == -1 ? -errno : value; }
long WriteSome(int fd, const char* data, unsigned long size) {
    return Result(::write(fd, data, size));
}
long Dup2(int from, int to) { return Result(::dup2(from, to)); }
long Close(int fd) { return Result(::close(fd)); }
long Chdir(const char* path) { return Result(::chdir(path)); }
long Execve(const char* path, char* const* argv, char* const* envp) {
    return Result(::execve(path, argv, envp));
}
[[noreturn]] void Exit(int status) { _exit(status); }

void ResetSignals(const sigset_t& mask) {
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) != 0) continue;
        if (!(current.sa_flags & SA_SIGINFO) &&
            (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN))
            continue;
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        sigaction(signal, &byDefault, nullptr);
    }
    sigprocmask(SIG_SETMASK, &mask, nullptr);
}

#endif

unsigned long Length(const char* text) {
    unsigned long length = 0;
    while (text[length] != '\0') ++length;
    return length;
}

bool WriteAll(int fd, const char* data, unsigned long size) {
    while (size > 0) {
        const long count = WriteSome(fd, data, size);
        if (count == -EINTR) continue;
        if (count < 0) return false;
        data += count;
        size -= static_cast<unsigned long>(count);
    }
    return true;
}

bool WriteText(int fd, const char* text) { return WriteAll(fd, text, Length(text)); }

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
    return WriteAll(fd, p, static_cast<unsigned long>(end - p));
}

bool WriteErrorText(const ChildLaunch& launch, int fd, int error) {
    if (error >= 0 && error < kErrorTexts) return WriteText(fd, launch.errorTexts[error]);
    return WriteText(fd, "Unknown error ") && WriteNumber(fd, error);
}

// "<message>: <description>\n" on standard error, then the child ends with
// the error number as its status.
[[noreturn]] void Fail(const ChildLaunch& launch, const char* message, int error) {
    WriteText(STDERR_FILENO, message);
    WriteText(STDERR_FILENO, ": ");
    WriteErrorText(launch, STDERR_FILENO, error);
    WriteText(STDERR_FILENO, "\n");
    Exit(error);
}

void Attach(const ChildLaunch& launch, int fd, int target, const char* message) {
    const long result = Dup2(fd, target);
    if (result < 0) Fail(launch, message, static_cast<int>(-result));
}

void CloseEnd(const ChildLaunch& launch, int fd, const char* name) {
    if (fd == -1) return;
    const long result = Close(fd);
    if (result == 0) return;
    // "Close fdIn(<fd>) has failed.: <description>"
    WriteText(STDERR_FILENO, "Close ");
    WriteText(STDERR_FILENO, name);
    WriteText(STDERR_FILENO, "(");
    WriteNumber(STDERR_FILENO, fd);
    Fail(launch, ") has failed.", static_cast<int>(-result));
}

void PrepareChild(const ChildLaunch& launch) {
    const ChildFds& fds = launch.fds;
    const long attached = Dup2(fds.errorWrite, STDERR_FILENO);
    if (attached < 0) {
        // Without a standard error, tell the error pipe directly and go on.
        const bool written = WriteText(fds.errorWrite, "CProcess::PrepareChild: ") &&
                             WriteText(fds.errorWrite, "Failed to attach to stderr: ") &&
                             WriteErrorText(launch, fds.errorWrite, static_cast<int>(-attached)) &&
                             WriteAll(fds.errorWrite, "", 1);
        if (!written) Exit(static_cast<int>(-attached));
    }
    Attach(launch, fds.stdoutWrite, STDOUT_FILENO, "Failed to attach to stdout");
    Attach(launch, fds.stdinRead, STDIN_FILENO, "Failed to attach to stdin");
    CloseEnd(launch, fds.stdinRead, "fdIn");
    CloseEnd(launch, fds.stdinWrite, "fdOut");
    CloseEnd(launch, fds.stdoutRead, "fdIn");
    CloseEnd(launch, fds.stdoutWrite, "fdOut");
    CloseEnd(launch, fds.errorRead, "fdIn");
    CloseEnd(launch, fds.errorWrite, "fdOut");
}

// A file that the kernel refuses as a binary runs as a shell script, with
// its path in place of argument 0; returns the error of that attempt.
long ExecScript(const ChildLaunch& launch, const char* file) {
    const std::size_t count = launch.argc;
    // Room for the shell, the file, the arguments after argument 0 and the
    // null entry; the stack was sized for it.
    auto** argv = static_cast<char**>(__builtin_alloca(sizeof(char*) * (count + 3)));
    argv[0] = const_cast<char*>("/bin/sh");
    argv[1] = const_cast<char*>(file);
    for (std::size_t i = 1; i <= count; ++i) argv[i + 1] = launch.argv[i];
    if (count == 0) argv[2] = nullptr;
    return Execve(argv[0], argv, launch.envp);
}

long ExecFile(const ChildLaunch& launch, const char* file) {
    const long error = Execve(file, launch.argv, launch.envp);
    return error == -ENOEXEC ? ExecScript(launch, file) : error;
}

// The search that execvp does: every directory of the search path in turn
// (an empty one is the current directory), stopping at the first error that
// is not about the file missing there; EACCES wins over a later ENOENT.
long ExecSearched(const ChildLaunch& launch) {
    const char* file = launch.path;
    const unsigned long fileLength = Length(file);
    if (fileLength > NAME_MAX) return -ENAMETOOLONG;
    char candidate[PATH_MAX + NAME_MAX + 2];
    bool denied = false;
    long error = -ENOENT;
    const char* entry = launch.searchPath;
    for (;;) {
        const char* end = entry;
        while (*end != '\0' && *end != ':') ++end;
        const unsigned long entryLength = static_cast<unsigned long>(end - entry);
        if (entryLength < PATH_MAX) {
            unsigned long length = 0;
            for (; length < entryLength; ++length) candidate[length] = entry[length];
            if (length > 0) candidate[length++] = '/';
            for (unsigned long i = 0; i <= fileLength; ++i) candidate[length + i] = file[i];
            error = ExecFile(launch, candidate);
            switch (-error) {
                case EACCES:
                    denied = true;
                    break;
                case ENOENT:
                case ESTALE:
                case ENOTDIR:
                case ENODEV:
                case ETIMEDOUT:
                    break;
                default:
                    return error;
            }
        }
        if (*end == '\0') break;
        entry = end + 1;
    }
    return denied ? -EACCES : error;
}

[[noreturn]] void ProcessChild(const ChildLaunch& launch) {
    if (launch.workingDirectory) {
        const long changed = Chdir(launch.workingDirectory);
        if (changed < 0) Fail(launch, launch.chdirFailure, static_cast<int>(-changed));
    }
    const long error = launch.searchPath ? ExecSearched(launch) : ExecFile(launch, launch.path);
    WriteText(STDERR_FILENO, launch.execFailure);
    WriteErrorText(launch, STDERR_FILENO, static_cast<int>(-error));
    WriteText(STDERR_FILENO, "\n");
    Exit(static_cast<int>(-error));
}

#if OSTRIM_SHARED_START

[[noreturn]] void EnterChild(const ChildLaunch* launch) { StartChild(*launch); }

#endif

}  // namespace

void StartChild(const ChildLaunch& launch) noexcept {
    ResetSignals(launch.mask);
    PrepareChild(launch);
    ProcessChild(launch);
}

bool CanShareMemory() { return OSTRIM_SHARED_START; }

#if OSTRIM_SHARED_START

// clone with CLONE_VM | CLONE_VFORK: the parent sleeps until the child has
// called exec or ended, and no page table is copied. The child starts on
// `stackTop` with `launch` in %rdi and never returns into this function.
pid_t StartSharingMemory(const ChildLaunch& launch, void* stackTop) {
    long result;
    register long childTid asm("r10") = 0;
    register long tls asm("r8") = 0;
    asm volatile(
        "syscall\n\t"
        "testq %%rax, %%rax\n\t"
        "jnz 1f\n\t"
        // The child: a fresh frame on its own stack, then the entry.
        "movq %[launch], %%rdi\n\t"
        "movq %[entry], %%rax\n\t"
        "xorl %%ebp, %%ebp\n\t"
        "andq $-16, %%rsp\n\t"
        "callq *%%rax\n\t"
        "ud2\n\t"
        "1:\n\t"
        : "=a"(result)
        : "0"(static_cast<long>(SYS_clone)),
          "D"(static_cast<long>(CLONE_VM | CLONE_VFORK | SIGCHLD)), "S"(stackTop), "d"(0L),
          "r"(childTid), "r"(tls), [launch] "r"(&launch), [entry] "r"(&EnterChild)
        : "rcx", "r11", "memory");
    if (result < 0) {
        errno = static_cast<int>(-result);
        return -1;
    }
    return static_cast<pid_t>(result);
}

#else

pid_t StartSharingMemory(const ChildLaunch&, void*) {
    errno = ENOSYS;
    return -1;
}

#endif

}  // namespace childstart
}  // namespace ostrim
