#include "ostrim/ServerPool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "io/Deadline.h"
#include "ostrim/ApiException.h"
#include "ostrim/CallScope.h"
#include "ostrim/CancelException.h"
#include "ostrim/IdempotentCall.h"
#include "ostrim/StreamLogger.h"
#include "ostrim/TimeoutException.h"
#include "ostrim/XmlData.h"

namespace ostrim {

namespace {

using Clock = std::chrono::steady_clock;

// The default generator: throws nothing, so that ThrowOnErrorEntries reports
// "Unknown API exception" for an exception object it cannot rebuild.
class SilentGenerator : public IApiExceptionGenerator {
public:
    void Generate(const DataPtr&) const override {}
};

// A reason is kept for the statistics and goes into log lines: the head of a
// long one says what happened, its end the server's last words.
constexpr std::size_t kReasonHead = 256;
constexpr std::size_t kReasonTail = 3840;

// How often a wait for a free server looks at the cancel tokens of its
// call scope.
constexpr std::chrono::milliseconds kTokenLook{5};

std::string Shorten(std::string text) {
    if (text.size() <= kReasonHead + kReasonTail + 5) return text;
    return text.substr(0, kReasonHead) + " ... " + text.substr(text.size() - kReasonTail);
}

// The text of an exception and of the ones nested in it.
std::string Describe(const std::exception& e) {
    std::string text = e.what();
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        text += ": " + Describe(inner);
    } catch (...) {
    }
    return text;
}

std::string Describe(const CProcessExitCode& exit) {
    try {
        exit.GenerateException();
    } catch (const std::exception& e) {
        return e.what();
    }
}

void RefuseNegative(std::chrono::milliseconds value, const char* what) {
    if (value.count() < 0) throw std::invalid_argument(std::string("Negative ") + what);
}

}  // namespace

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
    std::condition_variable wake;
    std::thread thread;
};

// Everything the pool shares with its slot threads and its leases.
class OSTRIM_POOL_INTERNAL CServerPool::Core {
public:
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
    // Starts the slot's server; with the lock held on return.
    void StartServer(Slot& slot, std::unique_lock<std::mutex>& lock);
    // Watches the idle server until it has to go.
    void Watch(Slot& slot, std::unique_lock<std::mutex>& lock);
    void Retire(Slot& slot, std::unique_lock<std::mutex>& lock);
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

CServerPool::Core::Core(const Options& options)
    : generator(options.generator ? options.generator : std::make_shared<SilentGenerator>()),
      logger(options.logger ? options.logger : std::make_shared<CApiEmptyLogger>()),
      waitLimit(options.waitLimit),
      options_{options.restartBackoff, options.maxRestartBackoff, options.startTimeout,
               options.watchInterval},
      random_(std::random_device()()) {
    handle = reinterpret_cast<std::uintptr_t>(this);
    handleText = std::to_string(handle);
    for (std::size_t e = 0; e < options.endpoints.size(); ++e) {
        EndpointState state;
        state.config = options.endpoints[e];
        if (state.config.name.empty()) state.config.name = state.config.path;
        if (!state.config.options.logger) state.config.options.logger = logger;
        state.stats.name = state.config.name;
        state.stats.servers = state.config.servers;
        endpoints_.push_back(std::move(state));
        for (std::size_t n = 0; n < options.endpoints[e].servers; ++n) {
            auto slot = std::make_unique<Slot>();
            slot->endpoint = e;
            slot->label = endpoints_[e].config.name + "#" + std::to_string(n + 1);
            slot->backoff = options.restartBackoff;
            slots_.push_back(std::move(slot));
        }
    }
}

CServerPool::Core::~Core() { Close(); }

void CServerPool::Core::StartAll() {
    for (auto& slot : slots_) {
        Slot* s = slot.get();
        s->thread = std::thread([this, s] { Run(*s); });
    }
}

bool CServerPool::Core::AwaitFirst() {
    std::unique_lock<std::mutex> lock(lock_);
    const auto until = options_.startTimeout.count() == 0
                           ? Clock::time_point::max()
                           : io::DeadlineAfter(options_.startTimeout);
    auto done = [&] {
        bool allTried = true;
        for (const auto& slot : slots_) {
            if (slot->starts > 0) return true;
            allTried = allTried && slot->tried;
        }
        return allTried;
    };
    if (until == Clock::time_point::max()) {
        started_.wait(lock, done);
    } else {
        started_.wait_until(lock, until, done);
    }
    for (const auto& slot : slots_) {
        if (slot->starts > 0) return true;
    }
    return false;
}

void CServerPool::Core::LogStartFailures() {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& endpoint : endpoints_) {
        const std::string reason = endpoint.stats.lastFailure.empty()
                                       ? std::string("no server answered in time")
                                       : endpoint.stats.lastFailure;
        logger->Error("Server pool: endpoint " + endpoint.config.name + " could not be started.",
                      std::runtime_error(reason));
    }
}

void CServerPool::Core::Close() noexcept {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (closing_) return;
        closing_ = true;
        for (auto& slot : slots_) slot->wake.notify_all();
        for (Waiter* waiter : waiters_) waiter->ready.notify_all();
    }
    // Each thread stops its own server, so that the grace periods run side
    // by side.
    for (auto& slot : slots_) {
        if (slot->thread.joinable()) slot->thread.join();
    }
}

void CServerPool::Core::Run(Slot& slot) noexcept {
    std::unique_lock<std::mutex> lock(lock_);
    while (!closing_) {
        StartServer(slot, lock);
        if (!slot.server) {
            WaitBackoff(slot, lock);
            continue;
        }
        Watch(slot, lock);
        // A call in flight comes back first; a lease is waited for unless
        // the pool is closing (the lease then stops its server itself).
        slot.wake.wait(lock, [&] {
            return slot.state != Slot::State::Busy &&
                   (slot.state != Slot::State::Leased || closing_);
        });
        if (slot.state == Slot::State::Leased) break;
        Retire(slot, lock);
        if (!closing_) WaitBackoff(slot, lock);
    }
    slot.threadDone = true;
}

void CServerPool::Core::StartServer(Slot& slot, std::unique_lock<std::mutex>& lock) {
    const Endpoint& config = endpoints_[slot.endpoint].config;
    slot.state = Slot::State::Starting;
    lock.unlock();
    std::shared_ptr<CApiClientInvoker> server;
    std::string failure;
    try {
        server =
            CApiClientInvoker::CreateByProcess(config.path, config.args, generator, config.options);
    } catch (const std::exception& e) {
        failure = Shorten(Describe(e));
    } catch (...) {
        failure = "unknown failure";
    }
    lock.lock();
    EndpointState& endpoint = endpoints_[slot.endpoint];
    slot.tried = true;
    started_.notify_all();
    if (!server) {
        ++endpoint.stats.failedStarts;
        endpoint.stats.lastFailure = "start failed: " + failure;
        slot.startFailed = true;
        ++failing_;
        slot.state = Slot::State::Backoff;
        lock.unlock();
        logger->Error("Server pool: " + slot.label + " failed to start.",
                      std::runtime_error(failure));
        lock.lock();
        WakeWaiters();  // those waiting may now have no server to wait for
        return;
    }
    if (closing_) {
        // Started too late to serve: stop it in this thread, like the others.
        lock.unlock();
        server.reset();
        lock.lock();
        slot.state = Slot::State::Stopped;
        return;
    }
    slot.server = std::move(server);
    slot.root = slot.server->GetRootHandle();
    slot.rootText = std::to_string(slot.root);
    slot.replace = false;
    slot.endReason.clear();
    slot.missedDeadlines = 0;
    if (slot.startFailed) {
        slot.startFailed = false;
        --failing_;
    }
    if (slot.starts++ > 0) {
        ++endpoint.stats.restarts;
        const std::string text = "Server pool: " + slot.label + " started again (restart " +
                                 std::to_string(endpoint.stats.restarts) +
                                 " of the endpoint) after: " + endpoint.stats.lastFailure;
        lock.unlock();
        logger->Info(text);
        lock.lock();
    }
    Offer(slot);
}

void CServerPool::Core::Watch(Slot& slot, std::unique_lock<std::mutex>& lock) {
    while (!closing_ && !slot.replace) {
        slot.wake.wait_for(lock, options_.watchInterval);
        if (closing_ || slot.replace || slot.state != Slot::State::Idle) continue;
        // Looked at without the lock; a call may take the server meanwhile
        // and will then find what this finds.
        const auto server = slot.server;
        lock.unlock();
        const auto exit = server->CheckServerExit();
        lock.lock();
        if (!exit) continue;
        slot.replace = true;
        slot.endReason = Describe(*exit);
        if (slot.state == Slot::State::Idle) {
            auto& idle = endpoints_[slot.endpoint].idle;
            idle.erase(std::remove(idle.begin(), idle.end(), &slot), idle.end());
            slot.state = Slot::State::Released;
        }
    }
}

void CServerPool::Core::Retire(Slot& slot, std::unique_lock<std::mutex>& lock) {
    if (slot.state == Slot::State::Idle) {
        auto& idle = endpoints_[slot.endpoint].idle;
        idle.erase(std::remove(idle.begin(), idle.end(), &slot), idle.end());
    }
    slot.state = Slot::State::Stopped;
    auto server = std::move(slot.server);
    const bool closing = closing_;
    std::string reason = slot.endReason;
    lock.unlock();
    if (!closing) {
        // How it ended, if it has; one still running is in no state to
        // serve (broken, hung), so it gets no grace period.
        if (const auto exit = server->CheckServerExit()) {
            reason = Describe(*exit);
        } else {
            server->SetStopGracePeriod(std::chrono::milliseconds(0));
            reason += reason.empty() ? "stopped by the pool" : "; stopped by the pool";
        }
        reason = Shorten(reason);
    }
    server.reset();  // stop message, grace period, kill, reap
    if (!closing)
        logger->Error("Server pool: " + slot.label + " ended.", std::runtime_error(reason));
    lock.lock();
    if (!closing) endpoints_[slot.endpoint].stats.lastFailure = reason;
}

void CServerPool::Core::WaitBackoff(Slot& slot, std::unique_lock<std::mutex>& lock) {
    slot.state = Slot::State::Backoff;
    const auto until = Clock::now() + Jittered(slot.backoff);
    Grow(slot);
    slot.wake.wait_until(lock, until, [&] { return closing_; });
    if (slot.startFailed && closing_) {
        slot.startFailed = false;
        --failing_;
    }
}

std::chrono::milliseconds CServerPool::Core::Jittered(std::chrono::milliseconds wait) {
    std::uniform_real_distribution<double> factor(0.8, 1.2);
    const auto jittered = std::chrono::milliseconds(
        static_cast<std::int64_t>(static_cast<double>(wait.count()) * factor(random_)));
    return std::min(jittered, options_.maxRestartBackoff);
}

void CServerPool::Core::Grow(Slot& slot) {
    const auto cap = options_.maxRestartBackoff;
    slot.backoff =
        slot.backoff > cap / 2 ? cap : std::max(slot.backoff * 2, std::chrono::milliseconds(1));
}

void CServerPool::Core::Offer(Slot& slot) {
    if (!closing_ && !waiters_.empty()) {
        Waiter* waiter = waiters_.front();
        waiters_.pop_front();
        waiter->slot = &slot;
        slot.state = waiter->lease ? Slot::State::Leased : Slot::State::Busy;
        waiter->ready.notify_one();
        return;
    }
    slot.state = Slot::State::Idle;
    endpoints_[slot.endpoint].idle.push_back(&slot);
}

CServerPool::Slot* CServerPool::Core::PickIdle() {
    const std::size_t count = endpoints_.size();
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t e = (nextEndpoint_ + k) % count;
        auto& idle = endpoints_[e].idle;
        if (idle.empty()) continue;
        Slot* slot = idle.back();
        idle.pop_back();
        nextEndpoint_ = (e + 1) % count;
        return slot;
    }
    return nullptr;
}

bool CServerPool::Core::NoneAvailable() const { return failing_ == slots_.size(); }

void CServerPool::Core::WakeWaiters() {
    for (Waiter* waiter : waiters_) waiter->ready.notify_one();
}

void CServerPool::Core::Remove(Waiter& waiter) {
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), &waiter), waiters_.end());
}

CServerPool::Slot& CServerPool::Core::Take(std::optional<Clock::time_point> deadline, bool lease) {
    // The thread's call scope narrows the deadline and may cancel the wait;
    // its tokens can be set from a signal handler, which wakes nobody, so
    // a wait with tokens looks at them every few milliseconds.
    const CCallScope* scope = CCallScope::Current();
    CCallScope::CheckCurrent();
    deadline = CCallScope::DeadlineFor(deadline);
    const bool watchTokens = scope && !scope->GetTokens().empty();
    // The end of the clock stands for never, in practice.
    const bool bounded = deadline && *deadline != Clock::time_point::max();
    const Clock::time_point until = bounded ? *deadline : Clock::time_point::max();
    std::unique_lock<std::mutex> lock(lock_);
    auto unavailable = [&] {
        std::string reasons;
        for (const auto& endpoint : endpoints_)
            reasons += "; " + endpoint.config.name + ": " + endpoint.stats.lastFailure;
        return std::runtime_error("No server of the pool is running" + reasons);
    };
    if (closing_) throw std::logic_error("The server pool is being destroyed");
    if (waiters_.empty()) {
        if (Slot* slot = PickIdle()) {
            slot->state = lease ? Slot::State::Leased : Slot::State::Busy;
            return *slot;
        }
    }
    if (NoneAvailable()) throw unavailable();
    Waiter waiter;
    waiter.lease = lease;
    waiters_.push_back(&waiter);
    while (!waiter.slot) {
        if (closing_) {
            Remove(waiter);
            throw std::logic_error("The server pool is being destroyed");
        }
        if (NoneAvailable()) {
            Remove(waiter);
            throw unavailable();
        }
        if (watchTokens && scope->IsCancelled()) {
            Remove(waiter);
            throw io::event::CCancelException("Call cancelled.");
        }
        const Clock::time_point next =
            watchTokens ? std::min(until, Clock::now() + kTokenLook) : until;
        if (!bounded && !watchTokens) {
            waiter.ready.wait(lock);
        } else if (waiter.ready.wait_until(lock, next) == std::cv_status::timeout && !waiter.slot &&
                   Clock::now() >= until) {
            Remove(waiter);
            throw io::event::CTimeoutException("Timeout exceeded.");
        }
    }
    return *waiter.slot;
}

void CServerPool::Core::Count(Slot& slot, bool failed) {
    auto& stats = endpoints_[slot.endpoint].stats;
    ++stats.calls;
    if (failed) ++stats.failedCalls;
}

void CServerPool::Core::CountLocked(Slot& slot, bool failed) {
    std::lock_guard<std::mutex> guard(lock_);
    Count(slot, failed);
}

void CServerPool::Core::Release(Slot& slot, Outcome outcome, const std::string& reason) {
    std::lock_guard<std::mutex> guard(lock_);
    switch (outcome) {
        case Outcome::Answered:
            Count(slot, false);
            slot.missedDeadlines = 0;
            slot.backoff = options_.restartBackoff;  // it serves: a later ending starts afresh
            break;
        case Outcome::NotWritten:
            slot.replace = true;
            if (slot.endReason.empty()) slot.endReason = reason;
            break;
        case Outcome::Failed:
            Count(slot, true);
            if (slot.server->IsBroken()) {
                slot.replace = true;
                if (slot.endReason.empty()) slot.endReason = reason;
            }
            break;
        case Outcome::OwnTimeout:
            Count(slot, true);
            slot.replace = true;
            if (slot.endReason.empty()) slot.endReason = "no answer within the server's limit";
            break;
        case Outcome::Cancelled:
            Count(slot, true);  // stopped by its caller, no fault of the server's
            break;
        case Outcome::DeadlineMissed:
            Count(slot, true);
            if (++slot.missedDeadlines >= 2 || slot.server->IsBroken()) {
                slot.replace = true;
                if (slot.endReason.empty())
                    slot.endReason = "no answer within two deadlines in a row";
            }
            break;
    }
    if (slot.replace || closing_) {
        slot.state = Slot::State::Released;
        slot.wake.notify_all();
    } else {
        Offer(slot);
    }
}

void CServerPool::Core::EndLease(Slot& slot, bool suspect) noexcept {
    std::shared_ptr<CApiClientInvoker> orphan;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (suspect && !slot.replace) {
            slot.replace = true;
            slot.endReason = "its lease found it broken, ended or unanswering";
        }
        if (slot.threadDone) {
            // The pool has gone: this lease stops the server.
            orphan = std::move(slot.server);
            slot.state = Slot::State::Stopped;
        } else if (slot.replace || closing_) {
            slot.state = Slot::State::Released;
            slot.wake.notify_all();
        } else {
            Offer(slot);
        }
    }
    orphan.reset();
}

std::vector<CServerPool::EndpointStats> CServerPool::Core::Stats() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<EndpointStats> stats;
    for (const auto& endpoint : endpoints_) stats.push_back(endpoint.stats);
    for (const auto& slot : slots_) {
        auto& entry = stats[slot->endpoint];
        switch (slot->state) {
            case Slot::State::Idle:
                ++entry.alive;
                break;
            case Slot::State::Busy:
            case Slot::State::Leased:
                ++entry.alive;
                ++entry.busy;
                break;
            default:
                break;
        }
    }
    return stats;
}

std::size_t CServerPool::Core::Waiting() const {
    std::lock_guard<std::mutex> guard(lock_);
    return waiters_.size();
}

DataPtr CServerPool::Core::Call(const DataPtr& request, std::optional<Clock::time_point> deadline) {
    if (!request) throw std::invalid_argument("No request");
    const std::string named = request->GetAttr("__handle");
    if (named != handleText)
        throw std::invalid_argument("Handle " + named +
                                    " is not the pool's root handle: objects live on one server "
                                    "and belong to a lease (CServerPool::Acquire)");
    // The caller's tree names the pool again whatever happens.
    struct Restore {
        const DataPtr& request;
        const std::string& text;
        ~Restore() {
            try {
                request->SetAttr("__handle", text);
            } catch (...) {
            }
        }
    } restore{request, handleText};
    const std::optional<Clock::time_point> waitUntil =
        deadline ? deadline
                 : (waitLimit.count() == 0
                        ? std::nullopt
                        : std::optional<Clock::time_point>(io::DeadlineAfter(waitLimit)));
    // A call marked idempotent may go to another server after its request
    // was written, once for each server that failed it: such a server is
    // replaced, never offered again.
    const bool idempotent = CIdempotentCall::IsMarked(request);
    auto timeLeft = [&] {
        const auto until = CCallScope::DeadlineFor(waitUntil);
        return !until || Clock::now() < *until;
    };
    for (;;) {
        Slot& slot = Take(waitUntil, false);
        const auto server = slot.server;
        try {
            request->SetAttr("__handle", slot.rootText);
            DataPtr answer;
            if (deadline) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
                answer = server->Invoke(request, std::max(left, std::chrono::milliseconds(0)));
            } else {
                answer = server->Invoke(request);
            }
            Release(slot, Outcome::Answered, std::string());
            return answer;
        } catch (const CRequestNotWritten&) {
            // Cannot have reached the server: another one takes it.
            std::string reason = "found broken before a request was written";
            try {
                throw;
            } catch (const std::exception& e) {
                reason += ": " + Shorten(e.what());
            } catch (...) {
            }
            Release(slot, Outcome::NotWritten, reason);
        } catch (const io::event::CCancelException&) {
            Release(slot, Outcome::Cancelled, std::string());
            throw;
        } catch (const io::event::CTimeoutException&) {
            // The caller's deadline, or the scope's, is no sign of a hung
            // server; the server's own limit is.
            const CCallScope* scope = CCallScope::Current();
            const bool callers = deadline || (scope && Clock::now() >= scope->GetDeadline());
            Release(slot, callers ? Outcome::DeadlineMissed : Outcome::OwnTimeout, std::string());
            if (idempotent && !callers && timeLeft()) continue;
            throw;
        } catch (const std::exception& e) {
            const bool serverFault = server->IsBroken();
            Release(slot, Outcome::Failed, Shorten(Describe(e)));
            if (idempotent && serverFault && timeLeft()) continue;
            throw;
        } catch (...) {
            Release(slot, Outcome::Failed, "unknown failure");
            throw;
        }
    }
}

// --- leases ------------------------------------------------------------------

namespace {

// The invoker a lease hands out: its server only, until the lease ends.
class LeasedInvoker : public IInvoker {
public:
    LeasedInvoker(std::shared_ptr<CApiClientInvoker> server, GeneratorPtr generator,
                  std::function<void(bool)> count)
        : server_(std::move(server)), generator_(std::move(generator)), count_(std::move(count)) {}

    DataPtr CreateContainer() override { return CXmlData::CreateNew(); }
    DataPtr Invoke(const DataPtr& request) override {
        return Run([&](CApiClientInvoker& server) { return server.Invoke(request); });
    }
    DataPtr Invoke(const DataPtr& request, std::chrono::milliseconds deadline) {
        return Run([&](CApiClientInvoker& server) { return server.Invoke(request, deadline); });
    }
    GeneratorPtr GetExceptionGenerator() const override { return generator_; }

    // Ends the lease's use; true when the server is not fit to serve others.
    bool Detach() {
        std::shared_ptr<CApiClientInvoker> server;
        bool suspect = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            server = std::move(server_);
            suspect = suspect_;
        }
        if (!server) return false;
        return suspect || server->IsBroken() || server->CheckServerExit().has_value();
    }

private:
    template <typename F>
    DataPtr Run(F&& call) {
        std::shared_ptr<CApiClientInvoker> server;
        {
            std::lock_guard<std::mutex> guard(lock_);
            server = server_;
        }
        if (!server) throw std::logic_error("The lease of this server has ended");
        try {
            DataPtr answer = call(*server);
            count_(false);
            return answer;
        } catch (const io::event::CTimeoutException&) {
            // An answer is owed: the next user would start with a drain.
            {
                std::lock_guard<std::mutex> guard(lock_);
                suspect_ = true;
            }
            count_(true);
            throw;
        } catch (...) {
            count_(true);
            throw;
        }
    }

    std::mutex lock_;
    std::shared_ptr<CApiClientInvoker> server_;
    bool suspect_ = false;
    GeneratorPtr generator_;
    std::function<void(bool)> count_;
};

}  // namespace

class OSTRIM_POOL_INTERNAL CServerPool::LeaseState {
public:
    LeaseState(std::shared_ptr<Core> core, Slot& slot)
        : core_(std::move(core)),
          slot_(slot),
          invoker_(std::make_shared<LeasedInvoker>(
              slot.server, core_->generator,
              // A kept invoker keeps the core
              // it counts in.
              [core = core_, &slot](bool failed) { core->CountLocked(slot, failed); })),
          root_(slot.root) {}
    ~LeaseState() { core_->EndLease(slot_, invoker_->Detach()); }

    std::shared_ptr<Core> core_;
    Slot& slot_;
    std::shared_ptr<LeasedInvoker> invoker_;
    std::uint64_t root_;
};

CServerPool::Lease::Lease(std::shared_ptr<LeaseState> state) : state_(std::move(state)) {}

CServerPool::Lease::Lease(Lease&&) noexcept = default;

CServerPool::Lease& CServerPool::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        End();
        state_ = std::move(other.state_);
    }
    return *this;
}

CServerPool::Lease::~Lease() { End(); }

void CServerPool::Lease::End() noexcept { state_.reset(); }

InvokerPtr CServerPool::Lease::GetInvoker() const {
    if (!state_) throw std::logic_error("The lease of this server has ended");
    return state_->invoker_;
}

std::uint64_t CServerPool::Lease::GetRootHandle() const {
    if (!state_) throw std::logic_error("The lease of this server has ended");
    return state_->root_;
}

DataPtr CServerPool::Lease::Invoke(const DataPtr& request, std::chrono::milliseconds deadline) {
    if (!state_) throw std::logic_error("The lease of this server has ended");
    return state_->invoker_->Invoke(request, deadline);
}

// --- the pool ----------------------------------------------------------------

std::shared_ptr<CServerPool> CServerPool::Create(const Options& options) {
    if (options.endpoints.empty()) throw std::invalid_argument("A server pool needs an endpoint");
    for (const Endpoint& endpoint : options.endpoints) {
        if (endpoint.servers == 0)
            throw std::invalid_argument("Endpoint " + endpoint.name + " has no servers");
        if (endpoint.path.empty())
            throw std::invalid_argument("Endpoint " + endpoint.name + " has no path");
        if (endpoint.options.timeout.count() < 0) throw std::invalid_argument("Negative timeout");
    }
    RefuseNegative(options.restartBackoff, "restart backoff");
    RefuseNegative(options.maxRestartBackoff, "maximal restart backoff");
    RefuseNegative(options.startTimeout, "start timeout");
    RefuseNegative(options.waitLimit, "wait limit");
    if (options.watchInterval.count() <= 0)
        throw std::invalid_argument("The watch interval must be positive");
    if (options.maxRestartBackoff < options.restartBackoff)
        throw std::invalid_argument("The maximal restart backoff is below the first one");

    auto core = std::make_shared<Core>(options);
    core->StartAll();
    if (!core->AwaitFirst()) {
        core->LogStartFailures();
        core->Close();
        throw std::runtime_error("No server of the pool could be started");
    }
    return std::shared_ptr<CServerPool>(new CServerPool(std::move(core)));
}

CServerPool::CServerPool(std::shared_ptr<Core> core) : core_(std::move(core)) {}

CServerPool::~CServerPool() { core_->Close(); }

std::uint64_t CServerPool::GetRootHandle() const { return core_->handle; }

DataPtr CServerPool::CreateContainer() { return CXmlData::CreateNew(); }

DataPtr CServerPool::Invoke(const DataPtr& request) { return core_->Call(request, std::nullopt); }

DataPtr CServerPool::Invoke(const DataPtr& request, std::chrono::milliseconds deadline) {
    if (deadline.count() < 0) throw std::invalid_argument("Negative deadline");
    return core_->Call(request, io::DeadlineAfter(deadline));
}

GeneratorPtr CServerPool::GetExceptionGenerator() const { return core_->generator; }

CServerPool::Lease CServerPool::Acquire() {
    const auto limit = core_->waitLimit;
    return Acquire(limit.count() == 0 ? std::chrono::milliseconds::max() : limit);
}

CServerPool::Lease CServerPool::Acquire(std::chrono::milliseconds wait) {
    RefuseNegative(wait, "wait");
    const auto until = io::DeadlineAfter(wait);
    for (;;) {
        Slot& slot = core_->Take(until, true);
        // A session cannot move to another server: it gets none that has
        // ended while idle and the watch has not seen yet.
        if (!slot.server->CheckServerExit())
            return Lease(std::make_shared<LeaseState>(core_, slot));
        core_->EndLease(slot, true);
    }
}

std::vector<CServerPool::EndpointStats> CServerPool::GetStats() const { return core_->Stats(); }

std::size_t CServerPool::GetWaiting() const { return core_->Waiting(); }

}  // namespace ostrim
