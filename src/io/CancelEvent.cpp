#include "ostrim/CancelEvent.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "io/SystemError.h"

#if __has_include(<sys/eventfd.h>)
#include <sys/eventfd.h>
#define OSTRIM_HAS_EVENTFD 1
#endif

namespace ostrim {
namespace io {
namespace event {

CCancelException::~CCancelException() = default;

CCancelEvent::CCancelEvent(WakeUp kind) {
#ifdef OSTRIM_HAS_EVENTFD
    if (kind == WakeUp::Auto) {
        readFd_ = writeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (readFd_ != -1) return;
        // Kernels without eventfd say ENOSYS (or EINVAL for the flags);
        // anything else is a real shortage the pipe would meet as well.
        if (errno != ENOSYS && errno != EINVAL) sys::ThrowErrno("Failed to create eventfd");
    }
#else
    (void)kind;
#endif
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == -1) sys::ThrowErrno("Failed to create pipe");
    readFd_ = ends[0];
    writeFd_ = ends[1];
}

CCancelEvent::~CCancelEvent() {
    if (writeFd_ != readFd_) ::close(writeFd_);
    ::close(readFd_);
}

void CCancelEvent::Set() noexcept {
    // Only an atomic and one write, so that a signal handler may call it;
    // errno is kept for the code the handler interrupted.
    if (set_.exchange(true)) return;
    const int saved = errno;
    Wake();
    errno = saved;
}

void CCancelEvent::Clear() noexcept {
    if (!set_.exchange(false)) return;
    Drain();
    // A Set that came in between may have had its wake-up drained.
    if (set_.load()) Wake();
}

void CCancelEvent::Settle() noexcept {
    if (set_.load()) return;
    Drain();
    if (set_.load()) Wake();
}

void CCancelEvent::Wake() noexcept {
    const std::uint64_t one = 1;  // an eventfd takes exactly 8 bytes
    const std::size_t size = writeFd_ == readFd_ ? sizeof one : 1;
    // A full pipe already wakes every poll: losing the byte loses nothing.
    while (::write(writeFd_, &one, size) == -1 && errno == EINTR) {
    }
}

void CCancelEvent::Drain() noexcept {
    unsigned char sink[64];
    for (;;) {
        const ssize_t count = ::read(readFd_, sink, sizeof sink);
        if (count > 0 || (count == -1 && errno == EINTR)) continue;
        break;
    }
}

bool CCancelEvent::IsSet() const { return set_.load(); }

void CCancelEvent::Check() const {
    if (IsSet()) throw CCancelException("Call cancelled.");
}

int CCancelEvent::GetWakeFd() const { return readFd_; }

}  // namespace event
}  // namespace io
}  // namespace ostrim
