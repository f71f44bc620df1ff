// Per-call deadlines, Cancel and late answers on the process transport,
// against the test server executable.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestSupport.h"
#include "FdCount.h"
#include "MessageOf.h"
#include "ostrim/ApiClientInvoker.h"
#include "ostrim/CancelException.h"

namespace {

using Clock = std::chrono::steady_clock;
using ostrim::io::event::CCancelException;
using ostrim::io::event::CTimeoutException;
using ostrim_test::Call;
using ostrim_test::MessageOf;
using ostrim_test::Request;
using ostrim_test::Start;
using namespace std::chrono_literals;

constexpr const char* kBroken =
    "The connection to the server is broken: an earlier exchange failed";

ostrim::DataPtr TagRequest(CApiClientInvoker& invoker, const std::string& tag, int delayMs) {
    return Request(invoker, invoker.GetRootHandle(), "tag",
                   {{"tag", tag}, {"delay_ms", std::to_string(delayMs)}});
}

// A per-call deadline ends the call at the deadline, well before the stub
// would have answered and before any poll slice; the late answer is skipped
// by the next call, which has no deadline and gets its own answer.
TEST(ApiClientInvokerDeadline, EndsTheCallAndTheNextCallSkipsTheLateAnswer) {
    auto invoker = Start({"serve"});
    const auto start = Clock::now();
    EXPECT_EQ(MessageOf<CTimeoutException>(
                  [&] { invoker->Invoke(TagRequest(*invoker, "first", 2000), 300ms); }),
              "Timeout exceeded.");
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 1500ms) << "ended by the stub's answer or a slice, not the deadline";
    EXPECT_FALSE(invoker->IsBroken());
    EXPECT_EQ(invoker->Invoke(TagRequest(*invoker, "second", 0))->GetAttr("tag"),
              "reply to second");
}

// The late answer here never completes (a length, then nothing), so the
// next call cannot skip it: it ends by its own deadline without writing,
// and the answer it would have taken for its own is never handed out.
TEST(ApiClientInvokerDeadline, AnAnswerThatNeverCompletesIsNeverHandedToALaterCall) {
    auto invoker = Start({"serve"});
    EXPECT_THROW(
        invoker->Invoke(Request(*invoker, invoker->GetRootHandle(), "late", {{"delay_ms", "50"}}),
                        500ms),
        CTimeoutException);
    for (int i = 0; i < 2; ++i)
        EXPECT_THROW(invoker->Invoke(TagRequest(*invoker, "next", 0), 200ms), CTimeoutException);
    EXPECT_FALSE(invoker->IsBroken());
}

// A request cut inside its frame would leave the server reading garbage:
// that alone still breaks the connection, as every failure did before.
TEST(ApiClientInvokerDeadline, ARequestCutInsideItsFrameBreaksTheConnection) {
    auto invoker = Start({"deaf"});
    const std::string big(8u << 20, 'x');  // more than any pipe holds
    // Long enough for the first bytes to go out even on a loaded machine:
    // a deadline that passes before them cuts nothing.
    EXPECT_THROW(
        invoker->Invoke(Request(*invoker, 1, "echo", {{"id", "1"}, {"value", big}}), 2s),
        CTimeoutException);
    EXPECT_TRUE(invoker->IsBroken());
    EXPECT_EQ(MessageOf<std::runtime_error>([&] { Call(*invoker, "echo"); }), kBroken);
}

TEST(ApiClientInvokerCancel, WithNoCallInFlightItDoesNothingToLaterCalls) {
    auto invoker = Start({"serve"});
    invoker->Cancel();
    invoker->Cancel();
    EXPECT_EQ(invoker->Invoke(TagRequest(*invoker, "after", 0))->GetAttr("tag"), "reply to after");
}

// 16 threads call with random deadlines (or none) while another thread
// cancels at random. Whatever ends early, every answer a call returns is
// its own, the connection stays usable, and nothing is left behind.
TEST(ApiClientInvokerConcurrency, RandomDeadlinesAndCancelsNeverHandOutAForeignAnswer) {
    const std::set<int> fdsBefore = ostrim_test::OpenFds();
    {
        auto invoker = Start({"serve"});
        constexpr int kThreads = 16, kCalls = 40;
        std::atomic<int> foreign{0}, answered{0}, timedOut{0}, cancelled{0};
        std::mutex lock;
        std::vector<std::string> unexpected;
        std::atomic<bool> done{false};
        std::thread canceller([&] {
            std::mt19937 random(1);
            // Random pacing, so that cancels land in every phase of a call
            // and some calls get through between them.
            while (!done) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 100));
                invoker->Cancel();
            }
        });
        std::vector<std::thread> callers;
        for (int t = 0; t < kThreads; ++t) {
            callers.emplace_back([&, t] {
                std::mt19937 random(100 + t);
                for (int i = 0; i < kCalls; ++i) {
                    const std::string tag = std::to_string(t) + "/" + std::to_string(i);
                    const int delay = static_cast<int>(random() % 15);
                    const int deadline = static_cast<int>(random() % 50);  // 0: none
                    try {
                        auto request = TagRequest(*invoker, tag, delay);
                        auto response =
                            deadline == 0
                                ? invoker->Invoke(request)
                                : invoker->Invoke(request, std::chrono::milliseconds(deadline));
                        if (response->GetAttr("tag") == "reply to " + tag)
                            ++answered;
                        else
                            ++foreign;
                    } catch (const CCancelException&) {
                        ++cancelled;
                    } catch (const CTimeoutException&) {
                        ++timedOut;
                    } catch (const std::exception& e) {
                        std::lock_guard<std::mutex> guard(lock);
                        unexpected.push_back(e.what());
                    }
                }
            });
        }
        for (auto& caller : callers) caller.join();
        done = true;
        canceller.join();
        EXPECT_EQ(foreign.load(), 0);
        EXPECT_TRUE(unexpected.empty()) << unexpected.front();
        EXPECT_GT(answered.load(), 0) << "no call got through to check its answer";
        EXPECT_FALSE(invoker->IsBroken());
        EXPECT_EQ(invoker->Invoke(TagRequest(*invoker, "last", 0))->GetAttr("tag"),
                  "reply to last");
        ::testing::Test::RecordProperty("answered", answered.load());
        ::testing::Test::RecordProperty("timed_out", timedOut.load());
        ::testing::Test::RecordProperty("cancelled", cancelled.load());
    }
    EXPECT_FALSE(ostrim_test::HasUnreapedChild());
    EXPECT_EQ(ostrim_test::OpenFds(), fdsBefore);
}

}  // namespace
