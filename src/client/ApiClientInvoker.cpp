#include "ostrim/ApiClientInvoker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "io/SystemError.h"
#include "ostrim/InterruptibleIoDev.h"
#include "ostrim/ProcessExitCode.h"
#include "ostrim/TimedIoStream.h"
#include "ostrim/TimeoutEvent.h"
#include "ostrim/TimeoutException.h"

std::shared_ptr<CApiClientInvoker> CApiClientInvoker::CreateByProcess(
    const std::string& path, const std::vector<std::string>& args,
    const ostrim::GeneratorPtr& generator, std::chrono::seconds timeout,
    const ostrim::LoggerPtr& logger) {
    CProcess process(path, args, std::map<std::string, std::string>(), logger);
    return std::make_shared<CApiClientInvoker>(std::move(process), generator, timeout, logger);
}

CApiClientInvoker::CApiClientInvoker(CProcess&& process, const ostrim::GeneratorPtr& generator,
                                     std::chrono::seconds timeout, const ostrim::LoggerPtr& logger)
    : StreamedXmlInvokerImpl(nullptr, generator),
      process_(std::move(process)),
      logger_(logger ? logger : std::make_shared<ostrim::CApiEmptyLogger>()),
      timeout_(timeout) {
    rootHandle_ = ReadRootHandler();
    SetStream(
        std::make_shared<ostrim::io::CTimedIoStream>(std::move(*process_.GetIoDev()), timeout_));
}

CApiClientInvoker::~CApiClientInvoker() {
    try {
        WriteStopMessage();
    } catch (const std::exception& e) {
        logger_->Error("Destroying CApiClientInvoker occurred with errors.", e);
    }
    // The members then go in reverse order: the logger, the process (killed
    // if still running, and reaped), and in the base the generator and the
    // stream, which closes the pipe ends.
}

std::uint64_t CApiClientInvoker::GetRootHandle() const { return rootHandle_; }

bool CApiClientInvoker::WaitForRootHandle() {
    if (timeout_.count() == 0) return true;
    // The device closes the descriptor it is given, and the process's pipe
    // keeps owning the original, so it waits on a duplicate. The two share
    // one open file, which becomes non-blocking: harmless, since the read
    // follows readiness and the timed stream switches it anyway.
    const int fd = ::fcntl(process_.GetIoDev()->GetReadFd(), F_DUPFD_CLOEXEC, 0);
    if (fd == -1) ostrim::sys::ThrowErrno("Failed to duplicate descriptor");
    std::unique_ptr<ostrim::CInterruptibleIoDev> device;
    try {
        device = std::make_unique<ostrim::CInterruptibleIoDev>(fd);
    } catch (...) {
        ::close(fd);  // not taken over by a device that failed to build
        throw;
    }
    device->AddEvent(std::make_shared<ostrim::io::event::CTimeoutEvent>(timeout_));
    try {
        device->WaitForRead();
    } catch (const ostrim::io::event::CTimeoutException&) {
        return false;
    }
    return true;
}

std::uint64_t CApiClientInvoker::ReadRootHandler() {
    try {
        unsigned char bytes[8];
        std::uint64_t count = 0;
        if (WaitForRootHandle()) count = process_.GetIoDev()->Read(bytes, sizeof bytes);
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
    }
    throw std::runtime_error("Failed to read root handler");
}
