#include "pool/PoolCore.h"

#include <algorithm>
#include <random>
#include <string>
#include <utility>

namespace ostrim {

namespace {

using pool::Clock;
using pool::Describe;
using pool::Shorten;

// While the pool closes, how often a call still in flight after its grace
// period is cancelled again (one that entered Invoke after the last cancel
// is not reached by it).
constexpr std::chrono::milliseconds kCancelAgain{50};

Clock::time_point After(Clock::time_point start, std::chrono::milliseconds wait) {
    if (wait == std::chrono::milliseconds::max()) return Clock::time_point::max();
    const auto room =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start);
    return wait < room ? start + wait : Clock::time_point::max();
}

}  // namespace

void CServerPool::Core::Run(Slot& slot) noexcept {
    std::unique_lock<std::mutex> lock(lock_);
    slot.wake.wait(lock, [&] { return threadsMade_ || closing_; });
    while (!closing_) {
        if (!slot.server) {
            StartServer(slot, lock);
            if (!slot.server) {
                WaitBackoff(slot, lock);
                continue;
            }
        }
        Watch(slot, lock);
        if (!closing_ && !slot.replace && RetireDue(slot)) {
            Rotate(slot, lock);
            continue;
        }
        AwaitReturn(slot, lock);
        // Closing with a lease on it: the lease stops its server itself.
        if (slot.state == Slot::State::Leased) break;
        Retire(slot, lock);
        if (!closing_) WaitBackoff(slot, lock);
    }
    if (slot.startFailed) SetStartFailed(slot, false);
    slot.threadDone = true;
}

void CServerPool::Core::SetStartFailed(Slot& slot, bool failed) {
    if (slot.startFailed == failed) return;
    slot.startFailed = failed;
    if (failed) {
        ++failing_;
    } else {
        --failing_;
    }
}

void CServerPool::Core::StartServer(Slot& slot, std::unique_lock<std::mutex>& lock) {
    const Endpoint& config = endpoints_[slot.endpoint].config;
    slot.state = Slot::State::Starting;
    // Cleared before the new server is watched: its end may be reported
    // before this thread has the lock again. (A late report of the last
    // server's end only makes Watch look once for nothing.)
    slot.ended = false;
    lock.unlock();
    std::string failure;
    bool outOfProcesses = false;
    std::shared_ptr<CApiClientInvoker> server = StartOne(config, failure, outOfProcesses);
    // Watched from before anyone can call it, so that no failed call can
    // have reaped it (and freed its pid) first.
    const int pid = server ? server->GetServerPid() : -1;
    const bool watched = server && watch_ && watch_->Watch(slot.index, pid);
    lock.lock();
    EndpointState& endpoint = endpoints_[slot.endpoint];
    slot.tried = true;
    slot.outOfProcesses = !server && outOfProcesses;
    started_.notify_all();
    if (!server) {
        ++endpoint.stats.failedStarts;
        endpoint.stats.lastFailure = "start failed: " + failure;
        slot.lastReason = endpoint.stats.lastFailure;
        SetStartFailed(slot, true);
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
        if (watched) watch_->Forget(slot.index);
        server.reset();
        lock.lock();
        slot.state = Slot::State::Stopped;
        return;
    }
    TakeServer(slot, std::move(server), pid, watched);
    SetStartFailed(slot, false);
    if (slot.starts++ > 0) {
        ++endpoint.stats.restarts;
        const std::string text = "Server pool: " + slot.label + " started again (restart " +
                                 std::to_string(endpoint.stats.restarts) +
                                 " of the endpoint) after: " + endpoint.stats.lastFailure;
        lock.unlock();
        logger->Info(text);
        lock.lock();
        if (closing_) return;  // Watch sees it
    }
    Offer(slot);
}

std::shared_ptr<CApiClientInvoker> CServerPool::Core::StartOne(const Endpoint& config,
                                                               std::string& failure,
                                                               bool& outOfProcesses) {
    try {
        return CApiClientInvoker::CreateByProcess(config.path, config.args, generator,
                                                  config.options);
    } catch (const std::exception& e) {
        failure = Shorten(Describe(e));
        outOfProcesses = pool::OutOfProcesses(e);
    } catch (...) {
        failure = "unknown failure";
    }
    return nullptr;
}

void CServerPool::Core::TakeServer(Slot& slot, std::shared_ptr<CApiClientInvoker> server, int pid,
                                   bool watched) {
    const auto started = Clock::now();
    slot.server = std::move(server);
    slot.pid = pid;
    slot.watched = watched;
    slot.root = slot.server->GetRootHandle();
    slot.rootText = std::to_string(slot.root);
    slot.replace = false;
    slot.dead = false;
    slot.cancelled = false;
    slot.rotating = false;
    slot.endReason.clear();
    slot.missedDeadlines = 0;
    slot.retireAt.reset();
    const auto margin = endpoints_[slot.endpoint].config.retireMargin;
    const auto end = slot.server->GetServerEndTime();
    if (margin.count() > 0 && end)
        slot.retireAt = std::max(*end - margin, started + (*end - started) / 2);
}

bool CServerPool::Core::RetireDue(const Slot& slot) const {
    return slot.retireAt && Clock::now() >= *slot.retireAt;
}

void CServerPool::Core::Rotate(Slot& slot, std::unique_lock<std::mutex>& lock) {
    const Endpoint& config = endpoints_[slot.endpoint].config;
    lock.unlock();
    std::string failure;
    bool outOfProcesses = false;
    std::shared_ptr<CApiClientInvoker> next = StartOne(config, failure, outOfProcesses);
    lock.lock();
    if (!next) {
        // The old server serves on; the next try comes after a backoff.
        slot.retireAt = Clock::now() + Jittered(std::max(slot.backoff, options_.restartBackoff));
        Grow(slot);
        ++endpoints_[slot.endpoint].stats.failedStarts;
        lock.unlock();
        logger->Error("Server pool: " + slot.label +
                          " could not start its replacement ahead of its time limit.",
                      std::runtime_error(failure));
        lock.lock();
        return;
    }
    // No new calls for the old server; the one in flight finishes.
    slot.rotating = true;
    if (slot.state == Slot::State::Idle) {
        auto& idle = endpoints_[slot.endpoint].idle;
        idle.erase(std::remove(idle.begin(), idle.end(), &slot), idle.end());
        slot.state = Slot::State::Released;
    }
    slot.wake.wait(lock, [&] {
        return closing_ || (slot.state != Slot::State::Busy && slot.state != Slot::State::Leased);
    });
    slot.rotating = false;
    if (closing_ || slot.replace) {
        // Closing, or the old server failed meanwhile: the usual way on.
        lock.unlock();
        next.reset();
        lock.lock();
        return;
    }
    auto old = std::move(slot.server);
    slot.ended = false;  // as for a start: the new server's end is looked for
    lock.unlock();
    const int pid = next->GetServerPid();
    const bool watched = watch_ && watch_->Watch(slot.index, pid);
    lock.lock();
    TakeServer(slot, std::move(next), pid, watched);
    ++slot.starts;
    ++endpoints_[slot.endpoint].stats.retired;
    Offer(slot);
    lock.unlock();
    old.reset();  // stop message, grace period
    logger->Info("Server pool: " + slot.label +
                 " retired ahead of its time limit; its replacement serves.");
    lock.lock();
}

void CServerPool::Core::NoteEnded(std::size_t index) {
    std::lock_guard<std::mutex> guard(lock_);
    Slot& slot = *slots_[index];
    slot.ended = true;
    slot.wake.notify_all();
}

void CServerPool::Core::MarkDead(Slot& slot, const std::string& reason) {
    slot.replace = true;
    slot.dead = true;
    slot.endReason = reason;
    slot.lastReason = reason;
    if (slot.state == Slot::State::Idle) {
        auto& idle = endpoints_[slot.endpoint].idle;
        idle.erase(std::remove(idle.begin(), idle.end(), &slot), idle.end());
        slot.state = Slot::State::Released;
    }
}

void CServerPool::Core::Watch(Slot& slot, std::unique_lock<std::mutex>& lock) {
    while (!closing_ && !slot.replace && !RetireDue(slot)) {
        const auto woken = [&] {
            return closing_ || slot.replace || slot.ended || RetireDue(slot);
        };
        if (slot.watched && slot.retireAt) {
            // The exit watch wakes this thread when the server ends; its
            // retirement is due at a known time.
            slot.wake.wait_until(lock, *slot.retireAt, woken);
        } else if (slot.watched) {
            slot.wake.wait(lock, woken);
        } else {
            slot.wake.wait_for(lock, options_.watchInterval);
        }
        if (closing_ || slot.replace || RetireDue(slot)) break;
        if (slot.watched && !slot.ended) continue;
        slot.ended = false;
        // Looked at without the lock; a call may take the server meanwhile
        // and will then find what this finds. A leased or busy server is
        // looked at too, so that one that died shows so at once.
        const auto server = slot.server;
        lock.unlock();
        const auto exit = server->CheckServerExit();
        lock.lock();
        if (exit) MarkDead(slot, Describe(*exit));
    }
    if (slot.watched) {
        slot.watched = false;
        lock.unlock();
        watch_->Forget(slot.index);
        lock.lock();
    }
}

void CServerPool::Core::AwaitReturn(Slot& slot, std::unique_lock<std::mutex>& lock) {
    for (;;) {
        if (slot.state == Slot::State::Leased && !closing_) {
            slot.wake.wait(lock);
            continue;
        }
        if (slot.state != Slot::State::Busy) return;
        if (!closing_) {
            slot.wake.wait(lock);
            continue;
        }
        // Closing: the call gets its endpoint's grace period, then is
        // cancelled.
        if (!slot.cancelled) {
            const auto grace = endpoints_[slot.endpoint].config.options.stopGrace;
            const auto until = After(closeStart_, grace);
            if (slot.wake.wait_until(lock, until, [&] { return slot.state != Slot::State::Busy; }))
                return;
            slot.cancelled = true;
        } else {
            slot.wake.wait_for(lock, kCancelAgain);
            if (slot.state != Slot::State::Busy) return;
        }
        const auto server = slot.server;
        lock.unlock();
        server->Cancel();
        lock.lock();
    }
}

void CServerPool::Core::Retire(Slot& slot, std::unique_lock<std::mutex>& lock) {
    if (slot.state == Slot::State::Idle) {
        auto& idle = endpoints_[slot.endpoint].idle;
        idle.erase(std::remove(idle.begin(), idle.end(), &slot), idle.end());
    }
    slot.state = Slot::State::Stopped;
    auto server = std::move(slot.server);
    slot.pid = -1;
    const bool closing = closing_;
    std::string reason = slot.endReason;
    lock.unlock();
    if (closing) {
        // The stop shares the closing's grace period with the last call.
        const auto grace = endpoints_[slot.endpoint].config.options.stopGrace;
        const auto until = After(closeStart_, grace);
        if (until != Clock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
            server->SetStopGracePeriod(std::max(left, std::chrono::milliseconds(0)));
        }
    } else {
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
    if (!closing) {
        endpoints_[slot.endpoint].stats.lastFailure = reason;
        slot.lastReason = reason;
    }
}

void CServerPool::Core::WaitBackoff(Slot& slot, std::unique_lock<std::mutex>& lock) {
    slot.state = Slot::State::Backoff;
    const auto until = Clock::now() + Jittered(slot.backoff);
    Grow(slot);
    slot.wake.wait_until(lock, until, [&] { return closing_; });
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

}  // namespace ostrim
