// Sixteen threads call through a pool while another kills a random server
// with SIGKILL every 100 ms: answers match their requests, only calls whose
// request was written to a killed server fail (none at all when the
// stateless calls are marked idempotent), and the pool restarts exactly
// what was killed.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PoolTestSupport.h"
#include "RecordingLogger.h"
#include "SignalDisposition.h"
#include "ostrim/IdempotentCall.h"
#include "ostrim/ServerPool.h"

namespace {

using ostrim::CServerPool;
using ostrim_test::PoolEndpoint;
using ostrim_test::PoolRequest;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the callers saw.
struct Seen {
    std::mutex lock;
    std::set<pid_t> serving;  // pids that answered
    std::uint64_t answers = 0;
    std::uint64_t failures = 0;         // stateless calls
    std::uint64_t sessionFailures = 0;  // calls on a lease
    std::vector<std::string> faults;    // what must not happen

    void Fault(const std::string& text) {
        std::lock_guard<std::mutex> guard(lock);
        faults.push_back(text);
    }
};

bool IsError(const ostrim::DataPtr& response) {
    return response->HasSubObj("__api_internal_err") || response->HasSubObj("__exception_obj");
}

// One stateless call of one of three kinds, marked idempotent or not.
void StatelessCall(CServerPool& pool, Seen& seen, const std::string& id, int kind,
                   bool idempotent) {
    std::map<std::string, std::string> attrs{{"id", id}};
    std::string method = "echo";
    if (kind == 0) {
        attrs["value"] = "small " + id;
    } else if (kind == 1) {
        // Larger than a pipe's buffer: its write can be cut by a death.
        attrs["value"] = std::string(200000, 'b') + id;
    } else {
        method = "work";
        attrs["value"] = "work " + id;
        attrs["delay_ms"] = "1";
    }
    try {
        const auto request = PoolRequest(pool, pool.GetRootHandle(), method, attrs);
        std::optional<ostrim::CIdempotentCall> mark;
        if (idempotent) mark.emplace(request);
        auto response = pool.Invoke(request);
        if (IsError(response) || response->GetAttr("id") != id ||
            response->GetAttr("value") != attrs["value"])
            seen.Fault("answer does not match request " + id);
        std::lock_guard<std::mutex> guard(seen.lock);
        ++seen.answers;
        seen.serving.insert(std::stoi(response->GetAttr("pid")));
    } catch (const ostrim::CRequestNotWritten&) {
        seen.Fault("a call that was never written left the pool unretried: " + id);
    } catch (const ostrim::io::event::CTimeoutException& e) {
        seen.Fault(std::string("time-out: ") + e.what());
    } catch (const std::exception& e) {
        if (idempotent) seen.Fault(std::string("an idempotent call failed: ") + e.what());
        std::lock_guard<std::mutex> guard(seen.lock);
        ++seen.failures;
    }
}

// A session on a lease: a counter made and added to; it stops at its first
// failure, which a lease cannot retry.
void Session(CServerPool& pool, Seen& seen, const std::string& id) {
    CServerPool::Lease lease = pool.Acquire();
    auto invoker = lease.GetInvoker();
    try {
        auto made = invoker->Invoke(PoolRequest(*invoker, lease.GetRootHandle(), "counter"));
        if (IsError(made)) return seen.Fault("counter not made in session " + id);
        const std::string pid = made->GetAttr("pid");
        const std::uint64_t counter = std::stoull(made->GetAttr("result"));
        {
            std::lock_guard<std::mutex> guard(seen.lock);
            ++seen.answers;
        }
        for (int by = 1; by <= 3; ++by) {
            auto added = invoker->Invoke(
                PoolRequest(*invoker, counter, "add", {{"by", std::to_string(by)}}));
            if (IsError(added) || added->GetAttr("pid") != pid ||
                added->GetAttr("result") != std::to_string(by * (by + 1) / 2))
                seen.Fault("session " + id + " left its server or lost its counter");
            std::lock_guard<std::mutex> guard(seen.lock);
            ++seen.answers;
        }
    } catch (const ostrim::io::event::CTimeoutException& e) {
        seen.Fault(std::string("time-out in a session: ") + e.what());
    } catch (const std::exception&) {
        std::lock_guard<std::mutex> guard(seen.lock);
        ++seen.sessionFailures;
    }
}

void KillStorm(bool idempotent) {
    ostrim_test::IgnoreSigpipe ignore;
    auto logger = std::make_shared<ostrim_test::RecordingLogger>();
    CServerPool::Options options;
    options.endpoints = {PoolEndpoint("a", 3), PoolEndpoint("b", 3)};
    options.logger = logger;
    options.restartBackoff = milliseconds(50);
    auto pool = CServerPool::Create(options);

    Seen seen;
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 16; ++t) {
        callers.emplace_back([&, t] {
            for (int n = 0; !stop; ++n) {
                const std::string id = std::to_string(t) + "." + std::to_string(n);
                if (n % 16 == 15) {
                    Session(*pool, seen, id);
                } else {
                    StatelessCall(*pool, seen, id, n % 3, idempotent);
                }
            }
        });
    }

    std::set<pid_t> killed;
    std::mt19937 random(std::random_device{}());
    const auto end = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < end) {
        std::this_thread::sleep_for(milliseconds(100));
        // A server that has answered (so started) and still runs.
        std::vector<pid_t> candidates;
        {
            std::lock_guard<std::mutex> guard(seen.lock);
            for (const auto& child : ostrim_test::Children()) {
                if (child.state != 'Z' && seen.serving.count(child.pid) && !killed.count(child.pid))
                    candidates.push_back(child.pid);
            }
        }
        if (candidates.empty()) continue;
        const pid_t victim = candidates[random() % candidates.size()];
        if (::kill(victim, SIGKILL) == 0) killed.insert(victim);
    }
    stop = true;
    for (auto& caller : callers) caller.join();

    for (const auto& fault : seen.faults) ADD_FAILURE() << fault;
    const std::uint64_t kills = killed.size();
    EXPECT_GE(kills, 10u);  // the load went on while servers died
    EXPECT_GT(seen.answers, 100u);
    // Each server serves one call at a time: a kill fails at most one.
    EXPECT_LE(seen.failures + seen.sessionFailures, kills);

    auto totals = [&] {
        CServerPool::EndpointStats sum;
        for (const auto& entry : pool->GetStats()) {
            sum.alive += entry.alive;
            sum.restarts += entry.restarts;
            sum.failedCalls += entry.failedCalls;
            sum.failedStarts += entry.failedStarts;
        }
        return sum;
    };
    const auto limit = Clock::now() + std::chrono::seconds(20);
    while ((totals().restarts < kills || totals().alive < 6) && Clock::now() < limit)
        std::this_thread::sleep_for(milliseconds(10));
    const auto sum = totals();
    EXPECT_EQ(sum.restarts, kills);
    EXPECT_EQ(sum.alive, 6u);
    EXPECT_EQ(sum.failedStarts, 0u);
    if (idempotent) {
        // A failed attempt counts on its server, although its call went on
        // on another.
        EXPECT_EQ(seen.failures, 0u);
        EXPECT_GE(sum.failedCalls, seen.sessionFailures);
    } else {
        EXPECT_EQ(sum.failedCalls, seen.failures + seen.sessionFailures);
    }

    // Every ending was one of the kills, logged once with its reason.
    std::uint64_t endings = 0;
    for (const auto& line : logger->Lines()) {
        if (line.rfind("E Server pool: ", 0) != 0 || line.find(" ended. | ") == std::string::npos)
            continue;
        ++endings;
        EXPECT_NE(line.find("Process killed by signal: 9."), std::string::npos) << line;
    }
    EXPECT_EQ(endings, kills);

    pool.reset();
    EXPECT_TRUE(ostrim_test::Children().empty());
}

TEST(ServerPoolKill, ServersKilledUnderLoadFailOnlyTheirWrittenCallsAndAreRestarted) {
    KillStorm(false);
}

// Marked idempotent, a call whose server died under it goes on on another.
TEST(ServerPoolKill, IdempotentCallsSurviveTheKills) { KillStorm(true); }

}  // namespace
