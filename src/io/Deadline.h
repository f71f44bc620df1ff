// Deadlines from durations that callers may give as "never, in practice"
// (milliseconds::max()): the sum with the clock saturates at its end instead
// of overflowing into the past.
#ifndef OSTRIM_SRC_IO_DEADLINE_H
#define OSTRIM_SRC_IO_DEADLINE_H

#include <chrono>

namespace ostrim {
namespace io {

// now + `after`; the end of the clock when that does not fit, now when
// `after` is not positive.
inline std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::milliseconds after) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    if (after.count() <= 0) return now;
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
        Clock::time_point::max() - now);
    return after < room ? now + after : Clock::time_point::max();
}

}  // namespace io
}  // namespace ostrim

#endif
