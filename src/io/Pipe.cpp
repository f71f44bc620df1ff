#include "ostrim/Pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "io/PipeFds.h"
#include "io/SystemError.h"

namespace {

void Attach(int fd, int target, const char* message) {
    if (dup2(fd, target) == -1) ostrim::sys::ThrowErrno(message);
}

// Moves `fd` to the lowest free descriptor above 2, keeping close-on-exec;
// returns the new descriptor, or -1 with errno set (and `fd` still open).
int MoveAboveStdio(int fd) {
    if (fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved == -1) return -1;
    ::close(fd);
    return moved;
}

}  // namespace

namespace ostrim {
namespace io {

void CreatePipeFds(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) == -1) ostrim::sys::ThrowErrno("Failed to create pipe");
    for (int i = 0; i < 2; ++i) {
        const int moved = MoveAboveStdio(fds[i]);
        if (moved == -1) {
            const int error = errno;
            ::close(fds[0]);
            ::close(fds[1]);
            ostrim::sys::Throw(error, "Failed to create pipe");
        }
        fds[i] = moved;
    }
}

}  // namespace io
}  // namespace ostrim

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
    ostrim::io::CreatePipeFds(fds);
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

// A signal handler in the program (a profiler's timer, a SIGCHLD handler)
// interrupts a blocking call; that is no failure of the pipe, so the call is
// made again.
std::uint64_t CPipe::Read(unsigned char* buffer, std::uint64_t size) {
    ssize_t count;
    do {
        count = ::read(readFd_, buffer, size);
    } while (count == -1 && errno == EINTR);
    if (count == -1) ostrim::sys::ThrowErrno("Failed to read data");
    return static_cast<std::uint64_t>(count);
}

std::uint64_t CPipe::Write(const unsigned char* data, std::uint64_t size) {
    ssize_t count;
    do {
        count = ::write(writeFd_, data, size);
    } while (count == -1 && errno == EINTR);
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
