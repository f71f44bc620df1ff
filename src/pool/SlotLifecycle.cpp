#include "pool/PoolCore.h"

#include <algorithm>
#include <random>
#include <string>
#include <utility>

namespace ostrim {

using pool::Clock;
using pool::Describe;
using pool::Shorten;

void CServerPool::Core::Run(Slot& slot) noexcept {
    std::unique_lock<std::mutex> lock(lock_);
    while (!closing_) {
        if (!slot.server) {
            StartServer(slot, lock);
            if (!slot.server) {
                WaitBackoff(slot, lock);
                continue;
            }
        }
        Watch(slot, lock);
        if (!closing_ && !slot.replace && slot.retireAt && Clock::now() >= *slot.retireAt) {
            Rotate(slot, lock);
            continue;
        }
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

std::shared_ptr<CApiClientInvoker> CServerPool::Core::StartOne(const Endpoint& config,
                                                               std::string& failure) {
    try {
        return CApiClientInvoker::CreateByProcess(config.path, config.args, generator,
                                                  config.options);
    } catch (const std::exception& e) {
        failure = Shorten(Describe(e));
    } catch (...) {
        failure = "unknown failure";
    }
    return nullptr;
}

void CServerPool::Core::StartServer(Slot& slot, std::unique_lock<std::mutex>& lock) {
    const Endpoint& config = endpoints_[slot.endpoint].config;
    slot.state = Slot::State::Starting;
    lock.unlock();
    std::string failure;
    std::shared_ptr<CApiClientInvoker> server = StartOne(config, failure);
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
    TakeServer(slot, std::move(server));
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

void CServerPool::Core::TakeServer(Slot& slot, std::shared_ptr<CApiClientInvoker> server) {
    const auto started = Clock::now();
    slot.server = std::move(server);
    slot.root = slot.server->GetRootHandle();
    slot.rootText = std::to_string(slot.root);
    slot.replace = false;
    slot.rotating = false;
    slot.endReason.clear();
    slot.missedDeadlines = 0;
    slot.retireAt.reset();
    const auto margin = endpoints_[slot.endpoint].config.retireMargin;
    const auto end = slot.server->GetServerEndTime();
    if (margin.count() > 0 && end)
        slot.retireAt = std::max(*end - margin, started + (*end - started) / 2);
}

void CServerPool::Core::Rotate(Slot& slot, std::unique_lock<std::mutex>& lock) {
    const Endpoint& config = endpoints_[slot.endpoint].config;
    lock.unlock();
    std::string failure;
    std::shared_ptr<CApiClientInvoker> next = StartOne(config, failure);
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
    TakeServer(slot, std::move(next));
    ++slot.starts;
    ++endpoints_[slot.endpoint].stats.retired;
    Offer(slot);
    lock.unlock();
    old.reset();  // stop message, grace period
    logger->Info("Server pool: " + slot.label +
                 " retired ahead of its time limit; its replacement serves.");
    lock.lock();
}

void CServerPool::Core::Watch(Slot& slot, std::unique_lock<std::mutex>& lock) {
    while (!closing_ && !slot.replace) {
        if (slot.retireAt && Clock::now() >= *slot.retireAt) return;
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

}  // namespace ostrim
