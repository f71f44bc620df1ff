// The pool's insides, shared by the files that each do one of its jobs:
// the slots' life cycle (SlotLifecycle.cpp), the waiting and routing of calls
// (CallRouting.cpp), leases (PoolLease.cpp), statistics (PoolStats.cpp), and
// the opening and closing of the whole (PoolCore.cpp).
#ifndef OSTRIM_SRC_POOL_POOLCORE_H
#define OSTRIM_SRC_POOL_POOLCORE_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ostrim/ApiException.h"
#include "ostrim/ServerPool.h"

namespace ostrim {
namespace pool {

using Clock = std::chrono::steady_clock;

// A reason is kept for the statistics and goes into log lines: the head of a
// long one says what happened, its end the server's last words.
constexpr std::size_t kReasonHead = 256;
constexpr std::size_t kReasonTail = 3840;

inline std::string Shorten(std::string text) {
    if (text.size() <= kReasonHead + kReasonTail + 5) return text;
    return text.substr(0, kReasonHead) + " ... " + text.substr(text.size() - kReasonTail);
}

// The text of an exception and of the ones nested in it.
inline std::string Describe(const std::exception& e) { return DescribeException(e); }

inline std::string Describe(const CProcessExitCode& exit) {
    try {
        exit.GenerateException();
    } catch (const std::exception& e) {
        return e.what();
    }
}

inline void RefuseNegative(std::chrono::milliseconds value, const char* what) {
    if (value.count() < 0) throw std::invalid_argument(std::string("Negative ") + what);
}

}  // namespace pool

// The pool's insides stay out of the library's interface, although nested
// in an exported class.
#define OSTRIM_POOL_INTERNAL __attribute__((visibility("hidden")))

// The state of one server slot, guarded by the core's lock.
struct OSTRIM_POOL_INTERNAL CServerPool::Slot {
    enum class State { Starting, Idle, Busy, Leased, Released, Backoff, Stopped };

    std::size_t endpoint = 0;
    std::string label;  // "<endpoint name>#<n>"
    State state = State::Starting;
    std::shared_ptr<CApiClientInvoker> server;
    std::uint64_t root = 0;
    std::string rootText;
    // Set while a call or a lease holds the server: hand it over to be
    // replaced, not back to the idle ones.
    bool replace = false;
    std::string endReason;
    int missedDeadlines = 0;
    bool startFailed = false;  // the latest start attempt failed
    bool tried = false;        // a first start attempt has ended
    std::uint64_t starts = 0;  // successful ones
    std::chrono::milliseconds backoff{0};
    bool threadDone = false;  // its thread has gone; a lease ending stops it
    // When the server is to be retired ahead of its time limit.
    std::optional<std::chrono::steady_clock::time_point> retireAt;
    // Its replacement is up: a call coming back hands the server over.
    bool rotating = false;
    std::condition_variable wake;
    std::thread thread;
};

// Everything the pool shares with its slot threads and its leases.
class OSTRIM_POOL_INTERNAL CServerPool::Core {
public:
    using Clock = pool::Clock;

    explicit Core(const Options& options);
    ~Core();

    void StartAll();
    // Waits for a first server; false when none answered.
    bool AwaitFirst();
    void LogStartFailures();
    void Close() noexcept;

    enum class Outcome { Answered, NotWritten, Failed, OwnTimeout, DeadlineMissed, Cancelled };

    // Takes a server for a call or a lease, in arrival order.
    Slot& Take(std::optional<Clock::time_point> deadline, bool lease);
    // Gives back a server a call held.
    void Release(Slot& slot, Outcome outcome, const std::string& reason);
    void EndLease(Slot& slot, bool suspect) noexcept;
    void Count(Slot& slot, bool failed);
    void CountLocked(Slot& slot, bool failed);

    DataPtr Call(const DataPtr& request, std::optional<Clock::time_point> deadline);
    std::vector<EndpointStats> Stats() const;
    std::size_t Waiting() const;

    std::uint64_t handle = 0;
    std::string handleText;
    GeneratorPtr generator;
    LoggerPtr logger;
    std::chrono::milliseconds waitLimit;

private:
    struct Waiter {
        std::condition_variable ready;
        Slot* slot = nullptr;
        bool lease = false;
    };
    struct EndpointState {
        Endpoint config;
        EndpointStats stats;
        std::vector<Slot*> idle;
    };

    void Run(Slot& slot) noexcept;
    // One server of the endpoint, without the lock; empty with `failure`
    // set when it could not be started.
    std::shared_ptr<CApiClientInvoker> StartOne(const Endpoint& config, std::string& failure);
    // Starts the slot's server; with the lock held on return.
    void StartServer(Slot& slot, std::unique_lock<std::mutex>& lock);
    // Watches the idle server until it has to go.
    void Watch(Slot& slot, std::unique_lock<std::mutex>& lock);
    void Retire(Slot& slot, std::unique_lock<std::mutex>& lock);
    // Replaces the server ahead of its time limit, its replacement first;
    // keeps the old one when the replacement cannot start.
    void Rotate(Slot& slot, std::unique_lock<std::mutex>& lock);
    // The server as the slot's, from a successful start on.
    void TakeServer(Slot& slot, std::shared_ptr<CApiClientInvoker> server);
    void WaitBackoff(Slot& slot, std::unique_lock<std::mutex>& lock);
    // Hands a server to the first waiter, or to the idle ones.
    void Offer(Slot& slot);
    Slot* PickIdle();
    bool NoneAvailable() const;
    void WakeWaiters();
    void Remove(Waiter& waiter);
    std::chrono::milliseconds Jittered(std::chrono::milliseconds wait);
    void Grow(Slot& slot);

    // The pool's own times (the endpoints live in endpoints_).
    struct Times {
        std::chrono::milliseconds restartBackoff, maxRestartBackoff, startTimeout, watchInterval;
    } options_;
    mutable std::mutex lock_;
    std::condition_variable started_;
    std::vector<EndpointState> endpoints_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::deque<Waiter*> waiters_;
    std::size_t nextEndpoint_ = 0;
    std::size_t failing_ = 0;  // slots waiting out a failed start
    bool closing_ = false;
    std::mt19937 random_;
};

}  // namespace ostrim

#endif
