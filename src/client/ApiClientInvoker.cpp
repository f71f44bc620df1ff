#include "ostrim/ApiClientInvoker.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "client/CallFailure.h"
#include "io/Deadline.h"
#include "io/SystemError.h"
#include "launch/Launch.h"
#include "launch/LaunchSession.h"
#include "ostrim/ApiException.h"
#include "ostrim/InterruptibleIoDev.h"
#include "ostrim/ProcessExitCode.h"
#include "ostrim/TimedIoStream.h"
#include "ostrim/TimeoutException.h"

namespace {

// How long a failed exchange waits for a server that is on its way out: it
// closed its output or died, and exit and reaping follow within moments.
constexpr std::chrono::milliseconds kEndingWait(500);
// How often a handshake that has not come looks whether the child is still
// there: a process it started may hold its output open after it has gone.
constexpr std::chrono::milliseconds kHandshakeStep(50);
// After a failed handshake, the wait for the child's end and the last of its
// standard error, which a process it started may hold open for as long as
// it lives; what has arrived by then is reported.
constexpr std::chrono::milliseconds kExitTextWait(500);

// The most of the last line of the server's standard error that a cause
// carries; the whole tail is in the log and in GetServerExit.
constexpr std::size_t kLastLineMax = 1000;

const char* const kStopped = "The server has been stopped (CApiClientInvoker::Stop)";

void RefuseNegative(std::chrono::seconds timeout) {
    if (timeout.count() < 0) throw std::invalid_argument("Negative timeout");
}

// The last line of `text` that holds something, without its line break.
std::string LastLine(const std::string& text) {
    std::size_t end = text.find_last_not_of("\r\n");
    if (end == std::string::npos) return std::string();
    const std::size_t start = text.find_last_of('\n', end);
    std::string line = text.substr(start == std::string::npos ? 0 : start + 1,
                                   end + 1 - (start == std::string::npos ? 0 : start + 1));
    if (line.size() > kLastLineMax) line.resize(kLastLineMax);
    return line;
}

// "exit code 255" or "signal 9 (Killed)", then the last line of its error.
std::string Ending(const CProcessExitCode& exit) {
    std::string text;
    if (exit.GetSignal() != 0) {
        text = "signal " + std::to_string(exit.GetSignal());
        if (const char* name = ::strsignal(exit.GetSignal()))
            text += std::string(" (") + name + ")";
    } else {
        text = "exit code " + std::to_string(exit.GetExitCode());
    }
    const std::string line = LastLine(exit.GetErrorText());
    if (!line.empty()) text += "; its last line on standard error: " + line;
    return text;
}

}  // namespace

std::shared_ptr<CApiClientInvoker> CApiClientInvoker::CreateByProcess(
    const std::string& path, const std::vector<std::string>& args,
    const ostrim::GeneratorPtr& generator, std::chrono::seconds timeout,
    const ostrim::LoggerPtr& logger) {
    RefuseNegative(timeout);
    CProcess process(path, args, std::map<std::string, std::string>(), logger);
    return std::make_shared<CApiClientInvoker>(std::move(process), generator, timeout, logger);
}

std::shared_ptr<CApiClientInvoker> CApiClientInvoker::CreateByProcess(
    const std::string& path, const std::vector<std::string>& args,
    const ostrim::GeneratorPtr& generator, const Options& options) {
    RefuseNegative(options.timeout);
    // A launcher that keeps a session (a scheduler's job) prepares the
    // command itself and learns about the start and its end.
    std::shared_ptr<ostrim::launch::CLaunchSession> session =
        options.launcher ? ostrim::launch::SessionFor(options.launcher) : nullptr;
    if (session) {
        std::map<std::string, std::string> localEnvironment;
        const ostrim::launch::Command command = session->Prepare(
            path, args, options.environment, options.workingDirectory, localEnvironment);
        CProcess process(command.path, command.args, localEnvironment, options.logger,
                         options.errorTail);
        session->Started(process.GetPid());
        std::shared_ptr<CApiClientInvoker> invoker(
            new CApiClientInvoker(std::move(process), generator, options.timeout, options.logger,
                                  options.stopGrace, options.maxMessageBytes, session));
        invoker->launcher_ = options.launcher;
        invoker->process_.SetWhere(session->Placed());
        return invoker;
    }
    // With a launcher, the local child is the launcher's program, and what
    // the server needs travels in its command.
    const bool launched = static_cast<bool>(options.launcher);
    const ostrim::launch::Command command =
        launched
            ? ostrim::launch::Launch(options.launcher,
                                     ostrim::launch::CarrySettings(path, args, options.environment,
                                                                   options.workingDirectory),
                                     options.logger, options.timeout)
            : ostrim::launch::Command{path, args};
    CProcess process(command.path, command.args,
                     launched ? std::map<std::string, std::string>() : options.environment,
                     options.logger, options.errorTail,
                     launched ? std::string() : options.workingDirectory,
                     ostrim::launch::Where(options.launcher));
    auto invoker = std::make_shared<CApiClientInvoker>(std::move(process), generator,
                                                       options.timeout, options.logger,
                                                       options.stopGrace, options.maxMessageBytes);
    invoker->launcher_ = options.launcher;
    return invoker;
}

CApiClientInvoker::CApiClientInvoker(CProcess&& process, const ostrim::GeneratorPtr& generator,
                                     std::chrono::seconds timeout, const ostrim::LoggerPtr& logger,
                                     std::chrono::milliseconds stopGrace,
                                     std::uint64_t maxMessageBytes)
    : CApiClientInvoker(std::move(process), generator, timeout, logger, stopGrace, maxMessageBytes,
                        nullptr) {}

CApiClientInvoker::CApiClientInvoker(CProcess&& process, const ostrim::GeneratorPtr& generator,
                                     std::chrono::seconds timeout, const ostrim::LoggerPtr& logger,
                                     std::chrono::milliseconds stopGrace,
                                     std::uint64_t maxMessageBytes,
                                     std::shared_ptr<ostrim::launch::CLaunchSession> session)
    : StreamedXmlInvokerImpl(nullptr, generator),
      session_(std::move(session)),
      process_(std::move(process)),
      logger_(logger ? logger : std::make_shared<ostrim::CApiEmptyLogger>()),
      timeout_(timeout),
      stopGraceMs_(stopGrace.count()) {
    RefuseNegative(timeout_);
    rootHandle_ = ReadRootHandler();
    auto stream =
        std::make_shared<ostrim::io::CTimedIoStream>(std::move(*process_.GetIoDev()), timeout_);
    stream->SetMaxMessageBytes(maxMessageBytes);
    SetStream(stream);
}

CApiClientInvoker::~CApiClientInvoker() {
    // After Stop there is nothing left to do; otherwise the same stop.
    // The members then go in reverse order: the logger, the process (killed
    // if still running, and reaped), and in the base the generator and the
    // stream, which closes the pipe ends.
    StopOnce(true);
}

void CApiClientInvoker::Stop() noexcept { StopOnce(false); }

void CApiClientInvoker::StopOnce(bool destroying) noexcept {
    try {
        std::call_once(stopOnce_, [this, destroying] { StopServer(destroying); });
    } catch (...) {
        // call_once itself failed (no thread resources): the process object
        // still kills and reaps the child when it goes.
    }
}

bool CApiClientInvoker::IsStopped() const noexcept { return stopped_.load(); }

void CApiClientInvoker::StopServer(bool destroying) noexcept {
    stopped_.store(true);
    // The message and the wait for the server's end share the grace period;
    // one past the clock's range leaves the message to the message limit.
    const std::chrono::milliseconds grace(stopGraceMs_.load());
    std::optional<Clock::time_point> deadline;
    if (grace != std::chrono::milliseconds::max()) deadline = ostrim::io::DeadlineAfter(grace);
    bool stopSent = false;
    bool broken = false;
    std::optional<std::string> failure;
    try {
        // A broken connection gets no stop message: its failure has been
        // reported already.
        broken = IsBroken();
        stopSent = WriteStopMessage(deadline);
        if (!stopSent && !broken)
            failure = "The stop message could not be written in time; the server is killed.";
    } catch (const std::exception& e) {
        failure = ostrim::DescribeException(e);
    }
    // Nothing goes out any more, also when the message did not.
    BreakConnection();
    // What went wrong is logged once the process lock is given up.
    std::vector<std::string> errors;
    {
        std::lock_guard<std::mutex> process(processLock_);
        std::optional<CProcessExitCode> ending;
        if (failure) {
            // A server that had ended is why the message failed: say that.
            try {
                ending = process_.WaitForExit(std::chrono::milliseconds(0));
            } catch (...) {
            }
            if (ending) failure = "The server process had already ended: " + Ending(*ending);
            errors.push_back(*failure);
        }
        if (!ending && stopSent) ending = AwaitServerStop(deadline, errors);
        if (session_) {
            // A server that ended on its own, successfully, took its job or
            // step with it; otherwise the session cancels what is left once
            // the process member has killed the local child.
            const auto known = ending ? ending : GetServerExit();
            if (known && *known) session_->EndedCleanly();
        }
        // Going away, the process object kills and reaps what still runs;
        // a known ending needs no second look.
        if (!destroying && !GetServerExit()) {
            try {
                if (!ending && process_.IsAlive()) process_.Terminate();
                if (!ending) ending = process_.WaitForExit(kExitTextWait);
            } catch (const std::exception& e) {
                errors.push_back(ostrim::DescribeException(e));
            } catch (...) {
            }
            if (ending) {
                std::lock_guard<std::mutex> guard(exitLock_);
                if (!serverExit_) serverExit_ = ending;
            }
        }
    }
    for (const auto& error : errors)
        logger_->Error("Destroying CApiClientInvoker occurred with errors.",
                       std::runtime_error(error));
}

std::optional<CProcessExitCode> CApiClientInvoker::AwaitServerStop(
    std::optional<Clock::time_point> deadline, std::vector<std::string>& errors) noexcept {
    auto left = std::chrono::milliseconds::max();
    if (deadline) {
        left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
    }
    try {
        return process_.WaitForExit(left);
    } catch (const std::exception& e) {
        errors.push_back(ostrim::DescribeException(e));
    } catch (...) {
    }
    return std::nullopt;
}

std::uint64_t CApiClientInvoker::GetRootHandle() const { return rootHandle_; }

int CApiClientInvoker::GetServerPid() const {
    std::lock_guard<std::mutex> guard(exitLock_);
    return process_.GetPid();
}

void CApiClientInvoker::SetStopGracePeriod(std::chrono::milliseconds grace) {
    stopGraceMs_.store(grace.count());
}

std::chrono::milliseconds CApiClientInvoker::GetStopGracePeriod() const {
    return std::chrono::milliseconds(stopGraceMs_.load());
}

ostrim::DataPtr CApiClientInvoker::Invoke(const ostrim::DataPtr& request) {
    return WatchServer([&] { return StreamedXmlInvokerImpl::Invoke(request); });
}

ostrim::DataPtr CApiClientInvoker::Invoke(const ostrim::DataPtr& request,
                                          std::chrono::milliseconds deadline) {
    return WatchServer([&] { return StreamedXmlInvokerImpl::Invoke(request, deadline); });
}

ostrim::DataPtr CApiClientInvoker::WatchServer(const std::function<ostrim::DataPtr()>& exchange) {
    if (stopped_.load()) throw ostrim::client::NotWrittenError(kStopped);
    const bool wasBroken = IsBroken();
    try {
        return exchange();
    } catch (const ostrim::io::event::CTimeoutException&) {
        // Also when the connection still stands: a server whose output a
        // process it started holds open shows only as calls that time out.
        if (!wasBroken) NoteServerEnding(true);
        AttachCause();
    } catch (...) {
        if (!wasBroken && IsBroken()) NoteServerEnding(false);
        AttachCause();
    }
}

void CApiClientInvoker::AttachCause() {
    // The exception keeps its type and text; why the server cannot answer
    // rides along nested in it, when that is known.
    if (stopped_.load()) ostrim::client::RethrowWithCause(kStopped);
    if (const auto ending = GetServerExit())
        ostrim::client::RethrowWithCause("The server process has ended: " + Ending(*ending));
    throw;
}

std::optional<CProcessExitCode> CApiClientInvoker::GetServerExit() const {
    std::lock_guard<std::mutex> guard(exitLock_);
    return serverExit_;
}

std::optional<std::chrono::steady_clock::time_point> CApiClientInvoker::GetServerEndTime() const {
    return session_ ? session_->EndTime() : std::nullopt;
}

std::optional<CProcessExitCode> CApiClientInvoker::CheckServerExit() {
    NoteServerEnding(true);  // leaves a running server alone
    return GetServerExit();
}

void CApiClientInvoker::NoteServerEnding(bool afterTimeout) noexcept {
    if (GetServerExit()) return;
    // The process is looked at by one thread at a time. A look after a
    // time-out, a cancel or a watch tick never waits for another one (that
    // one will note what there is); a failed exchange waits, since it wants
    // the ending for its exception. exitLock_ is never held meanwhile, so
    // GetServerExit answers at once.
    std::unique_lock<std::mutex> process(processLock_, std::defer_lock);
    if (afterTimeout) {
        if (!process.try_lock()) return;
    } else {
        process.lock();
    }
    if (GetServerExit()) return;
    std::optional<CProcessExitCode> ending;
    try {
        // A server that merely took too long is most likely still alive;
        // waiting for it would only delay the time-out.
        if (afterTimeout && process_.IsAlive()) return;
        ending = process_.WaitForExit(kEndingWait);
    } catch (...) {
        // With SIGCHLD ignored the ending cannot be known; IsAlive has said
        // so in the log already.
        return;
    }
    if (!ending) return;
    {
        std::lock_guard<std::mutex> guard(exitLock_);
        serverExit_ = ending;
    }
    process.unlock();
    // Nothing can answer any more.
    BreakConnection();
    try {
        ending->GenerateException();
    } catch (const std::exception& e) {
        try {
            logger_->Error("The server process has ended.", e);
        } catch (...) {
        }
    }
}

std::uint64_t CApiClientInvoker::ReadHandshake(unsigned char* bytes, std::uint64_t size,
                                               std::optional<Clock::time_point> deadline) {
    // The process's pipe keeps owning the read end for the stream to take
    // over, so this reads on a duplicate (closed by `owner`). The two share
    // one open file, which becomes non-blocking, as the stream wants it.
    const int fd = ::fcntl(process_.GetIoDev()->GetReadFd(), F_DUPFD_CLOEXEC, 0);
    if (fd == -1) ostrim::sys::ThrowErrno("Failed to duplicate descriptor");
    const CPipe owner(fd, -1, nullptr);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1)
        ostrim::sys::ThrowErrno("Failed to set blocking options for socket");
    std::uint64_t count = 0;
    bool childEnded = false;
    bool canWatchChild = true;
    while (count < size) {
        const ssize_t got = ::read(fd, bytes + count, size - count);
        if (got > 0) {
            count += static_cast<std::uint64_t>(got);
            continue;
        }
        if (got == 0) break;  // the output has ended
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) ostrim::sys::ThrowErrno("Failed to read data");
        // What a child that has ended wrote is there already.
        if (childEnded) break;
        auto step = kHandshakeStep;
        if (deadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) break;
            step = std::min(step, left);
        }
        pollfd record{fd, POLLIN, 0};
        const int ready = ::poll(&record, 1, static_cast<int>(step.count()));
        if (ready == -1 && errno != EINTR) ostrim::sys::ThrowErrno("Failed to call poll");
        if (ready != 0 || !canWatchChild) continue;
        try {
            childEnded = !process_.IsAlive();
        } catch (const std::exception&) {
            // SIGCHLD ignored: the end of the output or the limit must do.
            canWatchChild = false;
        }
    }
    return count;
}

std::uint64_t CApiClientInvoker::ReadRootHandler() {
    std::optional<Clock::time_point> deadline;
    if (timeout_.count() != 0) {
        // A limit beyond what milliseconds hold never passes.
        constexpr auto kLongest =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::milliseconds::max());
        deadline = ostrim::io::DeadlineAfter(
            timeout_ >= kLongest ? std::chrono::milliseconds::max()
                                 : std::chrono::duration_cast<std::chrono::milliseconds>(timeout_));
    }
    try {
        unsigned char bytes[8];
        const std::uint64_t count = ReadHandshake(bytes, sizeof bytes, deadline);
        if (count == sizeof bytes) {
            std::uint64_t handle = 0;
            std::memcpy(&handle, bytes, sizeof handle);
            return handle;
        }
        logger_->Info(std::to_string(count) + " bytes received from stdout, but " +
                      std::to_string(sizeof bytes) + " was expected.");
        const bool gaveUp = deadline && Clock::now() >= *deadline;
        // A child whose output ended is most likely on its way out: a moment
        // lets it end on its own, so that what it did (a server's exit 2,
        // ssh's 255) is what is reported, not the kill.
        std::optional<CProcessExitCode> ending;
        if (!gaveUp) ending = process_.WaitForExit(kExitTextWait);
        bool killed = false;
        if (!ending && process_.IsAlive()) {
            logger_->Info("Process is still running - trying to terminate.");
            process_.Terminate();
            killed = true;
        }
        // Bounded: the drain goes on reading on its own, and the process
        // object reaps the child at the latest when it goes.
        if (!ending) ending = process_.WaitForExit(kExitTextWait);
        if (killed) {
            const std::string tail = ending && !ending->GetErrorText().empty()
                                         ? " Error message: " + ending->GetErrorText()
                                         : std::string();
            const std::string what =
                gaveUp ? "No handshake within " + std::to_string(timeout_.count()) +
                             " s: the start was given up and the process killed." + tail
                       : "The process closed its output without a handshake and was killed." + tail;
            // What the scheduler says about a start that ran out of time.
            const std::string reason = session_ ? session_->StartFailed() : std::string();
            if (reason.empty()) throw std::runtime_error(what);
            logger_->Info(reason);
            try {
                throw std::runtime_error(what);
            } catch (const std::exception&) {
                std::throw_with_nested(std::runtime_error(reason));
            }
        }
        if (ending) ending->GenerateException();
    } catch (const std::exception& e) {
        logger_->Error("Reading a root handler leaded to an exception.", e);
        // The same type and text as ever; the child's ending rides along.
        std::throw_with_nested(std::runtime_error("Failed to read root handler"));
    }
    throw std::runtime_error("Failed to read root handler");
}
