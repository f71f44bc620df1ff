// The pool over real server processes: routing of root calls, leases,
// starts that fail, waiting for a free server, and the ending.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "MessageOf.h"
#include "PoolTestSupport.h"
#include "RecordingLogger.h"
#include "SignalDisposition.h"
#include "ostrim/CallScope.h"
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
using std::chrono::milliseconds;

// A stateless call by the thread that holds every server in leases fails
// at once; the waits of others are what these tests look at.
void OnAnotherThread(const std::function<void()>& run) { std::thread(run).join(); }

// Eight rounds of two calls make 16, made one after another so that the pool's choice of endpoint
// can be predicted. Every request carries the pool's own root handle, which the pool has to
// exchange for the root handle of the server it picks.
TEST(ServerPool, RootCallsReachEveryEndpointWithTheServersOwnHandle) {
    ostrim_test::IgnoreSigpipe ignore;
    auto pool = RunningPool(OptionsOf({PoolEndpoint("a", 2), PoolEndpoint("b", 2)}));
    const std::string poolHandle = std::to_string(pool->GetRootHandle());

    std::set<std::string> pids;
    std::string serverRoot;
    for (int i = 0; i < 8; ++i) {
        // Built before the other call and sent after it, so that the check below can tell whether
        // Invoke left the pool's handle in the caller's request.
        auto request = PoolRequest(*pool, pool->GetRootHandle(), "root");
        // The dispatcher answers only a request for a handle it holds.
        auto response = PoolCall(*pool, pool->GetRootHandle(), "root");
        serverRoot = response->GetAttr("result");
        EXPECT_NE(serverRoot, poolHandle);
        pids.insert(response->GetAttr("pid"));
        // The caller's tree names the pool again afterwards.
        pids.insert(pool->Invoke(request)->GetAttr("pid"));
        EXPECT_EQ(request->GetAttr("__handle"), poolHandle);
    }
    // Only two distinct pids are certain, one for each endpoint; which of an endpoint's two
    // servers answers is left open.
    EXPECT_GE(pids.size(), 2u);
    // One call after another, while all are idle, takes the endpoints in turn.
    const auto stats = pool->GetStats();
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(stats[0].name, "a");
    EXPECT_EQ(stats[0].calls, 8u);
    EXPECT_EQ(stats[1].calls, 8u);
    EXPECT_EQ(stats[0].alive + stats[1].alive, 4u);

    // Three handles that differ from the pool's: zero, a real root handle of one server, and the
    // pool's handle with a digit appended (5 would become 51). Even the server's own valid root is
    // refused, since a handle means something on one server only.
    for (const std::string& handle : {std::string("0"), serverRoot, poolHandle + "1"}) {
        SCOPED_TRACE(handle);
        auto request = PoolRequest(*pool, 0, "root");
        request->SetAttr("__handle", handle);
        const std::string message =
            ostrim_test::MessageOf<std::invalid_argument>([&] { pool->Invoke(request); });
        EXPECT_NE(message.find("objects live on one server and belong to a lease"),
                  std::string::npos)
            << message;
    }
}

TEST(ServerPool, ALeaseKeepsItsSessionOnOneServer) {
    ostrim_test::IgnoreSigpipe ignore;
    auto pool = RunningPool(OptionsOf({PoolEndpoint("a", 2)}));

    // Declared outside the block so that it outlives the lease and can be tried once the lease has
    // ended.
    ostrim::InvokerPtr kept;
    {
        CServerPool::Lease lease = pool->Acquire();
        kept = lease.GetInvoker();
        auto made = PoolCall(*kept, lease.GetRootHandle(), "counter");
        const std::string pid = made->GetAttr("pid");
        const std::uint64_t counter = std::stoull(made->GetAttr("result"));
        long long sum = 0;
        // The running totals are 1, 3, 6, 10 and 15. A call that reached another server would find
        // no such counter or a different total, and the pid check would name the stray.
        for (int by = 1; by <= 5; ++by) {
            auto added = PoolCall(*kept, counter, "add", {{"by", std::to_string(by)}});
            sum += by;
            EXPECT_EQ(added->GetAttr("result"), std::to_string(sum));
            EXPECT_EQ(added->GetAttr("pid"), pid);
            // Stateless calls meanwhile go to the other server.
            EXPECT_NE(PoolCall(*pool, pool->GetRootHandle(), "echo")->GetAttr("pid"), pid);
        }
        // The lease alone makes its server busy; no call is under way at this point.
        EXPECT_EQ(pool->GetStats()[0].busy, 1u);
        // The object is the lease's; the pool does not route to it.
        EXPECT_THROW(pool->Invoke(PoolRequest(*pool, counter, "add", {{"by", "1"}})),
                     std::invalid_argument);
        // The invoker taken from the first lease must keep working after the move. At the end of
        // the block both lease objects are destroyed, and the server has to go back to the pool
        // just once.
        CServerPool::Lease moved = std::move(lease);
        EXPECT_EQ(PoolCall(*kept, counter, "add", {{"by", "1"}})->GetAttr("pid"), pid);
    }
    EXPECT_THROW(kept->Invoke(PoolRequest(*kept, 1, "echo")), std::logic_error);
    const auto stats = pool->GetStats()[0];
    EXPECT_EQ(stats.busy, 0u);
    EXPECT_EQ(stats.alive, 2u);
    // One call to make the counter, five adds, five echoes through the pool and one add after the
    // move make 12. The refused calls, on the pool and on the ended lease, are not counted.
    EXPECT_EQ(stats.calls, 12u);
}

// A lease's object released while unwinding from an ended scope is freed
// on its server all the same.
TEST(ServerPool, ALeasesReleaseGoesOutWhateverTheScopeSays) {
    ostrim_test::IgnoreSigpipe ignore;
    auto pool = RunningPool(OptionsOf({PoolEndpoint("a", 1)}));
    CServerPool::Lease lease = pool->Acquire();
    const ostrim::InvokerPtr invoker = lease.GetInvoker();
    const std::string counter =
        PoolCall(*invoker, lease.GetRootHandle(), "counter")->GetAttr("result");
    {
        // The token is cancelled before the scope opens and the scope's time is zero, so an
        // ordinary call would be over before it was sent. The release has to go out regardless.
        auto token = std::make_shared<ostrim::CCancelToken>();
        token->Cancel();
        const ostrim::CCallScope scope(milliseconds(0), token);
        auto released = invoker->Invoke(PoolRequest(*invoker, std::stoull(counter), "__dtr"));
        EXPECT_TRUE(released->GetSubObjs("__exception_obj").empty());
    }
    // Made after the scope has closed, so an error here can come only from the server. That it no
    // longer knows the handle proves that the release arrived and was carried out.
    auto gone = invoker->Invoke(PoolRequest(*invoker, std::stoull(counter), "add", {{"by", "1"}}));
    ASSERT_EQ(gone->GetSubObjs("__exception_obj").size(), 1u);
    EXPECT_EQ(gone->GetSingleSubObj("__exception_obj")->GetAttr("what"),
              "Handle refers to a non-existing object");
}

TEST(ServerPool, AServerThatDiesInALeaseIsReplacedWhenTheLeaseEnds) {
    ostrim_test::IgnoreSigpipe ignore;
    auto logger = std::make_shared<ostrim_test::RecordingLogger>();
    auto options = OptionsOf({PoolEndpoint("a", 1)});
    options.logger = logger;
    auto pool = CServerPool::Create(options);
    {
        CServerPool::Lease lease = pool->Acquire();
        auto invoker = lease.GetInvoker();
        const pid_t pid =
            std::stoi(PoolCall(*invoker, lease.GetRootHandle(), "echo")->GetAttr("pid"));
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        // The death may show when the request is written or when the answer is read, so the kind
        // of exception is left open.
        EXPECT_ANY_THROW(invoker->Invoke(PoolRequest(*invoker, lease.GetRootHandle(), "echo")));
        // Still held: not replaced behind the lease's back.
        EXPECT_EQ(pool->GetStats()[0].restarts, 0u);
    }
    // The replacement is made in the background after the lease ends, so the test polls for it.
    // Both conditions are needed: one restart counted and the new server alive.
    ASSERT_TRUE(WaitFor([&] { return pool->GetStats()[0].restarts == 1 && Alive(*pool) == 1; }));
    EXPECT_EQ(PoolCall(*pool, pool->GetRootHandle(), "echo", {{"id", "7"}})->GetAttr("id"), "7");
    // The reason for the last failure stays readable in the statistics after the restart has
    // succeeded.
    EXPECT_NE(pool->GetStats()[0].lastFailure.find("signal: 9"), std::string::npos)
        << pool->GetStats()[0].lastFailure;
    EXPECT_TRUE(logger->HasPrefix("E Server pool: a#1 ended. | Process killed by signal: 9."));
    EXPECT_TRUE(logger->HasPrefix("I Server pool: a#1 started again (restart 1 of the endpoint)"));
}

TEST(ServerPool, AServerThatExitsAtStartBacksOffWhileTheOthersCarryTheCalls) {
    ostrim_test::IgnoreSigpipe ignore;
    // The bad server gets this path as an argument and leaves a time stamp there for each start.
    // The file is removed first, so that stamps left from an earlier run are not counted.
    const std::string starts = TempPath("starts");
    ::unlink(starts.c_str());
    auto options =
        OptionsOf({PoolEndpoint("good", 1), PoolEndpoint("bad", 1, {"start-exit", starts})});
    options.restartBackoff = milliseconds(50);
    options.maxRestartBackoff = milliseconds(400);
    auto pool = CServerPool::Create(options);

    // Reads the whole file anew each time. A file that does not exist yet gives an empty list, so
    // polling may begin before the first start.
    auto startTimes = [&] {
        std::vector<long long> times;
        std::ifstream in(starts);
        for (long long t = 0; in >> t;) times.push_back(t);
        return times;
    };
    // Seven starts have six waits between them, enough to see the backoff double up to its maximum
    // and stay there.
    const std::size_t wanted = 7;
    const auto until = Clock::now() + std::chrono::seconds(20);
    // Calls go on for as long as the bad endpoint keeps failing, and each has to succeed on the
    // good one. The time limit keeps the test from hanging if the restarts stop.
    while (startTimes().size() < wanted && Clock::now() < until) {
        EXPECT_NO_THROW(PoolCall(*pool, pool->GetRootHandle(), "echo"));
    }
    const auto stats = pool->GetStats();
    // The statistics are taken while the pool exists, the stamps only after it is gone, when no
    // further start can be added to the file.
    pool.reset();
    const auto times = startTimes();
    ::unlink(starts.c_str());
    ASSERT_GE(times.size(), wanted);
    // Each wait at least the jittered backoff: 50 ms doubled up to 400 ms.
    long long backoff = 50;
    for (std::size_t i = 1; i < times.size(); ++i) {
        // The stamps are in nanoseconds, the gap in milliseconds.
        const long long gap = (times[i] - times[i - 1]) / 1000000;
        // A fifth is allowed for the jitter: the nominal waits of 50, 100, 200 and 400 ms must
        // last at least 40, 80, 160 and 320 ms, and the later ones 320 ms again. There is no upper
        // bound, as a loaded machine may add any delay.
        EXPECT_GE(gap, backoff * 8 / 10) << "start " << i;
        backoff = std::min(backoff * 2, 400LL);
    }
    EXPECT_GT(stats[0].calls, 0u);
    EXPECT_EQ(stats[0].failedCalls, 0u);
    EXPECT_EQ(stats[1].alive, 0u);
    EXPECT_EQ(stats[1].calls, 0u);
    // One less than the starts seen, because a server writes its stamp before the pool has noticed
    // and counted its failure.
    EXPECT_GE(stats[1].failedStarts, wanted - 1);
    EXPECT_NE(stats[1].lastFailure.find("refusing to start"), std::string::npos)
        << stats[1].lastFailure;
}

TEST(ServerPool, CreateFailsWhenNoServerStartsAndRefusesOptionsThatCannotWork) {
    ostrim_test::IgnoreSigpipe ignore;
    auto logger = std::make_shared<ostrim_test::RecordingLogger>();
    const std::string starts = TempPath("never");
    auto options = OptionsOf(
        {PoolEndpoint("x", 2, {"start-exit", starts}), PoolEndpoint("y", 1, {"no such mode"})});
    options.logger = logger;
    EXPECT_EQ(ostrim_test::MessageOf<std::runtime_error>([&] { CServerPool::Create(options); }),
              "No server of the pool could be started");
    ::unlink(starts.c_str());
    // The exception names no endpoint, so the reason for each has to be found in the log. If an
    // endpoint has several such lines, the last one decides.
    for (const std::string name : {"x", "y"}) {
        bool logged = false;
        for (const auto& line : logger->Lines()) {
            if (line.rfind("E Server pool: endpoint " + name + " could not be started. | ", 0) == 0)
                logged = line.find("Failed to read root handler") != std::string::npos;
        }
        EXPECT_TRUE(logged) << name;
    }
    EXPECT_TRUE(ostrim_test::Children().empty());

    struct Bad {
        const char* name;
        std::function<void(CServerPool::Options&)> change;
    };
    const Bad bads[] = {
        {"no endpoint", [](CServerPool::Options& o) { o.endpoints.clear(); }},
        {"no servers", [](CServerPool::Options& o) { o.endpoints[0].servers = 0; }},
        {"no path", [](CServerPool::Options& o) { o.endpoints[0].path.clear(); }},
        {"negative backoff", [](CServerPool::Options& o) { o.restartBackoff = milliseconds(-1); }},
        {"backoff above its maximum",
         [](CServerPool::Options& o) { o.maxRestartBackoff = milliseconds(10); }},
        {"no watch interval", [](CServerPool::Options& o) { o.watchInterval = milliseconds(0); }},
    };
    // Each case starts from fresh options for one ordinary server and changes a single thing, so
    // the refusal is due to that change. No process may be left behind by it.
    for (const auto& bad : bads) {
        SCOPED_TRACE(bad.name);
        auto changed = OptionsOf({PoolEndpoint("a", 1)});
        bad.change(changed);
        EXPECT_THROW(CServerPool::Create(changed), std::invalid_argument);
        EXPECT_TRUE(ostrim_test::Children().empty());
    }
}

TEST(ServerPool, CallsWaitForAFreeServerInArrivalOrderWithinTheirDeadlines) {
    ostrim_test::IgnoreSigpipe ignore;
    auto logger = std::make_shared<ostrim_test::RecordingLogger>();
    auto options = OptionsOf({PoolEndpoint("a", 1)});
    options.logger = logger;
    auto pool = RunningPool(options);
    // Held through a pointer so that the test can end the lease at a chosen moment, after the
    // waiters have queued up.
    auto lease = std::make_unique<CServerPool::Lease>(pool->Acquire());

    auto start = Clock::now();
    OnAnotherThread([&] {
        EXPECT_THROW(
            pool->Invoke(PoolRequest(*pool, pool->GetRootHandle(), "echo"), milliseconds(100)),
            ostrim::io::event::CTimeoutException);
    });
    EXPECT_GE(Clock::now() - start, milliseconds(100));
    start = Clock::now();
    // Unlike a stateless call, an Acquire on the thread that already holds the only server does
    // wait, here for its full 50 ms.
    EXPECT_THROW(pool->Acquire(milliseconds(50)), ostrim::io::event::CTimeoutException);
    EXPECT_GE(Clock::now() - start, milliseconds(50));

    // Waiting calls and leases get the server in the order they came: the
    // server says each as it arrives.
    const std::vector<std::string> names = {"call-1", "lease-2", "call-3", "lease-4"};
    std::vector<std::thread> waiters;
    for (const std::string& name : names) {
        // Taken before the thread is added, so it is the number of waiters already queued. The
        // next thread starts only once the pool reports one more than that, which fixes the order
        // of arrival.
        const std::size_t ahead = waiters.size();
        waiters.emplace_back([&, name] {
            if (name.rfind("call", 0) == 0) {
                PoolCall(*pool, pool->GetRootHandle(), "say", {{"id", name}});
            } else {
                // The lease ends with this branch, which frees the server for the next waiter.
                CServerPool::Lease held = pool->Acquire();
                PoolCall(*held.GetInvoker(), held.GetRootHandle(), "say", {{"id", name}});
            }
        });
        ASSERT_TRUE(WaitFor([&] { return pool->GetWaiting() == ahead + 1; }));
    }
    // Until now nothing could be served; from here the single server passes from one waiter to the
    // next.
    lease.reset();
    for (auto& waiter : waiters) waiter.join();
    auto said = [&] {
        std::vector<std::string> order;
        for (const auto& line : logger->Lines()) {
            const auto at = line.find("] said ");
            // The marker is 7 characters long, so the rest of the line is the name that was sent
            // as the id.
            if (at != std::string::npos) order.push_back(line.substr(at + 7));
        }
        return order;
    };
    ASSERT_TRUE(WaitFor([&] { return said().size() == names.size(); }));  // the stderr drain
    EXPECT_EQ(said(), names);
    // Two calls through the pool and two through leases; the call that timed out while waiting
    // never reached a server and is not counted.
    EXPECT_EQ(pool->GetStats()[0].calls, 4u);
    EXPECT_EQ(pool->GetWaiting(), 0u);
}

TEST(ServerPool, ACallScopeBoundsTheWaitAndTheCallWithoutCostingTheServer) {
    ostrim_test::IgnoreSigpipe ignore;
    auto pool = RunningPool(OptionsOf({PoolEndpoint("a", 1)}));
    auto request = [&](const std::string& method, const std::string& delay = "0") {
        return PoolRequest(*pool, pool->GetRootHandle(), method,
                           {{"id", "s"}, {"delay_ms", delay}});
    };
    {
        // With the only server leased, whatever the block asks of the pool has to wait.
        auto lease = std::make_unique<CServerPool::Lease>(pool->Acquire());
        // A cancel from another thread ends a call waiting for a server.
        auto token = std::make_shared<ostrim::CCancelToken>();
        std::thread waiter([&] {
            // The scope's 60 seconds are far longer than the test needs, so the exception must
            // come from the cancel and not from the deadline.
            ostrim::CCallScope scope(std::chrono::seconds(60), token);
            EXPECT_THROW(pool->Invoke(request("echo")), ostrim::io::event::CCancelException);
        });
        // The cancel may come before the other thread has begun to wait; the same exception is
        // expected either way.
        token->Cancel();
        waiter.join();
        // The scope's deadline ends one, and an Acquire.
        const auto start = Clock::now();
        OnAnotherThread([&] {
            ostrim::CCallScope scope(milliseconds(100));
            EXPECT_THROW(pool->Invoke(request("echo")), ostrim::io::event::CTimeoutException);
            // The scope's time was used up by the call above, so this one ends on a deadline that
            // has already passed.
            EXPECT_THROW(pool->Acquire(), ostrim::io::event::CTimeoutException);
        });
        EXPECT_GE(Clock::now() - start, milliseconds(100));
    }
    // Ended by the scope in the middle of the exchange: the server stays,
    // and the next call skips the late answer.
    {
        // The scope ends after 50 ms while the server works for 300 ms, so the request has been
        // sent and its answer is still to come.
        ostrim::CCallScope scope(milliseconds(50));
        EXPECT_THROW(pool->Invoke(request("work", "300")), ostrim::io::event::CTimeoutException);
    }
    // The only server still owes the answer with id "s". Getting "next" back shows that the late
    // answer was not taken for this call's.
    EXPECT_EQ(PoolCall(*pool, pool->GetRootHandle(), "echo", {{"id", "next"}})->GetAttr("id"),
              "next");
    const auto stats = pool->GetStats()[0];
    EXPECT_EQ(stats.restarts, 0u);
    EXPECT_EQ(stats.alive, 1u);
    // Just the call cut off in mid-exchange counts as failed; those that ended while waiting had
    // no server to be counted on.
    EXPECT_EQ(stats.failedCalls, 1u);
}

TEST(ServerPool, DestructionStopsEveryServerSideBySide) {
    ostrim_test::IgnoreSigpipe ignore;
    // Deaf servers never read the stop message: each takes its whole grace.
    auto options = OptionsOf({PoolEndpoint("deaf", 32, {"deaf"})});
    options.endpoints[0].options.stopGrace = milliseconds(1000);
    auto pool = RunningPool(options);
    const auto start = Clock::now();
    // The reset returns once the servers have been stopped, so the time around it covers the whole
    // shutdown.
    pool.reset();
    const auto took = Clock::now() - start;
    // Shows that the grace was really waited out; the 50 ms below it leave room for imprecise
    // timing.
    EXPECT_GE(took, milliseconds(950));
    // One after another would take 32 s; half of that leaves room for a
    // loaded machine and still tells the two apart.
    EXPECT_LT(took, std::chrono::seconds(16));
    EXPECT_TRUE(ostrim_test::Children().empty());
}

TEST(ServerPool, ALeaseOutlivingThePoolKeepsItsServerUntilItEnds) {
    ostrim_test::IgnoreSigpipe ignore;
    auto pool = RunningPool(OptionsOf({PoolEndpoint("a", 2)}));
    CServerPool::Lease lease = pool->Acquire();
    pool.reset();
    // The idle server ends with the pool, and the leased one is the single child left.
    EXPECT_EQ(ostrim_test::Children().size(), 1u);
    auto invoker = lease.GetInvoker();
    EXPECT_EQ(PoolCall(*invoker, lease.GetRootHandle(), "echo", {{"id", "3"}})->GetAttr("id"), "3");
    invoker.reset();
    { CServerPool::Lease ended = std::move(lease); }
    // The lease was moved into an object that ended at the closing brace. There is no polling
    // here: the server must be gone by the time the lease's destructor returns.
    EXPECT_TRUE(ostrim_test::Children().empty());
}

}  // namespace
