#include "ostrim/TimeoutEvent.h"

#include <time.h>

#include <cerrno>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "io/SystemError.h"

namespace ostrim {
namespace io {
namespace event {

CTimeoutEvent::CTimeoutEvent(std::chrono::seconds timeout) : deadline_(0), timeout_(timeout) {
    if (timeout_.count() < 0) throw std::invalid_argument("Negative timeout");
    Reset();
}

CTimeoutEvent::~CTimeoutEvent() = default;

void CTimeoutEvent::Reset() {
    // A limit the clock can never reach (seconds::max() for "no limit in
    // practice") stays at the end of time instead of wrapping into the past.
    const std::int64_t now = Now();
    const std::int64_t room = std::numeric_limits<std::int64_t>::max() - now;
    deadline_ = timeout_.count() > room ? std::numeric_limits<std::int64_t>::max()
                                        : now + timeout_.count();
}

bool CTimeoutEvent::IsSet() const { return deadline_ < Now(); }

void CTimeoutEvent::Check() const {
    if (IsSet()) throw CTimeoutException("Timeout exceeded.");
}

std::int64_t CTimeoutEvent::GetMonotonicTime() {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) == -1)
        ostrim::sys::ThrowErrno("Failed to get monotonic time.");
    return static_cast<std::int64_t>(now.tv_sec);
}

std::int64_t CTimeoutEvent::Now() const { return GetMonotonicTime(); }

}  // namespace event
}  // namespace io
}  // namespace ostrim
