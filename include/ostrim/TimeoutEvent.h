// A deadline in whole seconds of the monotonic clock: set once the clock has
// passed it, until Reset grants a new period of the full timeout. With whole
// seconds the event becomes set between T and T + 1 seconds after Reset.
// No lock: the thread that performs the timed operation resets and reads it.
#ifndef OSTRIM_TIMEOUTEVENT_H
#define OSTRIM_TIMEOUTEVENT_H

#include <chrono>
#include <cstdint>

#include "ostrim/Event.h"
#include "ostrim/TimeoutException.h"
#include "ostrim/export.h"

namespace ostrim {
namespace io {
namespace event {

class OSTRIM_API CTimeoutEvent : public IEvent {
public:
    // The first period starts now. A negative timeout is refused with
    // std::invalid_argument: it could mean "already expired" as well as
    // "no limit", and guessing either would surprise half the callers.
    explicit CTimeoutEvent(std::chrono::seconds timeout);
    ~CTimeoutEvent() override;

    // Deadline := now + timeout, or the end of the clock when the sum would
    // not fit (a timeout such as seconds::max() is then never reached).
    void Reset();
    // True when the deadline is smaller than now.
    bool IsSet() const override;
    // Throws CTimeoutException "Timeout exceeded." once set.
    void Check() const override;

    // CLOCK_MONOTONIC in whole seconds (nanoseconds dropped).
    static std::int64_t GetMonotonicTime();

protected:
    // The clock read by Reset and IsSet: GetMonotonicTime(). Overridden only
    // by tests that advance time by hand. The constructor's own Reset always
    // reads the real clock (no virtual dispatch during construction), so such
    // a subclass calls Reset() once its clock is ready.
    virtual std::int64_t Now() const;

private:
    std::int64_t deadline_;
    std::chrono::seconds timeout_;
};

}  // namespace event
}  // namespace io
}  // namespace ostrim

#endif
