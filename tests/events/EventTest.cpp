/*
 * Checks when the two event classes count as set and which exception and text Check then throws.
 * CAtomicEvent is set by hand, first from one thread and then from four at once. Most
 * CTimeoutEvent tests go through FakeClockTimeoutEvent, whose clock starts at second 1000 and
 * moves only through SetNow, so deadlines pass without sleeping. A test moves the clock first and
 * then asks IsSet or Check about that reading.
 */
#include <time.h>

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "EventTestSupport.h"
#include "ostrim/AtomicEvent.h"
#include "ostrim/TimeoutEvent.h"

using ostrim::io::event::CAtomicEvent;
using ostrim::io::event::CTimeoutEvent;
using ostrim::io::event::CTimeoutException;
using ostrim_test::FakeClockTimeoutEvent;
using ostrim_test::MessageOf;
using namespace std::chrono_literals;

TEST(AtomicEvent, SetOnceForGoodAndLatestMessageWins) {
    CAtomicEvent event;
    EXPECT_FALSE(event.IsSet());
    EXPECT_NO_THROW(event.Check());
    event.Set("stop now");
    EXPECT_TRUE(event.IsSet());
    EXPECT_EQ(MessageOf<std::runtime_error>([&] { event.Check(); }), "stop now");
    // An empty text still leaves the event set, so the set state can't be derived from the message
    // being non-empty.
    event.Set("");
    EXPECT_TRUE(event.IsSet());
    EXPECT_EQ(MessageOf<std::runtime_error>([&] { event.Check(); }), "");
}

TEST(AtomicEvent, CheckSeesAConsistentMessageWhileOtherThreadsSet) {
    CAtomicEvent event;
    std::vector<std::thread> setters;
    for (int i = 0; i < 4; ++i)
        setters.emplace_back([&event, i] {
            // Each thread writes 100 copies of its own letter, 'a' to 'd', so a text mixed from
            // two setters shows up as unequal letters.
            for (int n = 0; n < 500; ++n) event.Set(std::string(100, static_cast<char>('a' + i)));
        });
    for (int n = 0; n < 2000; ++n) {
        try {
            // Returning normally is fine here, since no setter may have run yet; only a thrown
            // message is examined.
            event.Check();
        } catch (const std::runtime_error& e) {
            const std::string text = e.what();
            ASSERT_EQ(text.size(), 100u);
            ASSERT_EQ(text, std::string(100, text[0]));
        }
    }
    // The setters hold a reference to the local event, so they must end before it goes out of
    // scope.
    for (auto& t : setters) t.join();
    EXPECT_TRUE(event.IsSet());
}

struct DeadlineCase {
    std::int64_t timeout;
    std::int64_t offset;  // seconds after the reset
    bool set;
};

void PrintTo(const DeadlineCase& c, std::ostream* out) {
    *out << "timeout " << c.timeout << ", reset + " << c.offset;
}

class TimeoutEventDeadline : public ::testing::TestWithParam<DeadlineCase> {};

// Whole-second readings: set only once the clock is past reset + timeout.
TEST_P(TimeoutEventDeadline, SetOnlyAfterTheWholeTimeoutHasPassed) {
    const DeadlineCase c = GetParam();
    FakeClockTimeoutEvent event{std::chrono::seconds(c.timeout)};
    event.SetNow(1000 + c.offset);
    EXPECT_EQ(event.IsSet(), c.set);
    if (c.set) {
        EXPECT_EQ(MessageOf<CTimeoutException>([&] { event.Check(); }), "Timeout exceeded.");
    } else {
        EXPECT_NO_THROW(event.Check());
    }
}

// The reset is at second 1000. With a limit of 10, reading 1010 is still within the period and
// 1011 is past it; with a limit of 0, reading 1000 is not set but 1001 is.
INSTANTIATE_TEST_SUITE_P(Table, TimeoutEventDeadline,
                         ::testing::Values(DeadlineCase{10, 0, false}, DeadlineCase{10, 10, false},
                                           DeadlineCase{10, 11, true}, DeadlineCase{10, 500, true},
                                           DeadlineCase{0, 0, false}, DeadlineCase{0, 1, true},
                                           DeadlineCase{1, 1, false}, DeadlineCase{1, 2, true}),
                         [](const ::testing::TestParamInfo<DeadlineCase>& info) {
                             const DeadlineCase& c = info.param;
                             return "Timeout" + std::to_string(c.timeout) + "At" +
                                    std::to_string(c.offset) + (c.set ? "Set" : "NotSet");
                         });

TEST(TimeoutEvent, ResetGrantsANewFullPeriod) {
    FakeClockTimeoutEvent event{10s};
    // The first period ends at 1010, so 1011 is past it. Reset then starts a new one at 1011,
    // which makes 1021 the last unset reading and 1022 the first set one.
    event.SetNow(1011);
    ASSERT_TRUE(event.IsSet());
    event.Reset();
    EXPECT_FALSE(event.IsSet());
    event.SetNow(1021);
    EXPECT_FALSE(event.IsSet());
    event.SetNow(1022);
    EXPECT_TRUE(event.IsSet());
}

TEST(TimeoutEvent, TimeoutExceptionIsAnApiInternalError) {
    FakeClockTimeoutEvent event{0s};
    event.SetNow(2000);
    EXPECT_EQ(MessageOf<ostrim::ApiInternalError>([&] { event.Check(); }), "Timeout exceeded.");
}

// A limit too long for the clock to reach, as a caller may give for "no
// limit in practice": never set, rather than wrapped into the past.
TEST(TimeoutEvent, ALimitBeyondTheClocksRangeIsNeverSet) {
    // Second 1000 plus this limit doesn't fit in 64 bits, so a plain sum would overflow.
    FakeClockTimeoutEvent event{std::chrono::seconds::max()};
    EXPECT_FALSE(event.IsSet());
    event.SetNow(std::numeric_limits<std::int64_t>::max());
    EXPECT_FALSE(event.IsSet());
}

TEST(TimeoutEvent, NegativeTimeoutIsRefused) {
    EXPECT_THROW(CTimeoutEvent{-1s}, std::invalid_argument);
}

TEST(TimeoutEvent, MonotonicTimeIsTheClockInWholeSeconds) {
    timespec before{}, after{};
    // Two readings bracket the tested call, because the second may turn between calls and an exact
    // comparison would fail now and then.
    ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &before), 0);
    const std::int64_t now = CTimeoutEvent::GetMonotonicTime();
    ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &after), 0);
    EXPECT_GE(now, before.tv_sec);
    EXPECT_LE(now, after.tv_sec);
}

TEST(TimeoutEvent, RealClockEventIsNotSetRightAfterConstruction) {
    // One second of margin: even if a second boundary passes here, the
    // deadline (now + 1) is not yet behind the clock.
    CTimeoutEvent event{1s};
    EXPECT_FALSE(event.IsSet());
}
