// The pool at its edges, over real servers: slots whose starts keep failing,
// every server held, the statistics of each server, a shutdown under load,
// calls that never reached a server, a logger that ends the pool or blocks,
// and a low process limit.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "MessageOf.h"
#include "PoolTestSupport.h"
#include "ProcFile.h"
#include "RecordingLogger.h"
#include "SignalDisposition.h"
#include "ostrim/ServerPool.h"

namespace {

using ostrim::CServerPool;
using ostrim_test::Alive;
using ostrim_test::OptionsOf;
using ostrim_test::PoolCall;
using ostrim_test::PoolEndpoint;
using ostrim_test::PoolRequest;
using ostrim_test::RunningPool;
using ostrim_test::TempPath;
using ostrim_test::WaitFor;
using Clock = std::chrono::steady_clock;
using State = CServerPool::ServerState;
using std::chrono::milliseconds;

CServerPool::ServerStats SlotOf(const CServerPool& pool, std::size_t endpoint, std::size_t slot) {
    return pool.GetStats().at(endpoint).slots.at(slot);
}

std::uint64_t FailedStarts(const CServerPool& pool, std::size_t endpoint) {
    return pool.GetStats().at(endpoint).failedStarts;
}

void Touch(const std::string& path) { std::ofstream(path).put('\n'); }

TEST(ServerPoolEdge, SlotsInACrashLoopNeitherHideRunningServersNorMakeAnIdlePoolWait) {
    ostrim_test::IgnoreSigpipe ignore;
    // Two healthy servers, both leased, beside one that never starts: a wait
    // runs to its limit, however often the third has failed.
    {
        const std::string starts = TempPath("crash_loop");
        auto options =
            OptionsOf({PoolEndpoint("good", 2), PoolEndpoint("bad", 1, {"start-exit", starts})});
        // Three failed starts well before the fourth: the first count that
        // used to equal the number of slots lasts about a second.
        options.restartBackoff = milliseconds(300);
        options.maxRestartBackoff = milliseconds(10000);
        auto pool = CServerPool::Create(options);
        ASSERT_TRUE(WaitFor([&] { return Alive(*pool) == 2; }));
        CServerPool::Lease first = pool->Acquire();
        CServerPool::Lease second = pool->Acquire();
        ASSERT_TRUE(WaitFor([&] { return FailedStarts(*pool, 1) >= 3; }));
        const auto start = Clock::now();
        const std::string message = ostrim_test::MessageOf<ostrim::CNoServerFreeException>(
            [&] { pool->Acquire(milliseconds(300)); });
        EXPECT_GE(Clock::now() - start, milliseconds(300));
        EXPECT_NE(message.find("No server of the pool became free within the wait"),
                  std::string::npos)
            << message;

        const auto stats = pool->GetStats();
        EXPECT_EQ(stats[0].alive, 2u);
        for (const auto& slot : stats[0].slots) {
            EXPECT_EQ(slot.state, State::Leased) << slot.name;
            EXPECT_GT(slot.pid, 0) << slot.name;
            EXPECT_EQ(slot.host, "");
        }
        ASSERT_EQ(stats[1].slots.size(), 1u);
        EXPECT_EQ(stats[1].slots[0].name, "bad#1");
        EXPECT_EQ(stats[1].slots[0].state, State::Failed);
        EXPECT_EQ(stats[1].slots[0].pid, -1);
        EXPECT_NE(stats[1].slots[0].lastReason.find("refusing to start"), std::string::npos)
            << stats[1].slots[0].lastReason;
        ::unlink(starts.c_str());
    }
    // Every server of the pool failing again and again: a call fails at
    // once, and works again once they start.
    {
        const std::string gate = TempPath("gate");
        Touch(gate);
        auto options = OptionsOf({PoolEndpoint("gated", 2, {"serve-if", gate})});
        options.restartBackoff = milliseconds(10);
        options.maxRestartBackoff = milliseconds(50);
        options.waitLimit = std::chrono::seconds(60);
        auto pool = RunningPool(options);
        ::unlink(gate.c_str());
        for (std::size_t n = 0; n < 2; ++n) ASSERT_EQ(::kill(SlotOf(*pool, 0, n).pid, SIGKILL), 0);
        ASSERT_TRUE(WaitFor([&] {
            return FailedStarts(*pool, 0) >= 6 && SlotOf(*pool, 0, 0).state == State::Failed &&
                   SlotOf(*pool, 0, 1).state == State::Failed;
        }));
        const std::string message = ostrim_test::MessageOf<std::runtime_error>(
            [&] { pool->Invoke(PoolRequest(*pool, pool->GetRootHandle(), "echo")); });
        EXPECT_EQ(message.rfind("No server of the pool is running; gated: start failed: ", 0), 0u)
            << message;
        Touch(gate);
        ASSERT_TRUE(WaitFor([&] { return Alive(*pool) == 2; }));
        EXPECT_EQ(PoolCall(*pool, pool->GetRootHandle(), "echo", {{"id", "back"}})->GetAttr("id"),
                  "back");
        ::unlink(gate.c_str());
    }
}

TEST(ServerPoolEdge, ALeasedServerThatDiesShowsAsFailedAtOnce) {
    ostrim_test::IgnoreSigpipe ignore;
    auto pool = RunningPool(OptionsOf({PoolEndpoint("a", 2)}));
    CServerPool::Lease lease = pool->Acquire();
    const std::string pid =
        PoolCall(*lease.GetInvoker(), lease.GetRootHandle(), "echo")->GetAttr("pid");
    std::size_t leased = 2;
    for (std::size_t n = 0; n < 2; ++n) {
        const auto& slot = SlotOf(*pool, 0, n);
        if (slot.state == State::Leased)
            leased = n;
        else
            EXPECT_EQ(slot.state, State::Idle);
    }
    ASSERT_LT(leased, 2u);
    EXPECT_EQ(std::to_string(SlotOf(*pool, 0, leased).pid), pid);

    ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
    // Still held by the lease, and already known dead.
    ASSERT_TRUE(WaitFor([&] { return SlotOf(*pool, 0, leased).state == State::Failed; }));
    EXPECT_NE(SlotOf(*pool, 0, leased).lastReason.find("signal: 9"), std::string::npos)
        << SlotOf(*pool, 0, leased).lastReason;
    const auto stats = pool->GetStats()[0];
    EXPECT_EQ(stats.alive, 1u);
    EXPECT_EQ(stats.restarts, 0u);
    { CServerPool::Lease ended = std::move(lease); }
    ASSERT_TRUE(WaitFor([&] { return Alive(*pool) == 2; }));
    EXPECT_EQ(pool->GetStats()[0].restarts, 1u);
}

TEST(ServerPoolEdge, AThreadHoldingEveryServerInLeasesIsRefusedAtOnceAndOthersWaitTheirTime) {
    ostrim_test::IgnoreSigpipe ignore;
    auto options = OptionsOf({PoolEndpoint("a", 2)});
    options.waitLimit = std::chrono::seconds(60);
    auto pool = RunningPool(options);
    auto first = std::make_unique<CServerPool::Lease>(pool->Acquire());
    CServerPool::Lease second = pool->Acquire();
    const std::string message = ostrim_test::MessageOf<std::logic_error>(
        [&] { pool->Invoke(PoolRequest(*pool, pool->GetRootHandle(), "echo")); });
    EXPECT_NE(message.find("the calling thread holds every server in leases"), std::string::npos)
        << message;
    // Another thread may get one of them: it waits.
    std::thread([&] {
        const auto start = Clock::now();
        try {
            pool->Invoke(PoolRequest(*pool, pool->GetRootHandle(), "echo"), milliseconds(200));
            ADD_FAILURE() << "answered while every server was leased";
        } catch (const ostrim::CNoServerFreeException& e) {
            EXPECT_GE(Clock::now() - start, milliseconds(200));
            EXPECT_GE(e.GetWait(), milliseconds(200));
        }
    }).join();
    first.reset();
    EXPECT_EQ(PoolCall(*pool, pool->GetRootHandle(), "echo", {{"id", "1"}})->GetAttr("id"), "1");
}

TEST(ServerPoolEdge, ShutdownFailsWaitsAndNewCallsAtOnceAndGivesCallsInFlightTheirGrace) {
    ostrim_test::IgnoreSigpipe ignore;
    const milliseconds grace(4000);
    auto options = OptionsOf({PoolEndpoint("a", 2)});
    options.endpoints[0].options.stopGrace = grace;
    auto pool = RunningPool(options);
    auto work = [&](const std::string& delay) {
        return PoolRequest(*pool, pool->GetRootHandle(), "work",
                           {{"id", delay}, {"delay_ms", delay}});
    };
    std::string shortAnswer;
    std::string longFailure;
    std::string waiterFailure;
    std::thread shortCall([&] { shortAnswer = pool->Invoke(work("1500"))->GetAttr("id"); });
    std::thread longCall([&] {
        longFailure = ostrim_test::MessageOf<ostrim::io::event::CCancelException>(
            [&] { pool->Invoke(work("60000")); });
    });
    ASSERT_TRUE(WaitFor([&] { return pool->GetStats()[0].busy == 2; }));
    std::thread waiter([&] {
        waiterFailure = ostrim_test::MessageOf<std::logic_error>([&] { pool->Acquire(); });
    });
    ASSERT_TRUE(WaitFor([&] { return pool->GetWaiting() == 1; }));

    const auto start = Clock::now();
    pool->Shutdown();
    EXPECT_GE(Clock::now() - start, grace);
    EXPECT_TRUE(ostrim_test::Children().empty());
    shortCall.join();
    longCall.join();
    waiter.join();
    EXPECT_EQ(shortAnswer, "1500");
    EXPECT_EQ(longFailure, "Call cancelled.");
    EXPECT_EQ(waiterFailure, "The server pool has been shut down");
    EXPECT_EQ(ostrim_test::MessageOf<std::logic_error>([&] { pool->Invoke(work("0")); }),
              "The server pool has been shut down");
    pool->Shutdown();  // again: nothing more
}

TEST(ServerPoolEdge, ACallWhoseDeadlineHasPassedCostsItsServerNothing) {
    ostrim_test::IgnoreSigpipe ignore;
    auto pool = RunningPool(OptionsOf({PoolEndpoint("a", 1)}));
    const std::string pid = PoolCall(*pool, pool->GetRootHandle(), "echo")->GetAttr("pid");
    for (int i = 0; i < 3; ++i) {
        EXPECT_THROW(
            pool->Invoke(PoolRequest(*pool, pool->GetRootHandle(), "echo"), milliseconds(0)),
            ostrim::io::event::CTimeoutException);
    }
    EXPECT_EQ(PoolCall(*pool, pool->GetRootHandle(), "echo")->GetAttr("pid"), pid);
    const auto stats = pool->GetStats()[0];
    EXPECT_EQ(stats.restarts, 0u);
    EXPECT_EQ(stats.failedCalls, 0u);
    EXPECT_EQ(stats.slots[0].lastReason, "");
}

// Holds the only owner of a pool and lets go of it from whichever thread
// logs `trigger` first.
class DroppingLogger : public ostrim_test::RecordingLogger {
public:
    explicit DroppingLogger(std::string trigger) : trigger_(std::move(trigger)) {}
    void Hold(std::shared_ptr<CServerPool> pool) {
        std::lock_guard<std::mutex> guard(lock_);
        pool_ = std::move(pool);
    }
    void Error(const std::string& text, const std::exception& e) override {
        RecordingLogger::Error(text, e);
        if (text.find(trigger_) == std::string::npos) return;
        std::shared_ptr<CServerPool> last;
        {
            std::lock_guard<std::mutex> guard(lock_);
            last = std::move(pool_);
        }
        last.reset();  // the pool ends here, on the caller's thread
        std::lock_guard<std::mutex> guard(lock_);
        dropped_ = true;
    }
    bool Dropped() const {
        std::lock_guard<std::mutex> guard(lock_);
        return dropped_;
    }

private:
    const std::string trigger_;
    mutable std::mutex lock_;
    std::shared_ptr<CServerPool> pool_;
    bool dropped_ = false;
};

TEST(ServerPoolEdge, ALoggerThatEndsThePoolOnASlotThreadLetsItFinishThere) {
    ostrim_test::IgnoreSigpipe ignore;
    auto logger = std::make_shared<DroppingLogger>("Server pool: a#1 ended.");
    auto options = OptionsOf({PoolEndpoint("a", 2)});
    options.logger = logger;
    auto pool = RunningPool(options);
    const int pid = SlotOf(*pool, 0, 0).pid;
    logger->Hold(std::move(pool));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(WaitFor([&] { return logger->Dropped(); }));
    // Both servers stopped, the pool's threads gone (none is left to
    // restart the killed one).
    EXPECT_TRUE(WaitFor([] { return ostrim_test::Children().empty(); }));
    EXPECT_FALSE(logger->HasPrefix("I Server pool: a#1 started again"));
}

// Waits, up to a limit, for a line that a slot thread logs after it has
// taken the pool's lock; meanwhile the thread that logs `blocking` is held.
class WaitingLogger : public ostrim_test::RecordingLogger {
public:
    WaitingLogger(std::string blocking, std::string awaited)
        : blocking_(std::move(blocking)), awaited_(std::move(awaited)) {}
    void Error(const std::string& text, const std::exception& e) override {
        RecordingLogger::Error(text, e);
        std::unique_lock<std::mutex> lock(lock_);
        if (text.find(awaited_) != std::string::npos) {
            seen_ = true;
            changed_.notify_all();
        }
        if (text.find(blocking_) != std::string::npos)
            sawInTime_ = changed_.wait_for(lock, std::chrono::seconds(20), [&] { return seen_; });
    }
    bool SawInTime() const {
        std::lock_guard<std::mutex> guard(lock_);
        return sawInTime_;
    }

private:
    const std::string blocking_, awaited_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool seen_ = false;
    bool sawInTime_ = false;
};

TEST(ServerPoolEdge, TheStartFailuresOfCreateAreLoggedWithoutThePoolsLock) {
    ostrim_test::IgnoreSigpipe ignore;
    // Create gives up first; the start under way ends later and its thread
    // records and logs that while the endpoint's failure is being logged.
    auto logger = std::make_shared<WaitingLogger>("endpoint slow could not be started",
                                                  "Server pool: slow#1 failed to start.");
    auto options = OptionsOf({PoolEndpoint("slow", 1, {"slow-exit", "500"})});
    options.logger = logger;
    options.startTimeout = milliseconds(50);
    EXPECT_EQ(ostrim_test::MessageOf<std::runtime_error>([&] { CServerPool::Create(options); }),
              "No server of the pool could be started");
    EXPECT_TRUE(logger->SawInTime());
    EXPECT_TRUE(ostrim_test::Children().empty());
}

// The threads of this process, as /proc says.
rlim_t OwnThreads() {
    const std::string status = ostrim_test::ReadProcFile("/proc/self/status");
    const auto at = status.find("\nThreads:");
    return at == std::string::npos ? 1 : std::stoul(status.substr(at + 9));
}

// Under a process limit of what this process runs now and `room` more, in
// a child of the test run as a user of its own (the limit counts every
// process and thread of the user; root has none).
void UnderProcessLimit(rlim_t room, std::size_t servers) {
    const uid_t user = 40000 + static_cast<uid_t>(::getpid() % 20000);
    if (::setgid(user) != 0 || ::setuid(user) != 0) std::_Exit(90);
    const rlim_t limit = OwnThreads() + room;
    const rlimit bound{limit, limit};
    if (::setrlimit(RLIMIT_NPROC, &bound) != 0) std::_Exit(91);
    auto logger = std::make_shared<ostrim_test::RecordingLogger>();
    auto options = OptionsOf({PoolEndpoint("a", servers)});
    options.logger = logger;
    options.restartBackoff = milliseconds(50);
    options.maxRestartBackoff = milliseconds(200);
    // Starts that race for the last processes may all fail; Create tries
    // them again within this.
    options.startTimeout = milliseconds(3000);
    auto named = [&](const std::string& what) {
        for (const auto& line : logger->Lines()) {
            if (line.find(what) != std::string::npos &&
                line.find("RLIMIT_NPROC") != std::string::npos)
                return line;
        }
        return std::string();
    };
    std::string outcome;
    try {
        auto pool = CServerPool::Create(options);
        const std::string pid = PoolCall(*pool, pool->GetRootHandle(), "echo")->GetAttr("pid");
        WaitFor([&] { return !named("failed to start.").empty(); });
        outcome = "answered by " + pid + "; " + named("failed to start.");
    } catch (const std::exception& e) {
        outcome = std::string("threw: ") + e.what() + "; " + named("cannot be started.");
    }
    std::fprintf(stderr, "%s\n", outcome.c_str());
    std::fflush(stderr);
    std::_Exit(0);
}

TEST(ServerPoolEdge, CreateUnderALowProcessLimitStartsWhatItCanAndNamesTheLimit) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as a user of its own";
    ostrim_test::IgnoreSigpipe ignore;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Room for the pool's threads (its exit watch, one per slot) and a few
    // servers, each a process and its error thread: some start, the others
    // fail and are tried again.
    EXPECT_EXIT(
        UnderProcessLimit(1 + 8 + 8, 8), testing::ExitedWithCode(0),
        "answered by [0-9]+; E Server pool: a#[0-9]+ failed to start[.] [|] .*RLIMIT_NPROC");
    // Room for a few of the slots' threads only: the pool starts nothing
    // (and says so once its start time is up), and says which slots got no
    // thread, and why.
    EXPECT_EXIT(UnderProcessLimit(1 + 4, 16), testing::ExitedWithCode(0),
                "threw: No server of the pool could be started; E Server pool: a#[0-9]+ cannot "
                "be started[.] [|] no thread to start it: .*RLIMIT_NPROC");
}

}  // namespace
