#include "ostrim/Process.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "io/ChildStart.h"
#include "io/Deadline.h"
#include "io/ErrorDrain.h"
#include "io/Platform.h"
#include "io/SystemError.h"

namespace {

// Where a process descriptor is not available (older kernels), the end of a
// child is looked for in steps of this length.
constexpr std::chrono::milliseconds kPidPollStep(5);
constexpr std::int64_t kPollCap = 1 << 30;

// A descriptor that becomes readable when the child ends (Linux 5.3 and
// later; close-on-exec from birth); -1 where there is none.
int OpenPidFd(int pid) {
#if OSTRIM_HAS_PIDFD
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) return static_cast<int>(fd);
#else
    (void)pid;
#endif
    return -1;
}

struct ScopedFd {
    explicit ScopedFd(int descriptor) : fd(descriptor) {}
    ~ScopedFd() {
        if (fd != -1) ::close(fd);
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int fd;
};

}  // namespace

CProcess::CProcess(const std::string& path, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, const ostrim::LoggerPtr& logger,
                   std::size_t errorTail, const std::string& workingDirectory,
                   const std::string& where)
    : logger_(logger ? logger : std::make_shared<ostrim::CApiEmptyLogger>()),
      errorPipe_(logger_),
      errorTail_(errorTail),
      pid_(-1) {
    try {
        exec(path, args, env, workingDirectory);
        StartErrorDrain(where);
    } catch (const std::exception& e) {
        AbandonChild();
        logger_->Error("Failed to execute [" + path + "]", e);
        throw;
    } catch (...) {
        AbandonChild();
        throw;
    }
}

void CProcess::exec(const std::string& path, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env,
                    const std::string& workingDirectory) {
    namespace cs = ostrim::childstart;
    if (path.empty()) throw std::runtime_error("CProcess: a path to executable is blank.");
    cs::CheckNoNul(path, args, env, workingDirectory);
    std::string line = "Preparing to execute " + path;
    for (const auto& arg : args) line += " " + arg;
    logger_->Info(line);
    logger_->Info("Creating pipes.");
    CPipe stdoutPipe = CPipe::Create(logger_);
    CPipe stdinPipe = CPipe::Create(logger_);
    errorPipe_ = CPipe::Create(logger_);

    const cs::CStringVector argv = cs::CreateArgs(path, args);
    // Copied here even without entries: a child that shares this process's
    // memory would otherwise read the live environ all through its exec,
    // while a setenv on another thread may move or free it.
    const cs::CStringVector envp(cs::CreateEnv(env));
    const std::string searchPath = cs::SearchPath(path, env);
    const std::string execFailure = "Failed to call exec for file " + path + ": ";
    const std::string chdirFailure = "Failed to change directory to " + workingDirectory;
    cs::ChildLaunch launch{
        path.c_str(),
        argv.Get(),
        argv.Size(),
        envp.Get(),
        searchPath.empty() ? nullptr : searchPath.c_str(),
        execFailure.c_str(),
        cs::PrepareErrorTexts(),
        {},
        {stdinPipe.GetReadFd(), stdinPipe.GetWriteFd(), stdoutPipe.GetReadFd(),
         stdoutPipe.GetWriteFd(), errorPipe_.GetReadFd(), errorPipe_.GetWriteFd()},
        workingDirectory.empty() ? nullptr : workingDirectory.c_str(),
        chdirFailure.c_str()};

    logger_->Info("Calling fork system call.");
    const pid_t pid = cs::Start(launch);
    if (pid == -1) ostrim::sys::ThrowErrno("Failed to fork child process");
    pid_ = pid;

    logger_->Info("A child process has been created with pid " + std::to_string(pid_));
    stdoutPipe.CloseWriteEnd();
    stdinPipe.CloseReadEnd();
    errorPipe_.CloseWriteEnd();
    logger_->Info("Unused ends of pipes were closed.");
    logger_->Info("Creating io device.");
    ioDev_ = std::make_shared<CPipe>(stdoutPipe.GetReadFd(), stdinPipe.GetWriteFd(), logger_);
    stdoutPipe.Detach();
    stdinPipe.Detach();
    logger_->Info("Process " + path + " has been started.");
}

void CProcess::SetWhere(const std::string& where) {
    if (drain_) drain_->SetWhere(where);
}

void CProcess::StartErrorDrain(const std::string& where) {
    drain_ = std::make_unique<ostrim::io::CErrorDrain>(std::move(errorPipe_), pid_, errorTail_,
                                                       logger_, where);
}

void CProcess::AbandonChild() noexcept {
    // The object is never completed, so nobody else could end or reap it.
    if (pid_ == -1) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) == -1 && errno == EINTR) {
    }
    pid_ = -1;
}

CProcess::CProcess(CProcess&& other) noexcept
    : logger_(std::move(other.logger_)),
      ioDev_(std::move(other.ioDev_)),
      errorPipe_(std::move(other.errorPipe_)),
      errorTail_(other.errorTail_),
      drain_(std::move(other.drain_)),
      pid_(std::exchange(other.pid_, -1)),
      exitStatus_(std::exchange(other.exitStatus_, std::nullopt)) {}

// The error drain goes with the members, after the child: stopping it
// earlier could leave a dying child blocked on its full error pipe.
CProcess::~CProcess() {
    if (pid_ == -1) return;
    try {
        if (IsAlive()) Terminate();
        Wait();
    } catch (const std::exception& e) {
        logger_->Error("CProcess destructor has failed.", e);
    } catch (...) {
        // Nothing may leave a destructor; a non-standard exception has no
        // text to log.
    }
}

void CProcess::Log(const std::string& text) const {
    if (logger_) logger_->Info(text);
}

std::shared_ptr<CPipe> CProcess::GetIoDev() const { return ioDev_; }

std::string CProcess::ReadErrorOut() { return drain_ ? drain_->TakeTail() : std::string(); }

bool CProcess::IsSignalIgnored(int signal) const {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == -1)
        ostrim::sys::ThrowErrno("Failed to check whether the signal is ignored or not.");
    // With SA_SIGINFO the handler sits in the same place; SIG_IGN is
    // ignored whatever the flags, and the kernel then reaps children itself.
    return current.sa_handler == SIG_IGN;
}

int CProcess::Wait() {
    Log("Waiting for the process to be finished.");
    if (pid_ == -1) {
        std::cerr << "Process has not been started or already destroyed (pid == -1).\n";
        return exitStatus_.value_or(0);
    }
    if (IsSignalIgnored(SIGCHLD))
        throw std::runtime_error("Cannot wait for child process (pid " + std::to_string(pid_) +
                                 ") to be finished since SIGCHLD handler is configured to "
                                 "ignore the signal.");
    int status = 0;
    // A signal handler in the program (SIGCHLD itself, a timer) interrupts
    // the wait; the child has not ended because of it.
    pid_t reaped;
    do {
        reaped = ::waitpid(pid_, &status, 0);
    } while (reaped == -1 && errno == EINTR);
    if (reaped == -1) ostrim::sys::ThrowErrno("Failed to wait process");
    exitStatus_ = status;
    pid_ = -1;
    return status;
}

bool CProcess::IsAlive() const {
    if (pid_ == -1) return false;
    try {
        if (IsSignalIgnored(SIGCHLD))
            throw std::runtime_error("Cannot check is child process alive (pid " +
                                     std::to_string(pid_) +
                                     ") since SIGCHLD handler is configured to ignore the signal.");
        siginfo_t info{};
        int result;
        do {
            result = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        } while (result == -1 && errno == EINTR);
        if (result == -1) ostrim::sys::ThrowErrno("Failed to check is process alive");
        return info.si_pid == 0;
    } catch (const std::exception&) {
        Log("Cannot check whether process is alive.");
        throw;
    }
}

int CProcess::GetPid() const { return pid_; }

void CProcess::Terminate() const {
    if (pid_ == -1) return;
    Log("Sending sigkill to process with pid " + std::to_string(pid_));
    if (::kill(pid_, SIGKILL) == -1) ostrim::sys::ThrowErrno("Failed to terminate process");
}

std::optional<CProcessExitCode> CProcess::WaitForExit(std::chrono::milliseconds limit) {
    const auto deadline = ostrim::io::DeadlineAfter(limit);
    if (pid_ == -1 && !exitStatus_) return std::nullopt;  // never started, or moved from
    if (pid_ != -1 && !WaitUntilEnded(deadline)) return std::nullopt;
    const int status = pid_ == -1 ? *exitStatus_ : Wait();
    std::string text = drain_ ? drain_->TakeTail(deadline) : std::string();
    return CProcessExitCode(status, std::move(text));
}

bool CProcess::WaitUntilEnded(std::chrono::steady_clock::time_point deadline) const {
    ScopedFd pidFd(OpenPidFd(pid_));
    for (;;) {
        if (!IsAlive()) return true;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (pidFd.fd != -1) {
            // Readable once the child has ended; an interruption just loops.
            pollfd record{pidFd.fd, POLLIN, 0};
            ::poll(&record, 1, static_cast<int>(std::min<std::int64_t>(left.count(), kPollCap)));
        } else {
            std::this_thread::sleep_for(std::min(left, kPidPollStep));
        }
    }
}

CProcessExitCode CProcess::GetExitCode() {
    std::string text = ReadErrorOut();
    const int status = Wait();
    return CProcessExitCode(status, std::move(text));
}
