// A pool over three test hosts (network namespaces with their own sshd),
// two servers on each: one host is cut from the network under load, then
// healed.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PoolTestSupport.h"
#include "RecordingLogger.h"
#include "SignalDisposition.h"
#include "TestHosts.h"
#include "ostrim/Launcher.h"
#include "ostrim/ServerPool.h"

namespace {

using ostrim::CServerPool;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The limit of each message, one poll slice of the library's waits, and room
// for a loaded machine on top.
constexpr seconds kLimit(4);
constexpr seconds kSlice(5);
constexpr seconds kSlack(10);

bool WaitFor(const std::function<bool()>& done, seconds limit) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
}

struct Outcome {
    Clock::time_point start;
    Clock::duration took;
    bool failed;
};

TEST(ServerPoolRemote, ACutHostFailsOnlyItsCallsAndIsStartedAgainWhenHealed) {
    ostrim_test::IgnoreSigpipe ignore;
    ostrim_test::TestHosts hosts(3);
    if (!hosts.SkipReason().empty()) GTEST_SKIP() << hosts.SkipReason();
    auto logger = std::make_shared<ostrim_test::RecordingLogger>();
    CServerPool::Options options;
    for (const auto& host : hosts.Hosts()) {
        CServerPool::Endpoint endpoint = ostrim_test::PoolEndpoint(host.name, 2);
        endpoint.options.launcher = ostrim::SshLauncher(hosts.Target(host));
        endpoint.options.timeout = kLimit;
        options.endpoints.push_back(endpoint);
    }
    options.logger = logger;
    options.restartBackoff = milliseconds(200);
    options.maxRestartBackoff = seconds(2);
    auto pool = CServerPool::Create(options);
    auto stats = [&] { return pool->GetStats(); };
    ASSERT_TRUE(WaitFor(
        [&] {
            for (const auto& entry : stats())
                if (entry.alive != 2) return false;
            return true;
        },
        seconds(60)));
    // Each server says where it runs; its pid is the local ssh's.
    const auto started = stats();
    for (std::size_t e = 0; e < started.size(); ++e) {
        for (const auto& slot : started[e].slots) {
            EXPECT_EQ(slot.host, hosts.Target(hosts.Hosts()[e]).host) << slot.name;
            EXPECT_EQ(slot.state, CServerPool::ServerState::Idle) << slot.name;
            EXPECT_GT(slot.pid, 0) << slot.name;
        }
    }

    std::mutex lock;
    std::vector<Outcome> outcomes;
    std::vector<std::string> faults;
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 6; ++t) {
        callers.emplace_back([&, t] {
            for (int n = 0; !stop; ++n) {
                const std::string id = std::to_string(t) + "." + std::to_string(n);
                const auto start = Clock::now();
                bool failed = false;
                try {
                    auto response = pool->Invoke(ostrim_test::PoolRequest(
                        *pool, pool->GetRootHandle(), "work", {{"id", id}, {"delay_ms", "20"}}));
                    if (response->GetAttr("id") != id) {
                        std::lock_guard<std::mutex> guard(lock);
                        faults.push_back("wrong answer for " + id);
                    }
                } catch (const ostrim::CRequestNotWritten& e) {
                    std::lock_guard<std::mutex> guard(lock);
                    faults.push_back("unretried call " + id);
                } catch (const std::exception&) {
                    failed = true;
                }
                std::lock_guard<std::mutex> guard(lock);
                outcomes.push_back({start, Clock::now() - start, failed});
            }
        });
    }
    auto succeededSince = [&](Clock::time_point since) {
        std::lock_guard<std::mutex> guard(lock);
        std::size_t count = 0;
        for (const auto& outcome : outcomes)
            if (!outcome.failed && outcome.start >= since) ++count;
        return count;
    };

    const auto& cutHost = hosts.Hosts()[0];
    ASSERT_TRUE(WaitFor([&] { return succeededSince(Clock::time_point()) >= 60; }, seconds(60)));
    const auto beforeCut = stats();
    const auto cutAt = Clock::now();
    hosts.Cut(cutHost);
    // Long enough for the cut host's calls to run out their limit and for
    // its restarts to fail a few times.
    ASSERT_TRUE(WaitFor([&] { return stats()[0].failedStarts >= 2; }, seconds(60)));
    const auto cutStats = stats();
    const auto healAt = Clock::now();
    hosts.Heal(cutHost);
    // Started again, and carrying calls again.
    const bool back = WaitFor(
        [&] {
            const auto now = stats();
            return now[0].alive == 2 && now[0].calls > cutStats[0].calls + 5;
        },
        seconds(60));
    stop = true;
    for (auto& caller : callers) caller.join();
    for (const auto& fault : faults) ADD_FAILURE() << fault;
    EXPECT_TRUE(back) << "the healed host's servers did not come back";

    const auto after = stats();
    // The other hosts carried the calls meanwhile, and failed none.
    EXPECT_GT(succeededSince(cutAt), 0u);
    for (std::size_t e = 1; e < after.size(); ++e) {
        EXPECT_GT(cutStats[e].calls, beforeCut[e].calls) << after[e].name;
        EXPECT_EQ(after[e].failedCalls, 0u) << after[e].name;
        EXPECT_EQ(after[e].restarts, 0u) << after[e].name;
    }
    // The cut host's calls failed within their limits: at most one per
    // server that was cut, since a server that failed is replaced.
    std::size_t failures = 0;
    for (const auto& outcome : outcomes) {
        if (!outcome.failed) continue;
        ++failures;
        EXPECT_LT(outcome.took, kLimit + kSlice + kSlack);
        EXPECT_GE(outcome.start + outcome.took, cutAt);
        EXPECT_LT(outcome.start, healAt);
    }
    EXPECT_LE(failures, 2u);
    EXPECT_EQ(after[0].failedCalls, failures);
    EXPECT_GE(after[0].restarts, 2u);
    EXPECT_GE(after[0].failedStarts, 2u);
    EXPECT_TRUE(logger->HasPrefix("E Server pool: " + cutHost.name + "#1 ended. | ") ||
                logger->HasPrefix("E Server pool: " + cutHost.name + "#2 ended. | "));
    EXPECT_TRUE(logger->HasPrefix("I Server pool: " + cutHost.name + "#1 started again") &&
                logger->HasPrefix("I Server pool: " + cutHost.name + "#2 started again"));

    pool.reset();
    EXPECT_EQ(ostrim_test::ChildrenExcept(hosts.Pid()), std::vector<int>());
    // What the cut left on its host ends once sshd finds its client gone.
    for (const auto& host : hosts.Hosts()) {
        EXPECT_TRUE(WaitFor([&] { return hosts.Leftovers(host).empty(); }, seconds(30)))
            << host.name;
    }
}

}  // namespace
