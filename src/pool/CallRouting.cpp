#include "pool/PoolCore.h"

#include <algorithm>
#include <string>

#include "io/Deadline.h"
#include "ostrim/CallScope.h"
#include "ostrim/CancelException.h"
#include "ostrim/TimeoutException.h"

namespace ostrim {

namespace {

using pool::Clock;
using pool::Describe;
using pool::Shorten;

// How often a wait for a free server looks at the cancel tokens of its
// call scope.
constexpr std::chrono::milliseconds kTokenLook{5};

}  // namespace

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
            throw;
        } catch (const std::exception& e) {
            Release(slot, Outcome::Failed, Shorten(Describe(e)));
            throw;
        } catch (...) {
            Release(slot, Outcome::Failed, "unknown failure");
            throw;
        }
    }
}

}  // namespace ostrim
