#include "pool/ExitWatch.h"

#include <utility>

#include "io/Platform.h"

#if OSTRIM_HAS_PIDFD
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace ostrim {
namespace pool {

namespace {

// The key of the wake-up descriptor; no slot has it.
constexpr std::uint64_t kWakeKey = ~std::uint64_t(0);

[[noreturn]] void ThrowErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

bool Readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, 0);
    } while (ready == -1 && errno == EINTR);
    return ready == 1;
}

}  // namespace

CExitWatch::CExitWatch(Ended ended) : ended_(std::move(ended)) {
    poll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (poll_ == -1) ThrowErrno("Failed to create an epoll descriptor");
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ == -1) {
        const int error = errno;
        ::close(poll_);
        errno = error;
        ThrowErrno("Failed to create an eventfd");
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeKey;
    try {
        if (::epoll_ctl(poll_, EPOLL_CTL_ADD, wake_, &event) == -1)
            ThrowErrno("Failed to watch the wake-up descriptor");
        thread_ = std::thread([this] { Run(); });
    } catch (...) {
        ::close(wake_);
        ::close(poll_);
        throw;
    }
}

CExitWatch::~CExitWatch() {
    const std::uint64_t one = 1;
    while (::write(wake_, &one, sizeof one) == -1 && errno == EINTR) {
    }
    thread_.join();
    for (const auto& [key, fd] : watched_) ::close(fd);
    ::close(wake_);
    ::close(poll_);
}

bool CExitWatch::Watch(std::size_t key, int pid) {
    if (pid <= 0) return false;
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = key;
    std::lock_guard<std::mutex> guard(lock_);
    auto found = watched_.find(key);
    if (found != watched_.end()) {
        ::close(found->second);  // leaves the epoll set with it
        watched_.erase(found);
    }
    if (::epoll_ctl(poll_, EPOLL_CTL_ADD, static_cast<int>(fd), &event) == -1) {
        ::close(static_cast<int>(fd));
        return false;
    }
    watched_[key] = static_cast<int>(fd);
    return true;
}

void CExitWatch::Forget(std::size_t key) noexcept {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = watched_.find(key);
    if (found == watched_.end()) return;
    ::close(found->second);
    watched_.erase(found);
}

void CExitWatch::Run() noexcept {
    epoll_event events[64];
    for (;;) {
        const int count = ::epoll_wait(poll_, events, 64, -1);
        if (count == -1) {
            if (errno == EINTR) continue;
            return;  // cannot happen with a valid set; the callers' own looks remain
        }
        for (int i = 0; i < count; ++i) {
            const std::uint64_t key = events[i].data.u64;
            if (key == kWakeKey) return;
            bool ended = false;
            {
                std::lock_guard<std::mutex> guard(lock_);
                auto found = watched_.find(static_cast<std::size_t>(key));
                // An event of a descriptor closed meanwhile may still come,
                // under a key that now watches another process: only a
                // readable descriptor says its process has ended.
                if (found != watched_.end() && Readable(found->second)) {
                    ::close(found->second);
                    watched_.erase(found);
                    ended = true;
                }
            }
            if (ended) ended_(static_cast<std::size_t>(key));
        }
    }
}

}  // namespace pool
}  // namespace ostrim

#else

namespace ostrim {
namespace pool {

// No process descriptors: nothing is watched here.
CExitWatch::CExitWatch(Ended ended) : ended_(std::move(ended)) {}
CExitWatch::~CExitWatch() = default;
bool CExitWatch::Watch(std::size_t, int) { return false; }
void CExitWatch::Forget(std::size_t) noexcept {}
void CExitWatch::Run() noexcept {}

}  // namespace pool
}  // namespace ostrim

#endif
