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
#include <system_error>
#include <thread>
#include <vector>

#include "ostrim/ApiException.h"
#include "ostrim/ServerPool.h"
#include "pool/ExitWatch.h"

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

// A failure's reason for the log and the statistics: its whole chain, with a
// word on the process limit when that is what ran out somewhere in it (each
// server takes a process and threads of this user).
inline bool OutOfProcesses(const std::exception& e) {
    const auto* system = dynamic_cast<const std::system_error*>(&e);
    if (system && system->code() == std::errc::resource_unavailable_try_again) return true;
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        return OutOfProcesses(inner);
    } catch (...) {
    }
    return false;
}

inline std::string Describe(const std::exception& e) {
    std::string text = DescribeException(e);
    if (OutOfProcesses(e))
        text +=
            " (the limit of processes and threads of this user, RLIMIT_NPROC, may be "
            "reached)";
    return text;
}

inline std::string Describe(const CProcessExitCode& exit) {
    try {
        exit.GenerateException();
    } catch (const std::exception& e) {
        return DescribeException(e);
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

    std::size_t index = 0;  // in the core's slots_
    std::size_t endpoint = 0;
    std::string label;  // "<endpoint name>#<n>"
    std::string host;   // where its servers run; empty: here
    State state = State::Starting;
    std::shared_ptr<CApiClientInvoker> server;
    int pid = -1;  // the server's, while it has one
    std::uint64_t root = 0;
    std::string rootText;
    // Set while a call or a lease holds the server: hand it over to be
    // replaced, not back to the idle ones.
    bool replace = false;
    bool dead = false;       // its server is known to have ended
    bool ended = false;      // the exit watch saw the server end: look
    bool watched = false;    // the exit watch has its server
    bool cancelled = false;  // the pool's closing has cancelled its call
    std::string endReason;
    std::string lastReason;  // of its latest ending or failed start
    int missedDeadlines = 0;
    bool startFailed = false;  // the latest start attempt failed
    bool noThread = false;     // it could not get a thread, so never starts
    bool tried = false;        // a first start attempt has ended
    // Its latest start found no process or thread left: another may find
    // one once others end, so Create waits for it.
    bool outOfProcesses = false;
    std::uint64_t starts = 0;  // successful ones
    std::chrono::milliseconds backoff{0};
    std::thread::id leaseOwner;  // the thread that took its lease
    bool threadDone = false;     // its thread has gone; a lease ending stops it
    // When the server is to be retired ahead of its time limit.
    std::optional<std::chrono::steady_clock::time_point> retireAt;
    // Its replacement is up: a call coming back hands the server over.
    bool rotating = false;
    // Holds the core while its thread finishes, when the pool was closed
    // on that very thread (which cannot join itself).
    std::shared_ptr<Core> keepAlive;
    std::condition_variable wake;
    std::thread thread;  // until the pool's closing takes it to join
    std::thread::id threadId;
};

// Everything the pool shares with its slot threads and its leases.
class OSTRIM_POOL_INTERNAL CServerPool::Core : public std::enable_shared_from_this<Core> {
public:
    using Clock = pool::Clock;

    explicit Core(const Options& options);
    ~Core();

    void StartAll();
    // Waits for a first server; false when none answered.
    bool AwaitFirst();
    void LogStartFailures();
    // New calls and waits fail from now on; calls in flight get their
    // endpoint's grace period, then are cancelled; every slot thread stops
    // its server. Returns once they have, but on a slot thread, which
    // cannot wait for itself.
    void Close() noexcept;

    enum class Outcome {
        Answered,
        NotSent,  // its deadline had passed before the request could go out
        NotWritten,
        Failed,
        OwnTimeout,
        DeadlineMissed,
        Cancelled
    };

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
    static ServerState PublicState(const Slot& slot);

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
        std::thread::id thread;
    };
    struct EndpointState {
        Endpoint config;
        EndpointStats stats;
        std::vector<Slot*> idle;
    };

    void Run(Slot& slot) noexcept;
    // Starts the slot's server; with the lock held on return.
    void StartServer(Slot& slot, std::unique_lock<std::mutex>& lock);
    // Watches the server until it has to go: it ended, broke, or the pool
    // closes.
    void Watch(Slot& slot, std::unique_lock<std::mutex>& lock);
    // Waits for a call in flight to come back (within the grace period once
    // the pool closes), and for a lease to end unless the pool closes.
    void AwaitReturn(Slot& slot, std::unique_lock<std::mutex>& lock);
    void Retire(Slot& slot, std::unique_lock<std::mutex>& lock);
    bool RetireDue(const Slot& slot) const;
    // Replaces the server ahead of its time limit, its replacement first;
    // keeps the old one when the replacement cannot start.
    void Rotate(Slot& slot, std::unique_lock<std::mutex>& lock);
    // One server of the endpoint, without the lock; empty with `failure`
    // set when it could not be started.
    std::shared_ptr<CApiClientInvoker> StartOne(const Endpoint& config, std::string& failure,
                                                bool& outOfProcesses);
    // The server as the slot's, from a successful start on, with its pid
    // and whether the exit watch has it.
    void TakeServer(Slot& slot, std::shared_ptr<CApiClientInvoker> server, int pid, bool watched);
    void WaitBackoff(Slot& slot, std::unique_lock<std::mutex>& lock);
    // From the exit watch's thread.
    void NoteEnded(std::size_t index);
    void MarkDead(Slot& slot, const std::string& reason);
    void SetStartFailed(Slot& slot, bool failed);
    // Hands a server to the first waiter, or to the idle ones.
    void Offer(Slot& slot);
    Slot* PickIdle();
    bool NoneAvailable() const;
    // Every slot that could serve a call is leased by `thread`.
    bool HeldByCaller(std::thread::id thread) const;
    void WakeWaiters();
    void Remove(Waiter& waiter);
    std::chrono::milliseconds Jittered(std::chrono::milliseconds wait);
    void Grow(Slot& slot);
    bool OnSlotThread() const;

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
    std::size_t failing_ = 0;  // slots whose latest start failed
    // Every slot thread has been made (or could not be): the starts wait
    // for it, so that under a process limit the threads come first and
    // whatever is left goes to servers.
    bool threadsMade_ = false;
    bool closing_ = false;
    Clock::time_point closeStart_;
    std::condition_variable closed_;  // the thread that closes has joined the others
    bool joined_ = false;
    std::mt19937 random_;
    // Empty where the system cannot tell a child's end by an event: the slot
    // threads then look every watchInterval. Declared last, so that its
    // thread has stopped before anything it reports to goes.
    std::unique_ptr<pool::CExitWatch> watch_;
};

}  // namespace ostrim

#endif
