#include "pool/PoolCore.h"

#include <algorithm>
#include <exception>
#include <string>
#include <thread>

#include "io/Deadline.h"
#include "ostrim/CallScope.h"
#include "ostrim/CancelException.h"
#include "ostrim/IdempotentCall.h"
#include "ostrim/TimeoutException.h"

namespace ostrim {

namespace {

using pool::Clock;
using pool::Describe;
using pool::Shorten;

// How often a wait for a free server looks at the cancel tokens of its
// call scope.
constexpr std::chrono::milliseconds kTokenLook{5};

const char* const kShutDown = "The server pool has been shut down";

}  // namespace

void CServerPool::Core::Offer(Slot& slot) {
    if (!closing_ && !waiters_.empty()) {
        Waiter* waiter = waiters_.front();
        waiters_.pop_front();
        waiter->slot = &slot;
        slot.state = waiter->lease ? Slot::State::Leased : Slot::State::Busy;
        if (waiter->lease) slot.leaseOwner = waiter->thread;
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

// Every slot's latest start failed: no server runs, none is starting.
bool CServerPool::Core::NoneAvailable() const { return failing_ == slots_.size(); }

bool CServerPool::Core::HeldByCaller(std::thread::id thread) const {
    bool held = false;
    for (const auto& slot : slots_) {
        if (slot->state == Slot::State::Leased && slot->leaseOwner == thread) {
            held = true;
        } else if (!slot->startFailed) {
            return false;  // serves, or may serve once started again
        }
    }
    return held;
}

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
    const Clock::time_point start = Clock::now();
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(lock_);
    auto unavailable = [&] {
        std::string reasons;
        for (const auto& endpoint : endpoints_)
            reasons += "; " + endpoint.config.name + ": " + endpoint.stats.lastFailure;
        return std::runtime_error("No server of the pool is running" + reasons);
    };
    auto selfHeld = [&] {
        return std::logic_error(
            "No server of the pool can take this call: the calling thread holds every server "
            "in leases (call through a lease, or end one first)");
    };
    if (closing_) throw std::logic_error(kShutDown);
    if (waiters_.empty()) {
        if (Slot* slot = PickIdle()) {
            slot->state = lease ? Slot::State::Leased : Slot::State::Busy;
            if (lease) slot->leaseOwner = self;
            return *slot;
        }
    }
    if (NoneAvailable()) throw unavailable();
    if (!lease && HeldByCaller(self)) throw selfHeld();
    Waiter waiter;
    waiter.lease = lease;
    waiter.thread = self;
    waiters_.push_back(&waiter);
    while (!waiter.slot) {
        if (closing_) {
            Remove(waiter);
            throw std::logic_error(kShutDown);
        }
        if (NoneAvailable()) {
            Remove(waiter);
            throw unavailable();
        }
        if (!lease && HeldByCaller(self)) {
            Remove(waiter);
            throw selfHeld();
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
            throw CNoServerFreeException(
                std::chrono::ceil<std::chrono::milliseconds>(until - start));
        }
    }
    return *waiter.slot;
}

void CServerPool::Core::Release(Slot& slot, Outcome outcome, const std::string& reason) {
    std::lock_guard<std::mutex> guard(lock_);
    switch (outcome) {
        case Outcome::Answered:
            Count(slot, false);
            slot.missedDeadlines = 0;
            slot.backoff = options_.restartBackoff;  // it serves: a later ending starts afresh
            break;
        case Outcome::NotSent:
            break;  // never reached the server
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
    if (slot.replace || slot.rotating || closing_) {
        slot.state = Slot::State::Released;
        slot.wake.notify_all();
    } else {
        Offer(slot);
    }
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
        // A deadline (the call's or its scope's) that passed before the
        // request could go out says nothing about the server.
        const auto due = CCallScope::DeadlineFor(deadline);
        if (due && Clock::now() >= *due) {
            Release(slot, Outcome::NotSent, std::string());
            throw io::event::CTimeoutException("Timeout exceeded.");
        }
        DataPtr answer;
        Outcome outcome = Outcome::Answered;
        std::string reason;
        std::exception_ptr failure;
        bool serverFault = false;  // died, broke or hung under the call
        {
            // Gone before the server is given back, so that a server the
            // pool retires stops in the pool's thread, not in this one.
            const auto server = slot.server;
            try {
                request->SetAttr("__handle", slot.rootText);
                if (deadline) {
                    const auto left =
                        std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
                    answer = server->Invoke(request, std::max(left, std::chrono::milliseconds(0)));
                } else {
                    answer = server->Invoke(request);
                }
            } catch (const CRequestNotWritten&) {
                // Cannot have reached the server: another one takes it.
                outcome = Outcome::NotWritten;
                reason = "found broken before a request was written";
                try {
                    throw;
                } catch (const std::exception& e) {
                    reason += ": " + Shorten(Describe(e));
                } catch (...) {
                }
            } catch (const io::event::CCancelException&) {
                outcome = Outcome::Cancelled;
                failure = std::current_exception();
            } catch (const io::event::CTimeoutException&) {
                // The caller's deadline, or the scope's, is no sign of a hung
                // server; the server's own limit is.
                const CCallScope* scope = CCallScope::Current();
                const bool callers = deadline || (scope && Clock::now() >= scope->GetDeadline());
                outcome = callers ? Outcome::DeadlineMissed : Outcome::OwnTimeout;
                serverFault = !callers;
                failure = std::current_exception();
            } catch (const std::exception& e) {
                outcome = Outcome::Failed;
                serverFault = server->IsBroken();
                reason = Shorten(Describe(e));
                failure = std::current_exception();
            } catch (...) {
                outcome = Outcome::Failed;
                reason = "unknown failure";
                failure = std::current_exception();
            }
        }
        Release(slot, outcome, reason);
        if (failure && idempotent && serverFault && timeLeft()) continue;
        if (failure) std::rethrow_exception(failure);
        if (outcome == Outcome::Answered) return answer;
    }
}

}  // namespace ostrim
