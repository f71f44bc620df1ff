// Process transport cases that must wait for real 5-second poll slices.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "ClientTestSupport.h"
#include "FdCount.h"
#include "RecordingLogger.h"
#include "TestGenerator.h"
#include "ostrim/ApiClientInvoker.h"
#include "ostrim/CallScope.h"
#include "ostrim/CancelException.h"
#include "ostrim/Process.h"

namespace {

using Clock = std::chrono::steady_clock;
using ostrim_test::Request;
using ostrim_test::ServerPath;

using ostrim_test::Call;
using ostrim_test::Start;

// A server that runs on without a whole handshake: the constructor waits for
// the deadline, then ends and reaps the child.
void ExpectHandshakeEndsAtTheDeadline(const std::string& mode, int bytes) {
    auto logger = std::make_shared<ostrim_test::RecordingLogger>();
    const auto start = Clock::now();
    try {
        Start({mode}, std::chrono::seconds(2), logger);
        FAIL() << "handshake accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to read root handler");
    }
    EXPECT_GE(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(logger->Has("I " + std::to_string(bytes) +
                            " bytes received from stdout, but 8 was expected."));
    EXPECT_TRUE(logger->Has("I Process is still running - trying to terminate."));
    // The library gave up and killed it: said so, with the limit.
    EXPECT_TRUE(
        logger->Has("E Reading a root handler leaded to an exception. | No handshake "
                    "within 2 s: the start was given up and the process killed."));
    EXPECT_FALSE(ostrim_test::HasUnreapedChild());
}

TEST(ApiClientInvokerSlow, AHandshakeThatNeverComesIsBoundedByTheTimeout) {
    ExpectHandshakeEndsAtTheDeadline("silent", 0);
}

// The handshake is read until its 8 bytes, the end of the output or the
// deadline: 4 bytes from a server that runs on wait for the deadline.
TEST(ApiClientInvokerSlow, AHalfHandshakeFromARunningServerEndsAtTheDeadline) {
    ExpectHandshakeEndsAtTheDeadline("short4", 4);
}

// In a fresh client process, so that its memory high-water mark shows only
// this call: a body announced as 4 GiB of which 10 bytes come.
TEST(ApiClientInvokerSlow, ALyingFrameLengthCostsNoMoreThanWhatArrived) {
    CProcess host(CLIENT_HOST_PATH, {"lying-length", ServerPath()}, {}, nullptr);
    bool eof = false;
    const std::string report = host.GetIoDev()->ReadRawText(0, eof);
    const CProcessExitCode code = host.GetExitCode();
    EXPECT_TRUE(code) << report << " " << code.GetErrorText();
    long growthKiB = -1, seconds = -1;
    char what[64] = {};
    ASSERT_EQ(std::sscanf(report.c_str(), "%ld %ld %63[^\n]", &growthKiB, &seconds, what), 3)
        << report;
    EXPECT_STREQ(what, "Timeout exceeded.");
    EXPECT_GE(growthKiB, 0);
    EXPECT_LT(growthKiB, 8 * 1024) << "KiB";
    // Within the limit plus one 5-second slice; far from a wait on 4 GiB.
    EXPECT_LT(seconds, 15);
}

TEST(ApiClientInvokerSlow, ASilentServerEndsInvokeWithTheTimeout) {
    auto invoker = Start({"serve"}, std::chrono::seconds(2));
    const auto start = Clock::now();
    try {
        Call(*invoker, "stall");
        FAIL() << "the stalled call came back";
    } catch (const ostrim::io::event::CTimeoutException& e) {
        EXPECT_STREQ(e.what(), "Timeout exceeded.");
    }
    EXPECT_GE(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(invoker->IsBroken()) << "a time limit alone leaves the connection usable";
}

// Inside a scope with a far deadline the invoker's own limit still ends a
// call: the scope takes the earlier of the two, it does not replace the
// limit.
TEST(ApiClientInvokerSlow, TheOwnLimitStillHoldsInsideALongerScope) {
    auto invoker = Start({"serve"}, std::chrono::seconds(2));
    const auto start = Clock::now();
    EXPECT_THROW(
        {
            const ostrim::CCallScope scope(std::chrono::seconds(60));
            Call(*invoker, "sleep", {{"delay_ms", "15000"}});
        },
        ostrim::io::event::CTimeoutException);
    EXPECT_GE(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(12)) << "ended by the stub's answer";
}

// A time limit of the invoker's own ends the call at the first slice (5 s);
// the late answer comes at 6 s, within the next call's own limit, which
// skips it and gets its own answer.
TEST(ApiClientInvokerSlow, AfterTheOwnTimeLimitTheNextCallSucceeds) {
    auto invoker = Start({"serve"}, std::chrono::seconds(2));
    EXPECT_THROW(Call(*invoker, "sleep", {{"delay_ms", "6000"}}),
                 ostrim::io::event::CTimeoutException);
    EXPECT_FALSE(invoker->IsBroken());
    const auto response = Call(*invoker, "echo", {{"id", "2"}, {"value", "second"}});
    EXPECT_EQ(response->GetAttr("id"), "2");
    EXPECT_EQ(response->GetAttr("value"), "second");
}

// Cancel from another thread ends a call to a server that sleeps for 10 s
// at once, not at a slice; the next call, to a method that answers at once,
// succeeds once the late answer has been skipped.
TEST(ApiClientInvokerSlow, CancelEndsACallInFlightAndTheNextCallSucceeds) {
    // The server writes a byte here as the call starts: only then is the
    // call surely in flight, so that the Cancel has a call to reach.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);  // inherited by the server on purpose
    CPipe started(fds[0], fds[1], nullptr);
    auto invoker = Start({"serve", std::to_string(started.GetWriteFd())});
    started.CloseWriteEnd();
    std::thread canceller([&] {
        unsigned char byte = 0;
        if (started.Read(&byte, 1) == 1) invoker->Cancel();
    });
    const auto start = Clock::now();
    try {
        Call(*invoker, "sleep", {{"delay_ms", "10000"}});
        ADD_FAILURE() << "the call was not cancelled";
    } catch (const ostrim::io::event::CCancelException& e) {
        EXPECT_STREQ(e.what(), "Call cancelled.");
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4)) << "woken by a slice, not by Cancel";
    canceller.join();
    const auto response = Call(*invoker, "echo", {{"id", "2"}, {"value", "second"}});
    EXPECT_EQ(response->GetAttr("id"), "2");
    EXPECT_EQ(response->GetAttr("value"), "second");
    EXPECT_GE(Clock::now() - start, std::chrono::seconds(10))
        << "the late answer was not waited for";
}

// Longer than one poll slice: a limit of any length would have ended it.
TEST(ApiClientInvokerSlow, ATimeoutOfZeroWaitsAsLongAsTheServerNeeds) {
    auto invoker = Start({"serve"}, std::chrono::seconds(0));
    EXPECT_EQ(Call(*invoker, "sleep", {{"delay_ms", "6500"}})->GetAttr("result"), "awake");
}

// Every way a client can end, over and over: nothing may stay behind.
TEST(ApiClientInvokerSlow, HundredLifecyclesLeaveNoChildAndNoDescriptor) {
    ostrim_test::IgnoreSigpipe ignore;
    const std::set<int> before = ostrim_test::OpenFds();
    int failures = 0;
    for (int round = 0; round < 100; ++round) {
        const int kind = round % 10;
        try {
            if (kind < 3) {  // normal
                auto invoker = Start({"serve"}, std::chrono::seconds(30));
                if (Call(*invoker, "echo", {{"id", "1"}, {"value", "x"}})->GetAttr("id") != "1")
                    ++failures;
            } else if (kind < 6) {  // failed handshake
                EXPECT_THROW(
                    Start({kind == 3 ? "short4-exit" : "nothing"}, std::chrono::seconds(30)),
                    std::runtime_error);
            } else if (kind < 9) {  // server crashed in a call
                auto invoker = Start({"serve"}, std::chrono::seconds(30));
                EXPECT_THROW(Call(*invoker, "crash"), std::exception);
            } else {  // timed out
                auto invoker = Start({"serve"}, std::chrono::seconds(1));
                EXPECT_THROW(Call(*invoker, "late", {{"delay_ms", "2100"}}),
                             ostrim::io::event::CTimeoutException);
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << "round " << round << ": " << e.what();
        }
        ASSERT_FALSE(ostrim_test::HasUnreapedChild()) << "round " << round;
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(ostrim_test::OpenFds(), before);
}

}  // namespace
