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

using Clock = std::chrono::steady_clock;

// Bounds how late a set event (other than the cancel event, which wakes the
// poll itself) is noticed.
constexpr int kSliceMilliseconds = 5000;

// One poll of at most `timeout` milliseconds; true when a descriptor became
// ready.
bool PollSlice(pollfd* records, nfds_t count, int timeout) {
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout);
    for (;;) {
        for (nfds_t i = 0; i < count; ++i) records[i].revents = 0;
        const int ready = ::poll(records, count, timeout);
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

void CInterruptibleIoDev::SetCancelEvent(std::shared_ptr<io::event::CCancelEvent> event) {
    cancel_ = std::move(event);
}

void CInterruptibleIoDev::SetCancelTokens(
    const std::vector<std::shared_ptr<CCancelToken>>* tokens) {
    tokens_ = tokens && !tokens->empty() ? tokens : nullptr;
}

void CInterruptibleIoDev::SetDeadline(std::optional<Clock::time_point> deadline) {
    deadline_ = deadline;
}

void CInterruptibleIoDev::WaitForRead() { Wait(POLLIN); }

void CInterruptibleIoDev::WaitForWrite() { Wait(POLLOUT); }

void CInterruptibleIoDev::WaitForAny() { Wait(POLLIN | POLLOUT); }

void CInterruptibleIoDev::Wait(short events) {
    CheckEvents();
    WaitAfterCheck(events);
}

int CInterruptibleIoDev::SliceMilliseconds() const {
    if (!deadline_) return kSliceMilliseconds;
    // Rounded up, so that a poll that runs out has reached the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
    if (left.count() <= 0) return 0;
    return left.count() < kSliceMilliseconds ? static_cast<int>(left.count()) : kSliceMilliseconds;
}

void CInterruptibleIoDev::WaitAfterCheck(short events) {
    // The device's own descriptor, the cancel event's, then the tokens'.
    pollfd fixed[2]{};
    std::vector<pollfd> grown;
    pollfd* records = fixed;
    nfds_t count = 1;
    if (tokens_) {
        grown.resize(2 + tokens_->size());
        records = grown.data();
    }
    records[0].fd = fd_;
    records[0].events = static_cast<short>(events | POLLERR | POLLHUP);
    if (cancel_) {
        records[count].fd = cancel_->GetWakeFd();
        records[count].events = POLLIN;
        ++count;
    }
    if (tokens_) {
        for (const auto& token : *tokens_) {
            records[count].fd = token->GetWakeFd();
            records[count].events = POLLIN;
            ++count;
        }
    }
    for (;;) {
        const bool ready = PollSlice(records, count, SliceMilliseconds());
        if (ready && records[0].revents != 0) break;
        // A token's descriptor is readable only once it is cancelled, so
        // waking on it ends here; the cancel event's may be left readable
        // by a Set that overlapped a Clear, which Settle undoes.
        CheckEvents();
        if (ready && cancel_ && records[1].revents != 0) cancel_->Settle();
    }
    if (records[0].revents & POLLERR) HandleError(fd_);
}

void CInterruptibleIoDev::CheckEvents() const {
    for (const auto& event : events_) event->Check();
    if (cancel_) cancel_->Check();
    if (tokens_)
        for (const auto& token : *tokens_) token->Check();
    if (deadline_ && Clock::now() >= *deadline_)
        throw io::event::CTimeoutException("Timeout exceeded.");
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
        const std::uint64_t count = ReadSome(buffer + total, size - total);
        if (count == 0) break;
        total += count;
    }
    return total;
}

std::uint64_t CInterruptibleIoDev::Write(const unsigned char* data, std::uint64_t size) {
    std::uint64_t total = 0;
    while (total < size) total += WriteSome(data + total, size - total);
    return total;
}

std::uint64_t CInterruptibleIoDev::ReadSome(unsigned char* buffer, std::uint64_t size) {
    // The events are asked once, then the read comes first and poll only
    // when it would block: a message that is already there costs one system
    // call. Readiness found by poll is used at once, without asking the
    // events again.
    if (size == 0) return 0;
    CheckEvents();
    for (;;) {
        const ssize_t count = ::read(fd_, buffer, size);
        if (count >= 0) return static_cast<std::uint64_t>(count);
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            WaitAfterCheck(POLLIN);
        } else if (errno != EINTR) {
            sys::ThrowErrno("Failed to read data");
        }
    }
}

std::uint64_t CInterruptibleIoDev::WriteSome(const unsigned char* data, std::uint64_t size) {
    // Writes still ask poll first: it reports a reader that has gone
    // (POLLERR) where a write would raise SIGPIPE in a host that does not
    // ignore it.
    if (size == 0) return 0;
    WaitForWrite();
    for (;;) {
        const ssize_t count = ::write(fd_, data, size);
        if (count > 0) return static_cast<std::uint64_t>(count);
        if (count == 0) {
            WaitForWrite();
        } else if (errno == EINTR) {
            // the descriptor was writable; only the call was cut
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            WaitForWrite();  // another writer on the same pipe filled it
        } else {
            sys::ThrowErrno("Failed to write data");
        }
    }
}

}  // namespace ostrim
