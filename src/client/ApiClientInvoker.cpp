#include "ostrim/ApiClientInvoker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "io/SystemError.h"
#include "launch/Launch.h"
#include "ostrim/InterruptibleIoDev.h"
#include "ostrim/ProcessExitCode.h"
#include "ostrim/TimedIoStream.h"
#include "ostrim/TimeoutEvent.h"
#include "ostrim/TimeoutException.h"

namespace {

// How long a failed exchange waits for a server that is on its way out: it
// closed its output or died, and exit and reaping follow within moments.
constexpr std::chrono::milliseconds kEndingWait(500);

void RefuseNegative(std::chrono::seconds timeout) {
    if (timeout.count() < 0) throw std::invalid_argument("Negative timeout");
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
    // With a launcher, the local child is the launcher's program, and what
    // the server needs travels in its command.
    const bool launched = static_cast<bool>(options.launcher);
    const ostrim::launch::Command command =
        launched ? ostrim::launch::Launch(options.launcher, ostrim::launch::CarrySettings(
                                                                path, args, options.environment,
                                                                options.workingDirectory))
                 : ostrim::launch::Command{path, args};
    CProcess process(command.path, command.args,
                     launched ? std::map<std::string, std::string>() : options.environment,
                     options.logger, options.errorTail,
                     launched ? std::string() : options.workingDirectory,
                     ostrim::launch::Where(options.launcher));
    auto invoker = std::make_shared<CApiClientInvoker>(
        std::move(process), generator, options.timeout, options.logger, options.stopGrace);
    invoker->launcher_ = options.launcher;
    return invoker;
}

CApiClientInvoker::CApiClientInvoker(CProcess&& process, const ostrim::GeneratorPtr& generator,
                                     std::chrono::seconds timeout, const ostrim::LoggerPtr& logger,
                                     std::chrono::milliseconds stopGrace)
    : StreamedXmlInvokerImpl(nullptr, generator),
      process_(std::move(process)),
      logger_(logger ? logger : std::make_shared<ostrim::CApiEmptyLogger>()),
      timeout_(timeout),
      stopGraceMs_(stopGrace.count()) {
    RefuseNegative(timeout_);
    rootHandle_ = ReadRootHandler();
    SetStream(
        std::make_shared<ostrim::io::CTimedIoStream>(std::move(*process_.GetIoDev()), timeout_));
}

CApiClientInvoker::~CApiClientInvoker() {
    bool stopSent = false;
    try {
        WriteStopMessage();
        stopSent = !IsBroken();  // a broken connection gets no stop message
    } catch (const std::exception& e) {
        logger_->Error("Destroying CApiClientInvoker occurred with errors.", e);
    }
    if (stopSent) AwaitServerStop();
    // The members then go in reverse order: the logger, the process (killed
    // if still running, and reaped), and in the base the generator and the
    // stream, which closes the pipe ends.
}

void CApiClientInvoker::AwaitServerStop() noexcept {
    const std::chrono::milliseconds grace(stopGraceMs_.load());
    if (grace.count() <= 0) return;
    try {
        process_.WaitForExit(grace);
    } catch (const std::exception& e) {
        logger_->Error("Destroying CApiClientInvoker occurred with errors.", e);
    } catch (...) {
    }
}

std::uint64_t CApiClientInvoker::GetRootHandle() const { return rootHandle_; }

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

ostrim::DataPtr CApiClientInvoker::WatchServer(
    const std::function<ostrim::DataPtr()>& exchange) {
    const bool wasBroken = IsBroken();
    try {
        return exchange();
    } catch (const ostrim::io::event::CTimeoutException&) {
        if (!wasBroken && IsBroken()) NoteServerEnding(true);
        throw;
    } catch (...) {
        if (!wasBroken && IsBroken()) NoteServerEnding(false);
        throw;
    }
}

std::optional<CProcessExitCode> CApiClientInvoker::GetServerExit() const {
    std::lock_guard<std::mutex> guard(exitLock_);
    return serverExit_;
}

std::optional<CProcessExitCode> CApiClientInvoker::CheckServerExit() {
    NoteServerEnding(true);  // leaves a running server alone
    return GetServerExit();
}

void CApiClientInvoker::NoteServerEnding(bool afterTimeout) noexcept {
    std::lock_guard<std::mutex> guard(exitLock_);
    if (serverExit_) return;
    try {
        // A server that merely took too long is most likely still alive;
        // waiting for it would only delay the time-out.
        if (afterTimeout && process_.IsAlive()) return;
        serverExit_ = process_.WaitForExit(kEndingWait);
    } catch (...) {
        // With SIGCHLD ignored the ending cannot be known; IsAlive has said
        // so in the log already.
        return;
    }
    if (!serverExit_) return;
    try {
        serverExit_->GenerateException();
    } catch (const std::exception& e) {
        try {
            logger_->Error("The server process has ended.", e);
        } catch (...) {
        }
    }
}

std::uint64_t CApiClientInvoker::ReadHandshake(unsigned char* bytes, std::uint64_t size) {
    if (timeout_.count() != 0) return ReadHandshakeBounded(bytes, size);
    // No limit: as long as it takes.
    const auto io = process_.GetIoDev();
    std::uint64_t count = 0;
    while (count < size) {
        const std::uint64_t got = io->Read(bytes + count, size - count);
        if (got == 0) break;
        count += got;
    }
    return count;
}

std::uint64_t CApiClientInvoker::ReadHandshakeBounded(unsigned char* bytes, std::uint64_t size) {
    // The device closes the descriptor it is given, and the process's pipe
    // keeps owning the original, so it waits on a duplicate. The two share
    // one open file, which becomes non-blocking: harmless, since the device
    // waits whenever a read would block and the timed stream switches it
    // anyway.
    const int fd = ::fcntl(process_.GetIoDev()->GetReadFd(), F_DUPFD_CLOEXEC, 0);
    if (fd == -1) ostrim::sys::ThrowErrno("Failed to duplicate descriptor");
    std::unique_ptr<ostrim::CInterruptibleIoDev> device;
    try {
        device = std::make_unique<ostrim::CInterruptibleIoDev>(fd);
    } catch (...) {
        ::close(fd);  // not taken over by a device that failed to build
        throw;
    }
    // One deadline for the whole handshake, however many pieces it comes in.
    device->AddEvent(std::make_shared<ostrim::io::event::CTimeoutEvent>(timeout_));
    std::uint64_t count = 0;
    while (count < size) {
        std::uint64_t got = 0;
        try {
            got = device->ReadSome(bytes + count, size - count);
        } catch (const ostrim::io::event::CTimeoutException&) {
            break;
        }
        if (got == 0) break;
        count += got;
    }
    return count;
}

std::uint64_t CApiClientInvoker::ReadRootHandler() {
    try {
        unsigned char bytes[8];
        const std::uint64_t count = ReadHandshake(bytes, sizeof bytes);
        if (count == sizeof bytes) {
            std::uint64_t handle = 0;
            std::memcpy(&handle, bytes, sizeof handle);
            return handle;
        }
        logger_->Info(std::to_string(count) + " bytes received from stdout, but " +
                      std::to_string(sizeof bytes) + " was expected.");
        if (process_.IsAlive()) {
            logger_->Info("Process is still running - trying to terminate.");
            process_.Terminate();
        }
        process_.GetExitCode().GenerateException();
    } catch (const std::exception& e) {
        logger_->Error("Reading a root handler leaded to an exception.", e);
        // The same type and text as ever; the child's ending rides along.
        std::throw_with_nested(std::runtime_error("Failed to read root handler"));
    }
    throw std::runtime_error("Failed to read root handler");
}
