// Servers started through SlurmLauncher on a real test cluster: calls,
// settings, the log, the stop, and every way a start or a call can fail,
// each within its bound and with Slurm's reason.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClusterTestSupport.h"
#include "LaunchCall.h"
#include "ProcFile.h"
#include "TestGenerator.h"
#include "TestHosts.h"
#include "ostrim/ApiClientInvoker.h"
#include "ostrim/ApiException.h"
#include "ostrim/Launcher.h"

namespace {

using ostrim_test::Call;
using ostrim_test::Clock;
using ostrim_test::SecondsSince;
using ostrim_test::Within;
using std::chrono::seconds;

// The LAUNCH_TEST_SERVER_PATH macro has to come from the build as a string literal.
const std::string kServer = LAUNCH_TEST_SERVER_PATH;
// Room for a loaded machine on top of every bound.
constexpr double kSlack = 10;

// The two-node cluster sits in static members and is shared by all tests here, so each test calls
// ExpectNothingLeft: a job left over would take CPUs from the next test and confuse OnlyJob. The
// logger is a plain member, made anew per test, so Logged never shows lines of an earlier test.
class SlurmLauncherTest : public ostrim_test::ClusterTest<2> {
protected:
    // `options` is a copy, and its launcher and logger are overwritten here, so a caller's own
    // values for these two have no effect.
    std::shared_ptr<CApiClientInvoker> Start(const ostrim::SlurmTarget& target,
                                             CApiClientInvoker::Options options = {},
                                             const std::vector<std::string>& args = {}) {
        options.launcher = ostrim::SlurmLauncher(target);
        options.logger = logger_;
        // Exactly 30 s is replaced by 20 s, so a test cannot ask for 30 s through this helper.
        // Other values, such as 3 s or 150 s, pass unchanged.
        if (options.timeout == seconds(30)) options.timeout = seconds(20);
        return CApiClientInvoker::CreateByProcess(
            kServer, args, std::make_shared<ostrim_test::TestGenerator>(), options);
    }
    // The job of the one server running, from squeue.
    std::string OnlyJob() {
        // squeue prints one id per line, and the text before the first newline is taken. With
        // several jobs that is just the first listed, and with none the result is empty, so call
        // this while a single job exists.
        const auto jobs = cluster_->Tool({"squeue", "--noheader", "--format=%i"});
        return jobs.substr(0, jobs.find('\n'));
    }
    std::string Logged() {
        std::string text;
        for (const auto& line : logger_->Lines()) text += line + "\n";
        return text;
    }
};

TEST_F(SlurmLauncherTest, ServerCarriesCallsAndSettingsAndLeavesNothingBehind) {
    // mkdtemp replaces the X's in place, which needs a writable array; the name is copied to `dir`
    // only afterwards.
    char dirTemplate[] = "/tmp/ostrim-cluster-cwd-XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    CApiClientInvoker::Options options;
    // The space, comma, equals sign, semicolon and quotes would be split or altered if the value
    // went unescaped through a shell or a comma-separated list.
    options.environment = {{"CUDA_VISIBLE_DEVICES", "0,1"}, {"OSTRIM_ODD", "a b,c=d;'\""}};
    options.workingDirectory = dir;
    // Each argument breaks under a different mistake: splitting at spaces or commas, dropping
    // empty strings, taking "--" as an end of options, or expanding a variable. Comparing whole
    // vectors also checks their number and order.
    const std::vector<std::string> args = {"two words", "", "a,b", "--", "$HOME"};
    {
        auto server = Start(ostrim::SlurmTarget(), options, args);
        std::vector<std::string> arrived;
        for (const auto& arg : Call(*server, "args")->GetSubObjs("arg"))
            arrived.push_back(arg->GetAttr("value"));
        EXPECT_EQ(arrived, args);
        for (const auto& entry : options.environment)
            EXPECT_EQ(Call(*server, "env", {{"name", entry.first}})->GetAttr("result"),
                      entry.second);
        EXPECT_EQ(Call(*server, "cwd")->GetAttr("result"), dir);

        // The log names the node the server runs on.
        Call(*server, "log", {{"text", "hello from the node"}});
        // Log lines may arrive after the call has returned, hence the polling. The space after the
        // node's name in the prefix keeps a name from matching a longer one that starts with it.
        bool named = false;
        EXPECT_TRUE(Within(seconds(10), [&] {
            for (const auto& line : logger_->Lines())
                for (const auto& node : cluster_->Nodes())
                    if (line.rfind("I [server " + node.name + " ", 0) == 0 &&
                        line.find("] hello from the node") != std::string::npos)
                        named = true;
            return named;
        })) << Logged();

        std::vector<std::thread> threads;
        std::atomic<int> answered{0};
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 25; ++i) {
                    // Thread 3's call 17 sends "3,17", a value no other call uses, so a reply
                    // handed to the wrong thread is not counted and the total falls short of 200.
                    const std::string value = std::to_string(t) + "," + std::to_string(i);
                    if (Call(*server, "echo", {{"value", value}})->GetAttr("result") == value)
                        ++answered;
                }
            });
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(answered.load(), 8 * 25);
        EXPECT_EQ(cluster_->Jobs().size(), 2u) << "one job and its step";
    }
    // The block above has ended, so `server` is already destroyed and its job must go away without
    // any further help.
    ExpectNothingLeft();
    ::rmdir(dir.c_str());
}

TEST_F(SlurmLauncherTest, KilledLocalSrunEndsTheStepOnTheNode) {
    auto server = Start(ostrim::SlurmTarget());
    Call(*server, "echo", {{"value", "up"}});
    int srun = 0;
    // No process has the pid -1, so no child is left out. The kernel ends the comm file with a
    // newline, which is why the comparison includes one.
    for (const int pid : ostrim_test::ChildrenExcept(-1))
        if (ostrim_test::ReadProcFile("/proc/" + std::to_string(pid) + "/comm") == "srun\n")
            srun = pid;
    // This must stop the test before the kill: pid 0 would send SIGKILL to the test's own process
    // group.
    ASSERT_NE(srun, 0);
    ASSERT_EQ(::kill(srun, SIGKILL), 0);
    // Slurm itself ends the step and the job once their srun is gone; the
    // invoker, still alive, has cancelled nothing yet.
    ExpectNothingLeft();
    EXPECT_THROW(Call(*server, "echo", {{"value", "gone"}}), std::exception);
}

// One refused start: `set` spoils a default target, and `reason` is the part of Slurm's message to
// look for. `set` is a plain function pointer, so the lambdas given for it cannot capture
// anything.
struct RefusedCase {
    const char* name;
    void (*set)(ostrim::SlurmTarget&);
    const char* reason;
};

TEST_F(SlurmLauncherTest, RefusedStartsEndWithSlurmsReason) {
    const RefusedCase cases[] = {
        {"unknown partition", [](ostrim::SlurmTarget& t) { t.partition = "nowhere"; },
         "Invalid partition name specified"},
        {"account not allowed",
         [](ostrim::SlurmTarget& t) {
             t.partition = "limited";
             t.account = "stranger";
         },
         "Invalid account"},
        {"time over the partition's limit",
         [](ostrim::SlurmTarget& t) { t.timeLimit = std::chrono::minutes(60); },
         "Requested time limit is invalid"},
        {"more memory than a node has", [](ostrim::SlurmTarget& t) { t.memory = "9000M"; },
         "can not be satisfied"},
        {"more CPUs than a node has", [](ostrim::SlurmTarget& t) { t.cpusPerTask = 64; },
         "More processors requested than permitted"},
    };
    // The logger gathers lines across all the cases, so each needs a reason of its own; a repeated
    // one would be found in the log of the earlier case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ostrim::SlurmTarget target;
        c.set(target);
        CApiClientInvoker::Options options;
        options.timeout = seconds(20);
        const auto start = Clock::now();
        try {
            Start(target, options);
            ADD_FAILURE() << "started";
        } catch (const std::exception& e) {
            EXPECT_NE(ostrim::DescribeException(e).find(c.reason), std::string::npos)
                << ostrim::DescribeException(e);
        }
        EXPECT_LT(SecondsSince(start), 20 + kSlack);
        EXPECT_NE(Logged().find(c.reason), std::string::npos) << Logged();
    }
    ExpectNothingLeft();
}

TEST_F(SlurmLauncherTest, PendingStartIsBoundedByItsTimeLimitAndLeavesNoJob) {
    // Every CPU of every node held by another job.
    cluster_->Tool({"salloc", "--no-shell", "--exclusive",
                    "--nodes=" + std::to_string(cluster_->Nodes().size())});
    // Read before the start below, while the holder is the only job; later the pending job could
    // be listed first.
    const std::string holder = OnlyJob();
    CApiClientInvoker::Options options;
    options.timeout = seconds(3);
    const auto start = Clock::now();
    try {
        Start(ostrim::SlurmTarget(), options);
        ADD_FAILURE() << "started";
    } catch (const std::exception& e) {
        const std::string text = ostrim::DescribeException(e);
        EXPECT_NE(text.find("Failed to read root handler"), std::string::npos) << text;
        EXPECT_NE(text.find("was still pending (reason: Resources)"), std::string::npos) << text;
    }
    const double took = SecondsSince(start);
    // The lower bound shows that the start really waited for its 3 s and was not refused at once.
    EXPECT_GE(took, 3);
    EXPECT_LT(took, 3 + kSlack);
    // Only the holder is left, with no step.
    EXPECT_EQ(cluster_->Tool({"squeue", "--noheader", "--format=%i"}), holder + "\n");
    // Both queries run once, without Within, so the pending job must be gone by the time Start
    // throws.
    EXPECT_EQ(cluster_->Tool({"squeue", "--noheader", "--steps", "--format=%i"}), "");
    // An allocation made with --no-shell outlives its salloc, so the test has to cancel it or
    // ExpectNothingLeft would fail.
    cluster_->Tool({"scancel", holder});
    ExpectNothingLeft();
}

TEST_F(SlurmLauncherTest, StepCancelledFromOutsideEndsTheCall) {
    auto server = Start(ostrim::SlurmTarget());
    Call(*server, "echo", {{"value", "up"}});
    // With std::launch::async the call starts at once on its own thread; a deferred one would not
    // run before get(). The future's destructor waits for the call, and as `call` is declared
    // after `server` it goes first, so the reference stays valid if an assertion returns early.
    auto call = std::async(std::launch::async, [&] {
        return Call(*server, "sleep", {{"ms", "60000"}});
    });
    // The server's own log line proves that the call is running there, so the cancellation hits a
    // call in progress and not one still on its way.
    ASSERT_TRUE(
        Within(seconds(10), [&] { return Logged().find("sleep started") != std::string::npos; }));
    const auto start = Clock::now();
    cluster_->Tool({"scancel", OnlyJob()});
    EXPECT_THROW(call.get(), std::exception);
    EXPECT_LT(SecondsSince(start), 5 + kSlack);
    ASSERT_TRUE(server->GetServerExit().has_value());
    EXPECT_NE(server->GetServerExit()->GetErrorText().find("CANCELLED"), std::string::npos)
        << server->GetServerExit()->GetErrorText();
    // Drops the only owner, so the check that follows covers the invoker's destruction too.
    server.reset();
    ExpectNothingLeft();
}

TEST_F(SlurmLauncherTest, NodeDyingDuringACallEndsIt) {
    ostrim::SlurmTarget target;
    // Pins the server to the node that is killed below; on the other node it would survive.
    target.nodeList = Node(0).name;
    CApiClientInvoker::Options options;
    // The timeout of 60 s and the sleep of 50 s both exceed the 30 + 10 = 40 s allowed after the
    // kill, so neither can end the call within that bound.
    options.timeout = seconds(60);
    auto server = Start(target, options);
    Call(*server, "echo", {{"value", "up"}});
    auto call = std::async(std::launch::async, [&] {
        return Call(*server, "sleep", {{"ms", "50000"}});
    });
    ASSERT_TRUE(
        Within(seconds(10), [&] { return Logged().find("sleep started") != std::string::npos; }));
    const auto start = Clock::now();
    cluster_->Kill(Node(0));
    EXPECT_THROW(call.get(), std::exception);
    // The controller gives up on a silent node after SlurmdTimeout (6 s).
    EXPECT_LT(SecondsSince(start), 30 + kSlack);
    ASSERT_TRUE(server->GetServerExit().has_value());
    EXPECT_NE(server->GetServerExit()->GetErrorText().find("Node failure on " + Node(0).name),
              std::string::npos)
        << server->GetServerExit()->GetErrorText();
    server.reset();
    // The node has to be back before ExpectNothingLeft, which looks at every node, and before
    // later tests that need both.
    cluster_->Revive(Node(0));
    ExpectNothingLeft();
}

TEST_F(SlurmLauncherTest, TimeLimitReachedDuringACallIsTheServersExit) {
    ostrim::SlurmTarget target;
    target.timeLimit = std::chrono::minutes(1);
    CApiClientInvoker::Options options;
    // The 150 s timeout and the 140 s sleep both lie far beyond the job's limit of 60 s, which
    // leaves Slurm to end the call first.
    options.timeout = seconds(150);
    auto server = Start(target, options);
    const auto start = Clock::now();
    // Known from the start on, for a pool to retire the server in time.
    ASSERT_TRUE(server->GetServerEndTime().has_value());
    // `start` is taken once the server is up, when part of the job's minute is already used. The
    // window of 40 to 70 s around the nominal 60 s allows for that.
    EXPECT_GT(*server->GetServerEndTime(), start + seconds(40));
    EXPECT_LT(*server->GetServerEndTime(), start + seconds(70));
    EXPECT_THROW(Call(*server, "sleep", {{"ms", "140000"}}), std::exception);
    // 5 s less than the limit, because the job's time began to run before `start`.
    EXPECT_GE(SecondsSince(start), 55);
    ASSERT_TRUE(server->GetServerExit().has_value());
    EXPECT_NE(server->GetServerExit()->GetErrorText().find("DUE TO TIME LIMIT"), std::string::npos)
        << server->GetServerExit()->GetErrorText();
    server.reset();
    ExpectNothingLeft();
}

TEST_F(SlurmLauncherTest, ServersInsideAnAllocationAreStepsOfIt) {
    // With --no-shell, salloc returns and leaves an allocation without a step, which `jobId` then
    // names for the three servers.
    cluster_->Tool({"salloc", "--no-shell", "--nodes=1"});
    const std::string job = OnlyJob();
    ostrim::SlurmTarget target;
    target.jobId = job;
    {
        // One CPU for the job; the steps share it.
        std::vector<std::shared_ptr<CApiClientInvoker>> servers;
        for (int i = 0; i < 3; ++i) servers.push_back(Start(target));
        // All three servers are held at once and each must answer, so a step left waiting for
        // another to end would fail the test.
        for (auto& server : servers) Call(*server, "echo", {{"value", "x"}});
        // A step's log names its node too.
        const std::string node =
            cluster_->Tool({"squeue", "--noheader", "--jobs=" + job, "--format=%N"});
        Call(*servers.front(), "log", {{"text", "from a step"}});
        EXPECT_TRUE(Within(seconds(10), [&] {
            for (const auto& line : logger_->Lines())
                if (line.rfind("I [server " + node.substr(0, node.find('\n')) + " ", 0) == 0 &&
                    line.find("] from a step") != std::string::npos)
                    return true;
            return false;
        })) << Logged();
        const auto steps = cluster_->Tool({"squeue", "--noheader", "--steps", "--format=%i"});
        for (int i = 0; i < 3; ++i) EXPECT_NE(steps.find(job + "."), std::string::npos) << steps;
        EXPECT_EQ(cluster_->Tool({"squeue", "--noheader", "--format=%i"}), job + "\n");
    }
    // The servers are gone here, so their steps must end. Step ids have the form job.step, so
    // searching for the job's id and a dot finds any that remain.
    EXPECT_TRUE(Within(seconds(30), [&] {
        return cluster_->Tool({"squeue", "--noheader", "--steps", "--format=%i"}).find(job + ".") ==
               std::string::npos;
    }));
    // The allocation must outlive its servers: destroying them may end their steps but not a job
    // they did not create, so the test cancels it itself.
    EXPECT_EQ(cluster_->Tool({"squeue", "--noheader", "--format=%i %T"}), job + " RUNNING\n");
    cluster_->Tool({"scancel", job});
    ExpectNothingLeft();
}

}  // namespace
