#include "ostrim/CallScope.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "io/Deadline.h"
#include "scope/ReleaseCall.h"

namespace ostrim {

namespace {

thread_local const CCallScope* tInnermost = nullptr;

// Destroying a scope that is not the thread's innermost would leave the
// thread pointing at freed memory (the inner scope names this one as its
// outer); nothing sensible can go on from there.
[[noreturn]] void DieOutOfOrder() noexcept {
    static const char kText[] =
        "ostrim: CCallScope destroyed out of order: a scope must be destroyed on the thread "
        "that made it, innermost first; aborting\n";
    // Plain write: no stream or allocation on the way to abort.
    const ssize_t ignored = ::write(STDERR_FILENO, kText, sizeof kText - 1);
    (void)ignored;
    std::abort();
}

}  // namespace

CCallScope::CCallScope(std::chrono::milliseconds deadline, std::shared_ptr<CCancelToken> token)
    : outer_(tInnermost) {
    if (deadline.count() < 0) throw std::invalid_argument("Negative deadline");
    // Saturates: milliseconds::max() gives the end of the clock.
    deadline_ = io::DeadlineAfter(deadline);
    if (outer_) {
        // Nesting only tightens: 5 s asked inside 2 s left gives 2 s.
        if (outer_->deadline_ < deadline_) deadline_ = outer_->deadline_;
        tokens_ = outer_->tokens_;
    }
    if (token) tokens_.push_back(std::move(token));
    // Comes last: if the constructor throws, no destructor runs to restore the pointer.
    tInnermost = this;
}

CCallScope::~CCallScope() {
    if (tInnermost != this) DieOutOfOrder();
    tInnermost = outer_;
}

CCallScope::Clock::time_point CCallScope::GetDeadline() const noexcept { return deadline_; }

const CCallScope::Tokens& CCallScope::GetTokens() const noexcept { return tokens_; }

bool CCallScope::IsCancelled() const noexcept {
    for (const auto& token : tokens_)
        if (token->IsCancelled()) return true;
    return false;
}

void CCallScope::Check() const {
    for (const auto& token : tokens_) token->Check();
    if (deadline_ != Clock::time_point::max() && Clock::now() >= deadline_)
        throw io::event::CTimeoutException("Timeout exceeded.");
}

const CCallScope* CCallScope::Current() noexcept { return tInnermost; }

void CCallScope::CheckCurrent() {
    if (tInnermost) tInnermost->Check();
}

std::optional<CCallScope::Clock::time_point> CCallScope::DeadlineFor(
    std::optional<Clock::time_point> own) {
    // A deadline of max() counts as none, so `own` comes back even when empty.
    if (!tInnermost || tInnermost->deadline_ == Clock::time_point::max()) return own;
    if (own && *own < tInnermost->deadline_) return own;
    return tInnermost->deadline_;
}

namespace scope {

CReleaseCall::CReleaseCall(IData* request) noexcept {
    if (!tInnermost || !request) return;
    try {
        if (request->GetAttr("__method") != "__dtr") return;
    } catch (...) {
        return;  // the invoker reports what is wrong with the request
    }
    saved_ = tInnermost;
    tInnermost = nullptr;
    lifted_ = true;
}

CReleaseCall::~CReleaseCall() {
    if (lifted_) tInnermost = saved_;
}

}  // namespace scope

}  // namespace ostrim
