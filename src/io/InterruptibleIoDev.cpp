#include "ostrim/InterruptibleIoDev.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "io/SystemError.h"

namespace ostrim {

namespace {

// Bounds how late a set event or a passed deadline is noticed.
constexpr int kSliceMilliseconds = 5000;

}  // namespace

CInterruptibleIoDev::CInterruptibleIoDev(int fd) : fd_(fd) {
    int flags = fcntl(fd_, F_GETFL);
    if (flags == -1) flags = 0;
    if (fcntl(fd_, F_SETFL, flags | O_NONBLOCK) == -1)
        sys::ThrowErrno("Failed to set blocking options for socket");
}

CInterruptibleIoDev::~CInterruptibleIoDev() { ::close(fd_); }

void CInterruptibleIoDev::AddEvent(std::shared_ptr<io::event::IEvent> event) {
    events_.push_back(std::move(event));
}

void CInterruptibleIoDev::WaitForRead() { Wait(POLLIN); }

void CInterruptibleIoDev::WaitForWrite() { Wait(POLLOUT); }

void CInterruptibleIoDev::WaitForAny() { Wait(POLLIN | POLLOUT); }

void CInterruptibleIoDev::Wait(short events) {
    pollfd record{};
    record.fd = fd_;
    record.events = static_cast<short>(events | POLLERR | POLLHUP);
    for (;;) {
        CheckEvents();
        record.revents = 0;
        const int ready = ::poll(&record, 1, kSliceMilliseconds);
        if (ready == 0) continue;
        if (ready < 0) sys::ThrowErrno("Failed to call poll");
        if (record.revents & POLLERR) HandleError(fd_);
        return;
    }
}

void CInterruptibleIoDev::CheckEvents() const {
    for (const auto& event : events_) event->Check();
}

void CInterruptibleIoDev::HandleError(int fd) {
    int pending = 0;
    socklen_t length = sizeof pending;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0)
        sys::Throw(pending, "Failed to polling socket");
    if (errno == ENOTSOCK) throw std::runtime_error("Failed to call poll for pipe descriptor.");
    sys::ThrowErrno("Failed to call getsockopt");
}

std::uint64_t CInterruptibleIoDev::Read(unsigned char* buffer, std::uint64_t size) {
    std::uint64_t total = 0;
    while (total < size) {
        WaitForRead();
        const ssize_t count = ::read(fd_, buffer + total, size - total);
        if (count == -1) sys::ThrowErrno("Failed to read data");
        if (count == 0) break;
        total += static_cast<std::uint64_t>(count);
    }
    return total;
}

std::uint64_t CInterruptibleIoDev::Write(const unsigned char* data, std::uint64_t size) {
    std::uint64_t total = 0;
    while (total < size) {
        WaitForWrite();
        const ssize_t count = ::write(fd_, data + total, size - total);
        if (count == -1) sys::ThrowErrno("Failed to write data");
        total += static_cast<std::uint64_t>(count);
    }
    return total;
}

}  // namespace ostrim
