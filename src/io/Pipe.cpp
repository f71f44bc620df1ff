#include "ostrim/Pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "io/SystemError.h"

namespace {

void Attach(int fd, int target, const char* message) {
    if (dup2(fd, target) == -1) ostrim::sys::ThrowErrno(message);
}

}  // namespace

CPipe::CPipe(int readFd, int writeFd, const ostrim::LoggerPtr& logger)
    : readFd_(readFd),
      writeFd_(writeFd),
      logger_(logger ? logger : std::make_shared<ostrim::CApiEmptyLogger>()) {
    logger_->Info("New pipe fds: in(" + std::to_string(readFd_) + "); out(" +
                  std::to_string(writeFd_) + ")");
}

CPipe::CPipe(const ostrim::LoggerPtr& logger) : CPipe(-1, -1, logger) {}

CPipe CPipe::Create(const ostrim::LoggerPtr& logger) {
    // An empty logger would be dereferenced here; the line then goes nowhere
    // and the constructor substitutes its CApiEmptyLogger as usual.
    if (logger) logger->Info("Creating new pipe");
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == -1) ostrim::sys::ThrowErrno("Failed to create pipe");
    return CPipe(fds[0], fds[1], logger);
}

CPipe::CPipe(CPipe&& other) noexcept
    : readFd_(std::exchange(other.readFd_, -1)),
      writeFd_(std::exchange(other.writeFd_, -1)),
      logger_(other.logger_) {}

CPipe& CPipe::operator=(CPipe&& other) noexcept {
    std::swap(readFd_, other.readFd_);
    std::swap(writeFd_, other.writeFd_);
    return *this;
}

CPipe::~CPipe() {
    try {
        CloseReadEnd();
    } catch (const std::exception& e) {
        logger_->Error("CPipe destructor has failed.", e);
    }
    try {
        CloseWriteEnd();
    } catch (const std::exception& e) {
        logger_->Error("CPipe destructor has failed.", e);
    }
}

std::uint64_t CPipe::Read(unsigned char* buffer, std::uint64_t size) {
    const ssize_t count = ::read(readFd_, buffer, size);
    if (count == -1) ostrim::sys::ThrowErrno("Failed to read data");
    return static_cast<std::uint64_t>(count);
}

std::uint64_t CPipe::Write(const unsigned char* data, std::uint64_t size) {
    const ssize_t count = ::write(writeFd_, data, size);
    if (count == -1) ostrim::sys::ThrowErrno("Failed to write data");
    return static_cast<std::uint64_t>(count);
}

int CPipe::GetReadFd() const { return readFd_; }

int CPipe::GetWriteFd() const { return writeFd_; }

void CPipe::AttachToStdin() { Attach(readFd_, STDIN_FILENO, "Failed to attach to stdin"); }

void CPipe::AttachToStdout() { Attach(writeFd_, STDOUT_FILENO, "Failed to attach to stdout"); }

void CPipe::AttachToStderr() { Attach(writeFd_, STDERR_FILENO, "Failed to attach to stderr"); }

void CPipe::CloseReadEnd() {
    if (readFd_ == -1) return;
    if (::close(readFd_) == -1) {
        const int error = errno;  // read before the message allocates
        ostrim::sys::Throw(error, "Close fdIn(" + std::to_string(readFd_) + ") has failed.");
    }
    readFd_ = -1;
}

void CPipe::CloseWriteEnd() {
    if (writeFd_ == -1) return;
    if (::close(writeFd_) == -1) {
        const int error = errno;
        ostrim::sys::Throw(error, "Close fdOut(" + std::to_string(writeFd_) + ") has failed.");
    }
    writeFd_ = -1;
}

void CPipe::Close() {
    CloseReadEnd();
    CloseWriteEnd();
}

void CPipe::Detach() {
    readFd_ = -1;
    writeFd_ = -1;
}
