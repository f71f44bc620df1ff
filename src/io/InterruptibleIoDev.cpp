#include "ostrim/InterruptibleIoDev.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "io/SystemError.h"

namespace ostrim {

namespace {

// Bounds how late a set event or a passed deadline is noticed.
constexpr int kSliceMilliseconds = 5000;

// One slice of poll; true when the descriptor became ready.
bool PollSlice(pollfd& record) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(kSliceMilliseconds);
    int timeout = kSliceMilliseconds;
    for (;;) {
        record.revents = 0;
        const int ready = ::poll(&record, 1, timeout);
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) sys::ThrowErrno("Failed to call poll");
        // A signal handler ran (timers, profilers): poll again for what is
        // left of this slice, so signals neither end the wait nor stretch it.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return false;
        timeout = static_cast<int>(left.count());
    }
}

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
    CheckEvents();
    WaitAfterCheck(events);
}

void CInterruptibleIoDev::WaitAfterCheck(short events) {
    pollfd record{};
    record.fd = fd_;
    record.events = static_cast<short>(events | POLLERR | POLLHUP);
    while (!PollSlice(record)) CheckEvents();
    if (record.revents & POLLERR) HandleError(fd_);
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
    // The events are asked once per attempt, then the read comes first and
    // poll only when it would block: a message that is already there costs
    // one system call. Readiness found by poll is used at once, without
    // asking the events again.
    std::uint64_t total = 0;
    bool ready = false;
    while (total < size) {
        if (!ready) CheckEvents();
        ready = false;
        const ssize_t count = ::read(fd_, buffer + total, size - total);
        if (count > 0) {
            total += static_cast<std::uint64_t>(count);
        } else if (count == 0) {
            break;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            WaitAfterCheck(POLLIN);
            ready = true;
        } else if (errno != EINTR) {
            sys::ThrowErrno("Failed to read data");
        }
    }
    return total;
}

std::uint64_t CInterruptibleIoDev::Write(const unsigned char* data, std::uint64_t size) {
    // Writes still ask poll first: it reports a reader that has gone
    // (POLLERR) where a write would raise SIGPIPE in a host that does not
    // ignore it.
    std::uint64_t total = 0;
    bool ready = false;
    while (total < size) {
        if (!ready) WaitForWrite();
        ready = false;
        const ssize_t count = ::write(fd_, data + total, size - total);
        if (count >= 0) {
            total += static_cast<std::uint64_t>(count);
        } else if (errno == EINTR) {
            ready = true;  // the descriptor was writable; only the call was cut
        } else {
            sys::ThrowErrno("Failed to write data");
        }
    }
    return total;
}

}  // namespace ostrim
