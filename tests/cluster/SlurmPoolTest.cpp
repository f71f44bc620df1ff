// Pools over a Slurm allocation on a real test cluster: servers spread over
// the allocation's nodes, a node that dies under load costs only its own
// calls and comes back into use, and servers with a one-minute time limit
// are retired ahead of it without a failed call.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ClusterTestSupport.h"
#include "PoolTestSupport.h"
#include "ostrim/ServerPool.h"
#include "ostrim/SlurmAllocation.h"

namespace {

using ostrim::CServerPool;
using ostrim_test::Clock;
using ostrim_test::Within;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Each message's limit, and room for a loaded machine.
constexpr seconds kLimit(5);
constexpr seconds kSlack(10);

struct Outcome {
    Clock::time_point start, end;
    bool failed;
    std::string pid;
};

// Callers that keep the pool busy with short calls until stopped.
class Load {
public:
    Load(CServerPool& pool, int threads) {
        for (int t = 0; t < threads; ++t)
            threads_.emplace_back([this, &pool, t] {
                for (int n = 0; !stop_; ++n) {
                    const std::string id = std::to_string(t) + "." + std::to_string(n);
                    Outcome outcome{Clock::now(), {}, false, {}};
                    try {
                        auto answer = pool.Invoke(ostrim_test::PoolRequest(
                            pool, pool.GetRootHandle(), "work", {{"id", id}, {"delay_ms", "20"}}));
                        outcome.pid = answer->GetAttr("pid");
                        if (answer->GetAttr("id") != id) Fault("wrong answer for " + id);
                    } catch (const ostrim::CRequestNotWritten&) {
                        Fault("unretried call " + id);
                    } catch (const std::exception& e) {
                        outcome.failed = true;
                    }
                    outcome.end = Clock::now();
                    std::lock_guard<std::mutex> guard(lock_);
                    outcomes_.push_back(outcome);
                }
            });
    }
    ~Load() { Stop(); }
    void Stop() {
        stop_ = true;
        for (auto& thread : threads_)
            if (thread.joinable()) thread.join();
    }
    std::vector<Outcome> Outcomes() {
        std::lock_guard<std::mutex> guard(lock_);
        return outcomes_;
    }
    std::vector<std::string> Faults() {
        std::lock_guard<std::mutex> guard(lock_);
        return faults_;
    }
    // Calls answered since `since` by one of `pids` (any when empty).
    std::size_t AnsweredSince(Clock::time_point since, const std::set<std::string>& pids = {}) {
        std::size_t count = 0;
        for (const auto& o : Outcomes())
            if (!o.failed && o.start >= since && (pids.empty() || pids.count(o.pid))) ++count;
        return count;
    }

private:
    void Fault(const std::string& text) {
        std::lock_guard<std::mutex> guard(lock_);
        faults_.push_back(text);
    }
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<Outcome> outcomes_;
    std::vector<std::string> faults_;
    std::vector<std::thread> threads_;
};

std::string PrintStats(const std::vector<CServerPool::EndpointStats>& stats) {
    std::string text;
    for (const auto& e : stats)
        text += e.name + ": alive " + std::to_string(e.alive) + ", calls " +
                std::to_string(e.calls) + ", failed " + std::to_string(e.failedCalls) +
                ", restarts " + std::to_string(e.restarts) + ", failed starts " +
                std::to_string(e.failedStarts) + ", retired " + std::to_string(e.retired) +
                ", last failure: " + e.lastFailure + "\n";
    return text;
}

class SlurmPoolTest : public ostrim_test::ClusterTest<3> {
protected:
    // The pool servers running in the node's namespace, by pid.
    std::set<std::string> ServersOn(const ostrim_test::ClusterNode& node) {
        std::set<std::string> pids;
        for (const auto& line : cluster_->Leftovers(node))
            if (line.find(ostrim_test::PoolServerPath()) != std::string::npos)
                pids.insert(line.substr(0, line.find(' ')));
        return pids;
    }
    std::shared_ptr<CServerPool> Pool(ostrim::Launcher launcher, std::size_t servers,
                                      milliseconds retireMargin = seconds(30)) {
        CServerPool::Options options;
        auto endpoint = ostrim_test::PoolEndpoint("slurm", servers);
        endpoint.options.launcher = std::move(launcher);
        endpoint.options.timeout = kLimit;
        endpoint.retireMargin = retireMargin;
        options.endpoints.push_back(endpoint);
        options.logger = logger_;
        options.restartBackoff = milliseconds(200);
        options.maxRestartBackoff = seconds(2);
        return CServerPool::Create(options);
    }
    bool AllAlive(CServerPool& pool, std::size_t servers) {
        return Within(seconds(60), [&] { return pool.GetStats()[0].alive == servers; });
    }
};

TEST_F(SlurmPoolTest, DyingNodeCostsOnlyItsCallsAndIsUsedAgainOnceBack) {
    auto allocation = ostrim::SlurmAllocation::Create(ostrim::SlurmTarget(), 3, seconds(30));
    ASSERT_EQ(allocation->JobIds().size(), 1u);
    auto pool = Pool(allocation->GetLauncher(), 6);
    ASSERT_TRUE(AllAlive(*pool, 6));
    // Spread: two on each node.
    for (const auto& node : cluster_->Nodes()) EXPECT_EQ(ServersOn(node).size(), 2u) << node.name;

    Load load(*pool, 16);
    ASSERT_TRUE(
        Within(seconds(30), [&] { return load.AnsweredSince(Clock::time_point()) >= 200; }));
    const auto& dying = Node(0);
    const auto dead = ServersOn(dying);
    const auto killedAt = Clock::now();
    cluster_->Kill(dying);
    // Its two servers are started again on the nodes left.
    ASSERT_TRUE(Within(seconds(90), [&] {
        return pool->GetStats()[0].restarts >= 2 && pool->GetStats()[0].alive == 6;
    })) << PrintStats(pool->GetStats());
    const auto restartedAt = Clock::now();
    EXPECT_GT(load.AnsweredSince(restartedAt - seconds(1)), 0u);
    EXPECT_GT(load.AnsweredSince(killedAt), 0u);

    cluster_->Revive(dying);
    const auto revivedAt = Clock::now();
    // Servers that end on another node now are started on the one back.
    const auto& other = Node(1);
    const auto killed = ServersOn(other);
    for (const auto& pid : killed) ::kill(std::stoi(pid), SIGKILL);
    EXPECT_TRUE(Within(seconds(90), [&] {
        const auto back = ServersOn(dying);
        return !back.empty() && load.AnsweredSince(revivedAt, back) > 0;
    })) << "the node that came back is not used";
    load.Stop();
    for (const auto& fault : load.Faults()) ADD_FAILURE() << fault;

    // Failed calls: those in flight on the dying node (one per server at
    // most), each within its limit, and those on the servers killed later:
    // the one in flight, and one more that srun took in before it saw its
    // task end.
    std::size_t beforeRevive = 0, afterRevive = 0;
    for (const auto& o : load.Outcomes()) {
        if (!o.failed) continue;
        EXPECT_GE(o.end, killedAt);
        EXPECT_LT(o.end - o.start, kLimit + seconds(5) + kSlack);
        (o.end < revivedAt ? beforeRevive : afterRevive)++;
    }
    EXPECT_LE(beforeRevive, dead.size());
    EXPECT_LE(afterRevive, 2 * killed.size());
    pool.reset();
    allocation.reset();
    ExpectNothingLeft();
}

TEST_F(SlurmPoolTest, AllocationsThatCannotBeHadFailWithSlurmsReasonAndLeaveNoJob) {
    ostrim::SlurmTarget nowhere;
    nowhere.partition = "nowhere";
    try {
        ostrim::SlurmAllocation::Create(nowhere, 1, seconds(5));
        ADD_FAILURE() << "allocated";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Invalid partition name specified"), std::string::npos)
            << e.what();
    }
    // Every node held by another job: the wait is bounded, and what was
    // asked for is withdrawn.
    cluster_->Tool({"salloc", "--no-shell", "--exclusive", "--nodes=3"});
    const auto start = Clock::now();
    try {
        ostrim::SlurmAllocation::Create(ostrim::SlurmTarget(), 3, seconds(2));
        ADD_FAILURE() << "allocated";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Slurm allocation of 3 node(s) failed: "),
                  std::string::npos)
            << e.what();
    }
    EXPECT_GE(ostrim_test::SecondsSince(start), 2);
    EXPECT_LT(ostrim_test::SecondsSince(start), 2 + 15 + kSlack.count());
    EXPECT_EQ(cluster_->Jobs().size(), 1u) << ::testing::PrintToString(cluster_->Jobs());
    cluster_->Tool({"scancel", "--user=" + std::to_string(::getuid())});
    ExpectNothingLeft();
}

// Two rotations of every server under calls from 8 threads, not one failing.
void ExpectRotationsWithoutFailure(CServerPool& pool, std::size_t servers,
                                   ostrim_test::RecordingLogger& logger) {
    ASSERT_TRUE(Within(seconds(60), [&] { return pool.GetStats()[0].alive == servers; }));
    Load load(pool, 8);
    const bool rotated =
        Within(seconds(200), [&] { return pool.GetStats()[0].retired >= 2 * servers; });
    load.Stop();
    EXPECT_TRUE(rotated) << PrintStats(pool.GetStats());
    for (const auto& fault : load.Faults()) ADD_FAILURE() << fault;
    std::size_t failed = 0;
    for (const auto& o : load.Outcomes()) failed += o.failed ? 1 : 0;
    EXPECT_EQ(failed, 0u);
    EXPECT_GT(load.AnsweredSince(Clock::time_point()), 1000u);
    const auto stats = pool.GetStats()[0];
    EXPECT_EQ(stats.failedCalls, 0u);
    EXPECT_EQ(stats.restarts, 0u) << "a server ended other than by retirement: "
                                  << stats.lastFailure;
    EXPECT_TRUE(logger.HasPrefix("I Server pool: slurm#1 retired ahead of its time limit"));
}

TEST_F(SlurmPoolTest, JobsOfTheirOwnAreRetiredAheadOfTheirTimeLimit) {
    ostrim::SlurmTarget target;
    target.timeLimit = std::chrono::minutes(1);
    // Retired 25 s before the limit: two rotations within about 75 s.
    auto pool = Pool(ostrim::SlurmLauncher(target), 3, seconds(25));
    ExpectRotationsWithoutFailure(*pool, 3, *logger_);
    pool.reset();
    ExpectNothingLeft();
}

TEST_F(SlurmPoolTest, StepsMoveToANewAllocationAheadOfTheOldOnesTimeLimit) {
    ostrim::SlurmTarget target;
    target.timeLimit = std::chrono::minutes(1);
    auto allocation = ostrim::SlurmAllocation::Create(target, 3, seconds(30));
    const auto first = allocation->JobIds();
    auto pool = Pool(allocation->GetLauncher(), 3, seconds(25));
    ExpectRotationsWithoutFailure(*pool, 3, *logger_);
    // The first allocation was given up once its steps had gone.
    for (const auto& job : allocation->JobIds()) EXPECT_NE(job, first.front());
    pool.reset();
    allocation.reset();
    ExpectNothingLeft();
}

}  // namespace
