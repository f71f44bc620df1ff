// Waits that need real 5-second poll slices or real seconds of the clock.
// Each case runs as its own CTest test, so they overlap under `ctest -j`.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "EventTestSupport.h"
#include "ostrim/AtomicEvent.h"
#include "ostrim/InterruptibleIoDev.h"
#include "ostrim/TimedIoStream.h"

using ostrim::CInterruptibleIoDev;
using ostrim::io::CTimedIoStream;
using ostrim::io::event::CAtomicEvent;
using ostrim::io::event::CTimeoutEvent;
using ostrim::io::event::CTimeoutException;
using namespace ostrim_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Wiring {
    PipeEnds toPeer = MakePipe();
    PipeEnds fromPeer = MakePipe();
    CPipe TakeStreamEnds() {
        return CPipe(fromPeer.read.Release(), toPeer.write.Release(), nullptr);
    }
};

// The deadline is only asked between slices, so a stalled peer is noticed
// at the end of the first one, however short the limit.
constexpr auto kFirstSliceAtLeast = 4500ms;

}  // namespace

struct StalledPeerCase {
    std::string name;
    std::int64_t timeout;
    std::string bytes;  // sent before the peer goes silent, its end left open
};

void PrintTo(const StalledPeerCase& c, std::ostream* out) { *out << c.name; }

class SlowStalledPeer : public ::testing::TestWithParam<StalledPeerCase> {};

TEST_P(SlowStalledPeer, ReadTimesOutAtTheEndOfTheFirstSlice) {
    const StalledPeerCase c = GetParam();
    Wiring wiring;
    CTimedIoStream stream(wiring.TakeStreamEnds(), std::chrono::seconds(c.timeout));
    WriteAll(wiring.fromPeer.write.Get(), c.bytes);
    const auto start = Clock::now();
    EXPECT_EQ(MessageOf<CTimeoutException>([&] { stream.Read(); }), "Timeout exceeded.");
    EXPECT_GE(Clock::now() - start, kFirstSliceAtLeast);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SlowStalledPeer,
    ::testing::Values(StalledPeerCase{"SilentOneSecond", 1, ""},
                      StalledPeerCase{"SilentTwoSeconds", 2, ""},
                      StalledPeerCase{"HugeLengthThenNothing", 1, Header(1u << 20)},
                      StalledPeerCase{"StopsInsideTheBody", 1, Header(10) + "abc"}),
    [](const ::testing::TestParamInfo<StalledPeerCase>& info) { return info.param.name; });

TEST(SlowTimedIoStream, NoLimitWaitsPastTheFirstSlice) {
    Wiring wiring;
    CTimedIoStream stream(wiring.TakeStreamEnds(), 0s);
    const auto start = Clock::now();
    // A peer that answers only after the first slice has run out.
    Peer peer([&] {
        std::this_thread::sleep_until(start + 6s);
        WriteAll(wiring.fromPeer.write.Get(), Frame("late answer"));
    });
    EXPECT_EQ(stream.Read(), "late answer");
    EXPECT_GE(Clock::now() - start, 6s);
}

// The first Read outlives its period yet succeeds (an empty body needs no
// second wait); the message after it starts a full period of its own instead
// of inheriting the passed deadline.
class SlowFullPeriod : public ::testing::TestWithParam<bool> {};

TEST_P(SlowFullPeriod, MessageAfterALongReadGetsAFullPeriod) {
    const bool thenWrite = GetParam();
    Wiring wiring;
    CTimedIoStream stream(wiring.TakeStreamEnds(), 1s);
    const std::int64_t start = CTimeoutEvent::GetMonotonicTime();
    Peer peer([&] {
        // Reset happened at `start` or one second later; three seconds on,
        // the deadline (reset + 1) is behind the clock for sure.
        while (CTimeoutEvent::GetMonotonicTime() < start + 3) std::this_thread::sleep_for(50ms);
        WriteAll(wiring.fromPeer.write.Get(), Frame("") + Frame("second"));
    });
    EXPECT_EQ(stream.Read(), "");
    EXPECT_GE(CTimeoutEvent::GetMonotonicTime(), start + 3);
    if (thenWrite) {
        stream.Write("request");
        EXPECT_EQ(ReadAll(wiring.toPeer.read.Get(), 11), Frame("request"));
    } else {
        EXPECT_EQ(stream.Read(), "second");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SlowFullPeriod, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WriteAfterLongRead" : "ReadAfterLongRead";
                         });

TEST(SlowInterruptibleIoDev, EventSetByAnotherThreadStopsAWaitingRead) {
    PipeEnds ends = MakePipe();
    auto stop = std::make_shared<CAtomicEvent>();
    auto probe = std::make_shared<ProbeEvent>();
    CInterruptibleIoDev reader(ends.read.Release());
    reader.AddEvent(stop);
    reader.AddEvent(probe);  // asked after `stop`: once it is, the reader polls
    Peer peer([&] {
        probe->WaitForChecks(1);
        stop->Set("stopped by the peer");
    });
    unsigned char byte = 0;
    EXPECT_EQ(MessageOf<std::runtime_error>([&] { reader.Read(&byte, 1); }), "stopped by the peer");
}

// An exchange with a deadline is bounded by it alone: the stream's own
// limit of 1 s, which would end the wait at the first slice, is off for it.
TEST(SlowTimedIoStream, AnExchangeDeadlineTakesThePlaceOfTheOwnLimit) {
    Wiring wiring;
    CTimedIoStream stream(wiring.TakeStreamEnds(), 1s);
    const auto start = Clock::now();
    Peer peer([&] {
        EXPECT_EQ(ReadAll(wiring.toPeer.read.Get(), 11), Frame("request"));
        std::this_thread::sleep_until(start + 6s);  // a peer that answers late
        WriteAll(wiring.fromPeer.write.Get(), Frame("answer"));
    });
    EXPECT_EQ(stream.Exchange("request", start + 20s), "answer");
    EXPECT_GE(Clock::now() - start, 6s);
}
