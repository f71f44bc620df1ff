// Servers on test hosts through SshLauncher, against real sshd in network
// namespaces made by testhosts.sh: calls, logs, stop, exit status, failed
// starts, a partition, a slow link and shared connections.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FdCount.h"
#include "LaunchCall.h"
#include "MessageOf.h"
#include "TestGenerator.h"
#include "TestHosts.h"
#include "ostrim/ApiClientInvoker.h"
#include "ostrim/Launcher.h"
#include "ostrim/TimeoutException.h"

#ifdef OSTRIM_CALL_PATH
#include "ToolRun.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

const std::string kServer = LAUNCH_TEST_SERVER_PATH;
// One poll slice of the library's waits.
constexpr seconds kSlice(5);
// Room for a loaded machine on top of every bound.
constexpr seconds kSlack(10);

// Keeps every line; a test can wait for one to arrive. Safe from several
// threads.
class WaitingLogger : public ostrim::ILogger {
public:
    void Info(const std::string& text) override { Add("I " + text); }
    void Error(const std::string& text, const std::exception& e) override {
        Add("E " + text + " | " + e.what());
    }
    bool WaitFor(const std::string& part, seconds limit) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return HasLocked(part); });
    }
    bool Has(const std::string& part) {
        std::lock_guard<std::mutex> guard(lock_);
        return HasLocked(part);
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }
    std::string Text() {
        std::string text;
        for (const auto& line : Lines()) text += line + "\n";
        return text;
    }

private:
    void Add(const std::string& line) {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.push_back(line);
        changed_.notify_all();
    }
    bool HasLocked(const std::string& part) const {
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

using ostrim_test::Call;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class Remote : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::signal(SIGPIPE, SIG_IGN);
        try {
            hosts_ = new ostrim_test::TestHosts(2);
        } catch (const std::exception& e) {
            fixtureError_ = e.what();
        }
    }
    static void TearDownTestSuite() {
        delete hosts_;
        hosts_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(hosts_, nullptr) << fixtureError_;
        if (!hosts_->SkipReason().empty()) GTEST_SKIP() << hosts_->SkipReason();
        fds_ = ostrim_test::OpenFds();
    }
    void TearDown() override {
        if (hosts_ == nullptr || !hosts_->SkipReason().empty()) return;
        EXPECT_EQ(ostrim_test::OpenFds(), fds_) << "a descriptor was left open";
        EXPECT_EQ(ostrim_test::ChildrenExcept(hosts_->Pid()), std::vector<int>())
            << "a local process was left running";
        for (const auto& host : hosts_->Hosts()) ExpectNothingLeftOn(host);
    }

    const ostrim_test::TestHost& Host(int i) const { return hosts_->Hosts().at(i); }

    std::shared_ptr<CApiClientInvoker> Start(const ostrim::SshTarget& target,
                                             const std::vector<std::string>& args = {},
                                             seconds timeout = seconds(20)) {
        CApiClientInvoker::Options options;
        options.launcher = ostrim::SshLauncher(target);
        options.logger = logger_;
        options.timeout = timeout;
        return Start(options, args);
    }
    std::shared_ptr<CApiClientInvoker> Start(const CApiClientInvoker::Options& options,
                                             const std::vector<std::string>& args = {}) {
        return CApiClientInvoker::CreateByProcess(
            kServer, args, std::make_shared<ostrim_test::TestGenerator>(), options);
    }

    // sshd ends a silent client's session within seconds (the fixture sets
    // ClientAliveInterval), and a server then finds its input or output
    // gone: so wait for that, within a bound.
    void ExpectNothingLeftOn(const ostrim_test::TestHost& host) {
        const auto deadline = Clock::now() + seconds(30);
        std::vector<std::string> left = hosts_->Leftovers(host);
        while (!left.empty() && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            left = hosts_->Leftovers(host);
        }
        EXPECT_EQ(left, std::vector<std::string>()) << "left running on " << host.name;
    }

    static ostrim_test::TestHosts* hosts_;
    static std::string fixtureError_;
    std::shared_ptr<WaitingLogger> logger_ = std::make_shared<WaitingLogger>();
    std::set<int> fds_;
};

ostrim_test::TestHosts* Remote::hosts_ = nullptr;
std::string Remote::fixtureError_;

const std::vector<std::string> kAwkwardArgs = {
    "two words",   "it's",      "\"double\"",  "$HOME", "$(echo no)", "`echo no`",
    "a;b",         "*",         "line\nbreak", "-x",    "--flag=1",   "",
    "back\\slash", "tab\there", "~",           "!",     "#x",         "a|b&c>d"};

// Start on another host, arguments unchanged, calls from 8 threads, the
// server's stderr in the log under the host's name, and a stop whose
// clean-up has run on the remote side when the destructor returns.
TEST_F(Remote, ServesFromAnotherHost) {
    const std::string marker = hosts_->File("marker-serves");
    std::ofstream(marker) << "remove me\n";
    std::vector<std::string> args = {"--remove-after", marker};
    args.insert(args.end(), kAwkwardArgs.begin(), kAwkwardArgs.end());
    {
        auto invoker = Start(hosts_->Target(Host(0)), args);
        invoker->SetStopGracePeriod(seconds(20));
        std::vector<std::string> echoed;
        for (const auto& arg : Call(*invoker, "args")->GetSubObjs("arg"))
            echoed.push_back(arg->GetAttr("value"));
        EXPECT_EQ(echoed, kAwkwardArgs);

        std::vector<std::future<int>> threads;
        for (int t = 0; t < 8; ++t) {
            threads.push_back(std::async(std::launch::async, [&invoker, t] {
                int right = 0;
                for (int i = 0; i < 25; ++i) {
                    const std::string value = std::to_string(t) + "/" + std::to_string(i);
                    if (Call(*invoker, "echo", {{"value", value}})->GetAttr("result") == value)
                        ++right;
                }
                return right;
            }));
        }
        for (auto& thread : threads) EXPECT_EQ(thread.get(), 25);

        // Lines that an ssh escape would take for a command, and a message
        // many times the channel's window, pass unchanged.
        for (const std::string& value :
             {std::string("x\n~.\n~?\n~C"), std::string(1 << 20, 'm') + "end"})
            EXPECT_EQ(Call(*invoker, "echo", {{"value", value}})->GetAttr("result"), value);

        Call(*invoker, "log", {{"text", "remote says hello"}});
        ASSERT_TRUE(logger_->WaitFor("remote says hello", seconds(20)));
        // "[server <host> <local pid>] " + the line.
        const std::string start = "I [server " + Host(0).name + " ";
        const std::string end = "] remote says hello";
        const auto lines = logger_->Lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            if (l.size() <= start.size() + end.size() || l.rfind(start, 0) != 0 ||
                l.compare(l.size() - end.size(), end.size(), end) != 0)
                return false;
            const std::string pid = l.substr(start.size(), l.size() - start.size() - end.size());
            return pid.find_first_not_of("0123456789") == std::string::npos;
        })) << logger_->Text();
        EXPECT_TRUE(std::filesystem::exists(marker));
    }
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the remote clean-up had not run";
}

// Without a stop message, the remote server learns of the client's end from
// its input: the local ssh killed, an idle server returns from ServeOnStdio.
TEST_F(Remote, KilledSshEndsAnIdleRemoteServer) {
    const std::string marker = hosts_->File("marker-killed");
    std::ofstream(marker) << "remove me\n";
    auto invoker = Start(hosts_->Target(Host(0)), {"--remove-after", marker});
    EXPECT_EQ(Call(*invoker, "echo", {{"value", "idle next"}})->GetAttr("result"), "idle next");
    const auto ssh = ostrim_test::ChildrenExcept(hosts_->Pid());
    ASSERT_EQ(ssh.size(), 1u);
    ASSERT_EQ(::kill(ssh.front(), SIGKILL), 0);
    const auto deadline = Clock::now() + seconds(30);
    while (std::filesystem::exists(marker) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the remote server did not end";
    EXPECT_ANY_THROW(Call(*invoker, "echo", {{"value", "gone"}}));
}

// Through the remote login shell: the environment and the directory reach
// the server, the local ssh keeps the client's own.
TEST_F(Remote, EnvironmentAndDirectoryTravelInTheCommand) {
    CApiClientInvoker::Options options;
    options.launcher = ostrim::SshLauncher(hosts_->Target(Host(0)));
    options.logger = logger_;
    options.environment = {{"OSTRIM_REMOTE", "a 'b' $c"}};
    options.workingDirectory = hosts_->File("home");
    auto invoker = Start(options, {"-n", ""});
    EXPECT_EQ(Call(*invoker, "env", {{"name", "OSTRIM_REMOTE"}})->GetAttr("result"), "a 'b' $c");
    EXPECT_EQ(Call(*invoker, "cwd")->GetAttr("result"), hosts_->File("home"));
    std::vector<std::string> echoed;
    for (const auto& arg : Call(*invoker, "args")->GetSubObjs("arg"))
        echoed.push_back(arg->GetAttr("value"));
    EXPECT_EQ(echoed, (std::vector<std::string>{"-n", ""}));
}

TEST_F(Remote, ExitStatusOfARemoteServerComesBack) {
    auto invoker = Start(hosts_->Target(Host(0)));
    EXPECT_ANY_THROW(Call(*invoker, "exit", {{"code", "3"}}));
    const auto exit = invoker->GetServerExit();
    ASSERT_TRUE(exit.has_value()) << logger_->Text();
    EXPECT_EQ(exit->GetExitCode(), 3);
}

// Each fails within the limit plus one slice, with ssh's reason logged.
TEST_F(Remote, FailedStartsSayWhy) {
    const seconds limit(5);
    ostrim::SshTarget wrongKey = hosts_->Target(Host(0));
    wrongKey.host = Host(0).address;  // no Host block, so only the key below
    wrongKey.identityFile = hosts_->File("wrong_key");
    ostrim::SshTarget unknownKey = hosts_->Target(Host(0));
    unknownKey.options = {"UserKnownHostsFile=/dev/null"};
    ostrim::SshTarget noName = hosts_->Target(Host(0));
    noName.host = "ostrim-no-such-host-" + std::to_string(::getpid());
    ostrim::SshTarget dropping = hosts_->Target(Host(1));
    dropping.connectTimeout = 2;
    const struct {
        const char* what;
        ostrim::SshTarget target;
        bool isolated;  // resolve without any network at all
        const char* reason;
    } cases[] = {
        {"wrong key", wrongKey, false, "Permission denied"},
        {"unknown host key", unknownKey, false, "Host key verification failed"},
        {"unknown host name", noName, true, "Could not resolve hostname"},
        {"host that drops packets", dropping, false, "Connection timed out"},
    };
    hosts_->Cut(Host(1));
    for (const auto& c : cases) {
        logger_ = std::make_shared<WaitingLogger>();
        CApiClientInvoker::Options options;
        options.logger = logger_;
        options.timeout = limit;
        options.launcher = ostrim::SshLauncher(c.target);
        if (c.isolated) {
            // A name lookup would ask a name server out there: in a network
            // namespace of its own ssh can reach none, and nothing leaves.
            options.launcher = [ssh = options.launcher](const std::string& path,
                                                        const std::vector<std::string>& args) {
                auto command = ssh(path, args);
                command.insert(command.begin(), {"unshare", "--net"});
                return command;
            };
        }
        const auto start = Clock::now();
        try {
            Start(options);
            ADD_FAILURE() << c.what << ": started";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Failed to read root handler") << c.what;
        }
        EXPECT_LT(SecondsSince(start), (limit + kSlice + kSlack).count()) << c.what;
        EXPECT_TRUE(logger_->Has(c.reason)) << c.what << "\n" << logger_->Text();
        EXPECT_TRUE(logger_->Has("Process exit with code: 255.")) << c.what << "\n"
                                                                  << logger_->Text();
    }
    hosts_->Heal(Host(1));
}

// The remote shell could not run the path: its status comes back, not the
// kill of an ssh whose output had ended a moment before it exited.
TEST_F(Remote, ARemoteCommandThatCannotRunReportsItsStatus) {
    CApiClientInvoker::Options options;
    options.launcher = ostrim::SshLauncher(hosts_->Target(Host(0)));
    options.logger = logger_;
    options.timeout = seconds(20);
    const std::string cause = ostrim_test::NestedMessageOf([&] {
        CApiClientInvoker::CreateByProcess("/nonexistent/ostrim-server", {}, nullptr, options);
    });
    EXPECT_EQ(cause.rfind("Process exit with code: 127.", 0), 0u) << cause;
    EXPECT_NE(cause.find("/nonexistent/ostrim-server"), std::string::npos) << cause;
}

// A user's configuration that silences ssh must not silence why it gave up:
// the library's own LogLevel comes first.
TEST_F(Remote, SshSaysWhyEvenWithAQuietConfiguration) {
    const std::string quiet = hosts_->File("ssh_config_quiet");
    {
        std::ifstream original(hosts_->File("ssh_config"));
        std::ofstream(quiet) << "LogLevel QUIET\n" << original.rdbuf();
    }
    auto target = hosts_->Target(Host(0));
    target.configFile = quiet;

    ostrim::SshTarget unknownKey = target;
    unknownKey.options = {"UserKnownHostsFile=/dev/null"};
    EXPECT_THROW(Start(unknownKey, {}, seconds(5)), std::runtime_error);
    EXPECT_TRUE(logger_->Has("Host key verification failed")) << logger_->Text();

    // A dead link found by the keep-alive, with no time limit.
    auto invoker = Start(target, {}, seconds(0));
    Call(*invoker, "log", {{"text", "quiet and running"}});
    ASSERT_TRUE(logger_->WaitFor("] quiet and running", seconds(20))) << logger_->Text();
    hosts_->Cut(Host(0));
    EXPECT_ANY_THROW(Call(*invoker, "sleep", {{"ms", "8000"}}));
    const auto exit = invoker->GetServerExit();
    ASSERT_TRUE(exit.has_value()) << logger_->Text();
    EXPECT_EQ(exit->GetExitCode(), 255);
    EXPECT_NE(exit->GetErrorText().find("not responding"), std::string::npos)
        << exit->GetErrorText();
    EXPECT_TRUE(logger_->Has("not responding")) << logger_->Text();
    invoker.reset();
    hosts_->Heal(Host(0));
}

// A partition mid-call: with a limit the call ends by it (the keep-alive set
// to find the dead link only later), without one by the keep-alive; nothing
// is left running on either side.
TEST_F(Remote, PartitionMidCall) {
    for (const int limit : {5, 0}) {
        auto target = hosts_->Target(Host(0));
        if (limit > 0) {
            target.keepAlive = 5;
            target.keepAliveCount = 3;
        }
        logger_ = std::make_shared<WaitingLogger>();
        auto invoker = Start(target, {}, seconds(limit));
        EXPECT_EQ(Call(*invoker, "echo", {{"value", "before"}})->GetAttr("result"), "before");
        auto call = std::async(std::launch::async, [&invoker] {
            const auto start = Clock::now();
            bool timedOut = false;
            try {
                Call(*invoker, "sleep", {{"ms", "8000"}});
                return std::make_pair(-1.0, false);
            } catch (const ostrim::io::event::CTimeoutException&) {
                timedOut = true;
            } catch (const std::exception&) {
            }
            return std::make_pair(SecondsSince(start), timedOut);
        });
        ASSERT_TRUE(logger_->WaitFor("] sleep started", seconds(20))) << logger_->Text();
        hosts_->Cut(Host(0));
        const auto [took, timedOut] = call.get();
        ASSERT_GE(took, 0.0) << "limit " << limit << ": the call did not fail";
        if (limit > 0) {
            EXPECT_TRUE(timedOut);
            EXPECT_LT(took, limit + kSlice.count() + kSlack.count());
        } else {
            // The keep-alive ended ssh: its own failure, with its reason.
            EXPECT_FALSE(timedOut);
            EXPECT_LT(took, target.keepAlive * (target.keepAliveCount + 1) + kSlack.count());
            const auto exit = invoker->GetServerExit();
            ASSERT_TRUE(exit.has_value()) << logger_->Text();
            EXPECT_EQ(exit->GetExitCode(), 255);
            EXPECT_TRUE(logger_->Has("not responding")) << logger_->Text();
        }
        invoker.reset();
        hosts_->Heal(Host(0));
        EXPECT_EQ(ostrim_test::ChildrenExcept(hosts_->Pid()), std::vector<int>()) << limit;
        ExpectNothingLeftOn(Host(0));
    }
}

TEST_F(Remote, DelayedLinkAnswersEveryCall) {
    hosts_->Delay(Host(1), 50);
    auto target = hosts_->Target(Host(1));
    target.keepAlive = 5;
    auto invoker = Start(target);
    const auto start = Clock::now();
    for (int i = 0; i < 200; ++i) {
        const std::string value = "call " + std::to_string(i);
        ASSERT_EQ(Call(*invoker, "echo", {{"value", value}})->GetAttr("result"), value);
    }
    // 100 ms there and back, at least, or the delay was not in the way.
    EXPECT_GE(SecondsSince(start), 200 * 0.1);
}

TEST_F(Remote, SharedConnection) {
    auto target = hosts_->Target(Host(0));
    target.shareConnection = true;
    std::string controlDirectory;
    {
        CApiClientInvoker::Options options;
        options.launcher = ostrim::SshLauncher(target);
        options.logger = logger_;
        const auto line = options.launcher(kServer, {});
        const auto path = std::find_if(line.begin(), line.end(), [](const std::string& s) {
            return s.rfind("ControlPath=", 0) == 0;
        });
        ASSERT_NE(path, line.end());
        controlDirectory = path->substr(12, path->size() - 12 - 3);

        // sshd keeps its processes per connection, not per session: a
        // second connection would add its own, so the count stays put only
        // if every later start went over the first one's.
        const auto sshdProcesses = [this] {
            const auto left = hosts_->Leftovers(Host(0));
            return std::count_if(left.begin(), left.end(), [](const std::string& l) {
                return l.find(" sshd: ") != std::string::npos;
            });
        };
        auto first = Start(options);
        const auto connectionProcesses = sshdProcesses();
        EXPECT_GT(connectionProcesses, 0);
        auto second = Start(options);
        EXPECT_EQ(sshdProcesses(), connectionProcesses)
            << "the second start made its own connection";
        std::vector<std::shared_ptr<CApiClientInvoker>> servers = {first, second};
        while (servers.size() < 20) servers.push_back(Start(options));
        EXPECT_EQ(sshdProcesses(), connectionProcesses) << "not one shared connection";
        std::vector<std::future<std::string>> answers;
        for (std::size_t i = 0; i < servers.size(); ++i) {
            answers.push_back(std::async(std::launch::async, [&servers, i] {
                return Call(*servers[i], "echo", {{"value", std::to_string(i)}})->GetAttr("result");
            }));
        }
        for (std::size_t i = 0; i < answers.size(); ++i)
            EXPECT_EQ(answers[i].get(), std::to_string(i));
        EXPECT_TRUE(ostrim_test::ProcessWithCommandLine(controlDirectory));
    }
    // The last invoker and the last copy of the launcher are gone: so is
    // the shared connection, and its directory.
    EXPECT_FALSE(ostrim_test::ProcessWithCommandLine(controlDirectory));
    EXPECT_FALSE(std::filesystem::exists(controlDirectory));
}

// Servers started at once on one host: the first start sets the master up,
// the others wait for it, so none races for the socket and runs on a
// connection of its own.
TEST_F(Remote, StartsAtOnceShareOneConnection) {
    auto target = hosts_->Target(Host(0));
    target.shareConnection = true;
    const auto sshdProcesses = [this] {
        const auto left = hosts_->Leftovers(Host(0));
        return std::count_if(left.begin(), left.end(), [](const std::string& l) {
            return l.find(" sshd: ") != std::string::npos;
        });
    };
    const auto startAtOnce = [&](int count) {
        CApiClientInvoker::Options options;
        options.launcher = ostrim::SshLauncher(target);
        options.logger = logger_;
        std::vector<std::future<std::shared_ptr<CApiClientInvoker>>> starts;
        for (int i = 0; i < count; ++i)
            starts.push_back(std::async(std::launch::async, [&] { return Start(options); }));
        std::vector<std::shared_ptr<CApiClientInvoker>> servers;
        for (auto& start : starts) servers.push_back(start.get());
        return servers;
    };
    long oneConnection = 0;
    {
        const auto one = startAtOnce(1);
        oneConnection = sshdProcesses();
        ASSERT_GT(oneConnection, 0);
    }
    ExpectNothingLeftOn(Host(0));
    const auto servers = startAtOnce(6);
    for (std::size_t i = 0; i < servers.size(); ++i)
        EXPECT_EQ(Call(*servers[i], "echo", {{"value", std::to_string(i)}})->GetAttr("result"),
                  std::to_string(i));
    EXPECT_EQ(sshdProcesses(), oneConnection) << "a start made its own connection";
    EXPECT_FALSE(logger_->Has("disabling multiplexing")) << logger_->Text();
}

// A shared connection that cannot be set up fails the start at once, as a
// failed start, with ssh's reason: not once more by the start after it.
TEST_F(Remote, ASharedConnectionThatCannotBeSetUpFailsTheStart) {
    ostrim::SshTarget unknownKey = hosts_->Target(Host(0));
    unknownKey.options = {"UserKnownHostsFile=/dev/null"};
    unknownKey.shareConnection = true;
    CApiClientInvoker::Options options;
    options.launcher = ostrim::SshLauncher(unknownKey);
    options.logger = logger_;
    options.timeout = seconds(20);
    EXPECT_EQ(ostrim_test::MessageOf<std::runtime_error>([&] { Start(options); }),
              "Failed to read root handler");
    const std::string cause = ostrim_test::NestedMessageOf([&] { Start(options); });
    EXPECT_EQ(cause.rfind("The shared connection to " + Host(0).name +
                              " could not be set up: Process exit with code: 255.",
                          0),
              0u)
        << cause;
    EXPECT_NE(cause.find("Host key verification failed"), std::string::npos) << cause;
    // The server's command line is logged only by a start of it.
    EXPECT_FALSE(logger_->Has("'" + kServer + "'")) << logger_->Text();
}

#ifdef OSTRIM_CALL_PATH
// ostrim-call on another host: the settings reach the server there without
// any quoting by hand, and its log lines name the host.
TEST_F(Remote, OstrimCallReachesAServerOnAHost) {
    const std::vector<std::string> ssh = {"--ssh",        Host(0).name,
                                          "--ssh-config", hosts_->File("ssh_config"),
                                          "--ssh-option", "ServerAliveInterval=2",
                                          "--share"};
    const auto run = [&](std::vector<std::string> args) {
        std::vector<std::string> all = ssh;
        all.insert(all.end(), args.begin(), args.end());
        all.push_back("--");
        all.push_back(kServer);
        all.push_back("it's $here");
        return ostrim_test::RunTool(OSTRIM_CALL_PATH, all);
    };
    auto result =
        run({"--env", "OSTRIM_REMOTE=a 'b' $c", "--method", "env", "--attr", "name=OSTRIM_REMOTE"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("result=\"a &apos;b&apos; $c\""), std::string::npos) << result.out;

    result = run({"--cwd", hosts_->File("home"), "--method", "cwd"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("result=\"" + hosts_->File("home") + "\""), std::string::npos)
        << result.out;

    result = run({"--verbose", "--method", "log", "--attr", "text=hello from afar"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("[server " + Host(0).name + " "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("] hello from afar"), std::string::npos) << result.err;

    result = run({"--method", "args"});
    EXPECT_NE(result.out.find("value=\"it&apos;s $here\""), std::string::npos) << result.out;

    // Refused before any start, as usage errors.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--env", "A-B=1", "--method", "cwd"},
          std::vector<std::string>{"--env", "=1", "--method", "cwd"}}) {
        result = run(bad);
        EXPECT_EQ(result.status, 2) << result.err;
    }
    result = ostrim_test::RunTool(OSTRIM_CALL_PATH, {"--share", "--method", "cwd", "--", kServer});
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_NE(result.err.find("need --ssh HOST"), std::string::npos) << result.err;
}
#endif

}  // namespace
