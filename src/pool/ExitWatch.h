// Learns of the end of many child processes from one thread that sleeps
// until one ends: each child is watched through a process descriptor
// (Linux), so that an idle pool costs no wake-ups. Where the system has no
// process descriptors, Watch says so and the caller looks for itself.
// Watch and Forget may run on any threads; `ended` runs on the watch's own
// thread, with no lock of the watch held, and must not destroy the watch.
#ifndef OSTRIM_SRC_POOL_EXITWATCH_H
#define OSTRIM_SRC_POOL_EXITWATCH_H

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace ostrim {
namespace pool {

class CExitWatch {
public:
    using Ended = std::function<void(std::size_t key)>;

    // Starts the thread; throws std::system_error when it cannot watch at
    // all (no descriptors left, no thread).
    explicit CExitWatch(Ended ended);
    // Stops and joins the thread, closes every descriptor.
    ~CExitWatch();
    CExitWatch(const CExitWatch&) = delete;
    CExitWatch& operator=(const CExitWatch&) = delete;

    // Watches `pid`, which must be an unreaped child, under `key` (one
    // process per key: a new one replaces the last). `ended(key)` follows
    // once it has ended, and the key is then forgotten. False when it
    // cannot be watched here.
    bool Watch(std::size_t key, int pid);
    void Forget(std::size_t key) noexcept;

private:
    void Run() noexcept;

    Ended ended_;
    int poll_ = -1;  // epoll
    int wake_ = -1;  // eventfd that ends Run
    std::mutex lock_;
    std::map<std::size_t, int> watched_;  // key -> process descriptor
    std::thread thread_;
};

}  // namespace pool
}  // namespace ostrim

#endif
