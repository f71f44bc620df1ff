#include "ostrim/CancelEvent.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "io/Platform.h"
#include "io/SystemError.h"

#if OSTRIM_HAS_EVENTFD
#include <sys/eventfd.h>
#endif

namespace ostrim {
namespace io {
namespace event {

CCancelException::~CCancelException() = default;

CCancelEvent::CCancelEvent(WakeUp kind) {
#if OSTRIM_HAS_EVENTFD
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
    std::lock_guard<std::mutex> guard(lock_);
    if (set_.load()) return;
    // The flag comes first: whoever wakes on the descriptor finds it set.
    set_.store(true);
    const std::uint64_t one = 1;  // an eventfd takes exactly 8 bytes
    const std::size_t size = writeFd_ == readFd_ ? sizeof one : 1;
    while (::write(writeFd_, &one, size) == -1 && errno == EINTR) {
    }
}

void CCancelEvent::Clear() noexcept {
    std::lock_guard<std::mutex> guard(lock_);
    if (!set_.load()) return;
    // Drained before the flag drops, for the same reason as in Set.
    unsigned char sink[64];
    for (;;) {
        const ssize_t count = ::read(readFd_, sink, sizeof sink);
        if (count > 0 || (count == -1 && errno == EINTR)) continue;
        break;
    }
    set_.store(false);
}

bool CCancelEvent::IsSet() const { return set_.load(); }

void CCancelEvent::Check() const {
    if (IsSet()) throw CCancelException("Call cancelled.");
}

int CCancelEvent::GetWakeFd() const { return readFd_; }

}  // namespace event
}  // namespace io
}  // namespace ostrim
