#include "ostrim/Process.h"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "io/ChildStart.h"
#include "io/SystemError.h"

extern char** environ;

namespace {

constexpr std::uint64_t kErrorOutLimit = 4194304;

}  // namespace

CProcess::CProcess(const std::string& path, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, const ostrim::LoggerPtr& logger)
    : logger_(logger ? logger : std::make_shared<ostrim::CApiEmptyLogger>()),
      errorPipe_(logger_),
      pid_(-1) {
    try {
        exec(path, args, env);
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
                    const std::map<std::string, std::string>& env) {
    namespace cs = ostrim::childstart;
    if (path.empty()) throw std::runtime_error("CProcess: a path to executable is blank.");
    std::string line = "Preparing to execute " + path;
    for (const auto& arg : args) line += " " + arg;
    logger_->Info(line);
    logger_->Info("Creating pipes.");
    CPipe stdoutPipe = CPipe::Create(logger_);
    CPipe stdinPipe = CPipe::Create(logger_);
    errorPipe_ = CPipe::Create(logger_);

    const cs::CStringVector argv = cs::CreateArgs(path, args);
    const cs::CStringVector envp(env.empty() ? std::vector<std::string>() : cs::CreateEnv(env));
    const std::string searchPath = cs::SearchPath(path, env);
    const std::string execFailure = "Failed to call exec for file " + path + ": ";
    cs::ChildLaunch launch{
        path.c_str(),
        argv.Get(),
        argv.Size(),
        env.empty() ? environ : envp.Get(),
        searchPath.empty() ? nullptr : searchPath.c_str(),
        execFailure.c_str(),
        cs::PrepareErrorTexts(),
        {},
        {stdinPipe.GetReadFd(), stdinPipe.GetWriteFd(), stdoutPipe.GetReadFd(),
         stdoutPipe.GetWriteFd(), errorPipe_.GetReadFd(), errorPipe_.GetWriteFd()}};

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
      pid_(std::exchange(other.pid_, -1)),
      exitStatus_(std::exchange(other.exitStatus_, std::nullopt)) {}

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

std::string CProcess::ReadErrorOut() {
    bool eof = false;
    std::string text = errorPipe_.ReadRawText(kErrorOutLimit, eof);
    if (!eof) Log("Error message buffer (4Mb) ran out of space.");
    return text;
}

bool CProcess::IsSignalIgnored(int signal) const {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == -1)
        ostrim::sys::ThrowErrno("Failed to check whether the signal is ignored or not.");
    if (current.sa_flags & SA_SIGINFO) return false;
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
    if (::waitpid(pid_, &status, 0) == -1) ostrim::sys::ThrowErrno("Failed to wait process");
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
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == -1)
            ostrim::sys::ThrowErrno("Failed to check is process alive");
        return info.si_pid == 0;
    } catch (const std::exception&) {
        Log("Cannot check whether process is alive.");
        throw;
    }
}

void CProcess::Terminate() const {
    if (pid_ == -1) return;
    Log("Sending sigkill to process with pid " + std::to_string(pid_));
    if (::kill(pid_, SIGKILL) == -1) ostrim::sys::ThrowErrno("Failed to terminate process");
}

CProcessExitCode CProcess::GetExitCode() {
    std::string text = ReadErrorOut();
    const int status = Wait();
    return CProcessExitCode(status, std::move(text));
}
