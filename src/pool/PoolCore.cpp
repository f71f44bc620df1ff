/*
 * Builds the slots from the endpoints, gives each slot a thread, waits for the first server that
 * comes up, and closes the whole again. The calls go in that order: constructor, StartAll,
 * AwaitFirst, Close. The constructor is the one place here that adds slots and endpoints, so
 * indexes and pointers to slots stay good afterwards, while their contents are guarded by lock_.
 * Slot threads are woken through their slot's `wake`, AwaitFirst sleeps on started_, and a second
 * closer sleeps on closed_.
 */
#include "pool/PoolCore.h"

#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "io/Deadline.h"
#include "launch/Launch.h"
#include "ostrim/StreamLogger.h"

namespace ostrim {

namespace {

using pool::Clock;
using pool::Describe;

// The default generator: throws nothing, so that ThrowOnErrorEntries reports
// "Unknown API exception" for an exception object it cannot rebuild.
class SilentGenerator : public IApiExceptionGenerator {
public:
    void Generate(const DataPtr&) const override {}
};

}  // namespace

CServerPool::Core::Core(const Options& options)
    : generator(options.generator ? options.generator : std::make_shared<SilentGenerator>()),
      logger(options.logger ? options.logger : std::make_shared<CApiEmptyLogger>()),
      waitLimit(options.waitLimit),
      options_{options.restartBackoff, options.maxRestartBackoff, options.startTimeout,
               options.watchInterval},
      random_(std::random_device()()) {
    // The core's own address serves as the handle, so no two cores alive in the process share one.
    handle = reinterpret_cast<std::uintptr_t>(this);
    handleText = std::to_string(handle);
    for (std::size_t e = 0; e < options.endpoints.size(); ++e) {
        EndpointState state;
        state.config = options.endpoints[e];
        if (state.config.name.empty()) state.config.name = state.config.path;
        if (!state.config.options.logger) state.config.options.logger = logger;
        state.stats.name = state.config.name;
        state.stats.servers = state.config.servers;
        // Read before `state` is moved into endpoints_; from there on the endpoint's settings are
        // taken from endpoints_[e].
        const std::string host = launch::Where(state.config.options.launcher);
        endpoints_.push_back(std::move(state));
        for (std::size_t n = 0; n < options.endpoints[e].servers; ++n) {
            auto slot = std::make_unique<Slot>();
            slot->index = slots_.size();
            slot->endpoint = e;
            // Labels count from 1 within each endpoint, while `index` runs on over all of them:
            // with endpoints "a" and "b" of two servers each, "b#1" has index 2.
            slot->label = endpoints_[e].config.name + "#" + std::to_string(n + 1);
            slot->host = host;
            slot->backoff = options.restartBackoff;
            slots_.push_back(std::move(slot));
        }
    }
}

// If the core's last owner is a slot thread that closed the pool, closing_ is already set and
// Close returns at once instead of waiting for itself.
CServerPool::Core::~Core() { Close(); }

void CServerPool::Core::StartAll() {
    try {
        // The slot's index is the watch's key. If this throws, watch_ stays empty and the pool
        // still starts.
        watch_ =
            std::make_unique<pool::CExitWatch>([this](std::size_t index) { NoteEnded(index); });
    } catch (const std::exception& e) {
        logger->Info("Server pool: idle servers are looked at every " +
                     std::to_string(options_.watchInterval.count()) +
                     " ms, since their ends cannot be watched: " + Describe(e));
    }
    // A slot that gets no thread (the process limit, say) never starts; the
    // pool goes on with the others.
    std::vector<std::pair<Slot*, std::string>> missing;
    for (auto& slot : slots_) {
        Slot* s = slot.get();
        try {
            // Held until both `thread` and `threadId` are stored, so that whatever the new thread
            // does under the lock finds them set.
            std::lock_guard<std::mutex> guard(lock_);
            s->thread = std::thread([this, s] {
                Run(*s);
                std::shared_ptr<Core> keep;
                std::lock_guard<std::mutex> done(lock_);
                keep = std::move(s->keepAlive);
                // `keep` goes after the lock: it may be the core's last owner.
            });
            s->threadId = s->thread.get_id();
        } catch (const std::exception& e) {
            // The guard taken in the try block is gone by now, so the lock can be taken again
            // below.
            const std::string reason = "no thread to start it: " + Describe(e);
            std::lock_guard<std::mutex> guard(lock_);
            s->noThread = true;
            // Counts as a finished attempt; otherwise AwaitFirst would wait for a slot that can
            // never start.
            s->tried = true;
            s->state = Slot::State::Backoff;
            s->lastReason = reason;
            endpoints_[s->endpoint].stats.lastFailure = reason;
            SetStartFailed(*s, true);
            missing.emplace_back(s, reason);
        }
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        threadsMade_ = true;
        for (auto& slot : slots_) slot->wake.notify_all();
    }
    for (const auto& [slot, reason] : missing)
        logger->Error("Server pool: " + slot->label + " cannot be started.",
                      std::runtime_error(reason));
}

bool CServerPool::Core::AwaitFirst() {
    std::unique_lock<std::mutex> lock(lock_);
    // A start timeout of zero means no limit. The largest time point only marks that case and
    // leads to the plain wait below, so that it is never used as a real deadline.
    const auto until = options_.startTimeout.count() == 0
                           ? Clock::time_point::max()
                           : io::DeadlineAfter(options_.startTimeout);
    // Ends the wait at the first success, or once no slot has anything left to hope for. With
    // three slots tried and failed, one of them for lack of processes, it goes on waiting: that
    // one may still succeed.
    auto done = [&] {
        bool allTried = true;
        for (const auto& slot : slots_) {
            if (slot->starts > 0) return true;
            allTried = allTried && slot->tried && !slot->outOfProcesses;
        }
        return allTried;
    };
    if (until == Clock::time_point::max()) {
        started_.wait(lock, done);
    } else {
        started_.wait_until(lock, until, done);
    }
    // The wait also ends when all have failed or time is up, so success is looked for again. A
    // server that started and has ended since still counts.
    for (const auto& slot : slots_) {
        if (slot->starts > 0) return true;
    }
    return false;
}

void CServerPool::Core::LogStartFailures() {
    std::vector<std::pair<std::string, std::string>> failures;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& endpoint : endpoints_) {
            failures.emplace_back(endpoint.config.name,
                                  endpoint.stats.lastFailure.empty()
                                      ? std::string("no server answered in time")
                                      : endpoint.stats.lastFailure);
        }
    }
    // The logger may take its time, or call back into the pool.
    for (const auto& [name, reason] : failures)
        logger->Error("Server pool: endpoint " + name + " could not be started.",
                      std::runtime_error(reason));
}

// The caller holds lock_. The stored `threadId` is compared because `thread` loses its id once
// Close moves or detaches it; a slot without a thread has the empty id, which matches no running
// thread.
bool CServerPool::Core::OnSlotThread() const {
    const auto self = std::this_thread::get_id();
    for (const auto& slot : slots_) {
        if (slot->threadId == self) return true;
    }
    return false;
}

void CServerPool::Core::Close() noexcept {
    std::vector<std::thread> threads;
    {
        std::unique_lock<std::mutex> lock(lock_);
        if (closing_) {
            // Another thread closes: wait until it has, unless this is one
            // of the threads it waits for.
            if (!OnSlotThread()) closed_.wait(lock, [&] { return joined_; });
            return;
        }
        // Set under one lock with closeStart_, so that whoever sees closing_ also finds the time
        // it began.
        closing_ = true;
        closeStart_ = Clock::now();
        for (auto& slot : slots_) slot->wake.notify_all();
        for (Waiter* waiter : waiters_) waiter->ready.notify_all();
        const auto self = std::this_thread::get_id();
        for (auto& slot : slots_) {
            if (!slot->thread.joinable()) continue;
            if (slot->threadId == self) {
                // Closed from a logger on this slot's thread: it cannot join
                // itself, so it finishes on its own, holding the core.
                slot->keepAlive = weak_from_this().lock();
                // A detached handle can be destroyed without ending the program. From here
                // keepAlive holds the core, until the thread's last step in StartAll moves it out.
                slot->thread.detach();
            } else {
                // Only collected here and joined after the lock is released: each thread needs
                // lock_ once more to finish, so joining under it would hang.
                threads.push_back(std::move(slot->thread));
            }
        }
    }
    // Each thread stops its own server, so that the grace periods run side
    // by side.
    for (auto& thread : threads) thread.join();
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Changed under the lock, so that a second closer cannot miss the notification between
        // testing joined_ and falling asleep.
        joined_ = true;
    }
    closed_.notify_all();
}

}  // namespace ostrim
