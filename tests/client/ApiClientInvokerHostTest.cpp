// The process transport inside ordinary host programs: servers that log to
// stderr or print, clients with signal handlers and timers, a client without
// standard descriptors, servers that split their handshake or clean up after
// the stop message.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestSupport.h"
#include "FdCount.h"
#include "RecordingLogger.h"
#include "SignalDisposition.h"
#include "ostrim/ApiClientInvoker.h"
#include "ostrim/Process.h"

namespace {

using ostrim_test::Call;
using ostrim_test::RecordingLogger;
using ostrim_test::ServerPath;
using ostrim_test::Start;

// The "[server <pid>] " prefix of the server started through `logger`.
std::string ServerPrefix(const RecordingLogger& logger) {
    const std::string marker = "I A child process has been created with pid ";
    for (const auto& line : logger.Lines())
        if (line.rfind(marker, 0) == 0) return "I [server " + line.substr(marker.size()) + "] ";
    return "no server";
}

std::vector<std::string> ServerLines(const RecordingLogger& logger) {
    const std::string prefix = ServerPrefix(logger);
    std::vector<std::string> lines;
    for (const auto& line : logger.Lines())
        if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
    return lines;
}

std::string LogLine(int call, int n) {
    std::string line = "call " + std::to_string(call) + " line " + std::to_string(n) + " ";
    line.resize(63, 'x');
    return line;
}

// 300 calls of 4 KiB stderr each are far more than a pipe holds: without a
// reader the server would block in write(2) after about 16 calls.
TEST(ApiClientInvokerHost, AServerLoggingToStderrKeepsAnsweringAndItsLinesAreLogged) {
    for (int limit : {5, 0}) {
        SCOPED_TRACE(limit);
        auto logger = std::make_shared<RecordingLogger>();
        auto invoker = Start({"serve"}, std::chrono::seconds(limit), logger);
        constexpr int kCalls = 300;
        for (int i = 0; i < kCalls; ++i)
            ASSERT_EQ(Call(*invoker, "log", {{"id", std::to_string(i)}})->GetAttr("id"),
                      std::to_string(i));
        invoker.reset();  // the drain has seen the end of the server's stderr
        const auto lines = ServerLines(*logger);
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(kCalls * 64));
        for (int i = 0; i < kCalls; ++i)
            for (int n = 0; n < 64; ++n)
                ASSERT_EQ(lines[static_cast<std::size_t>(i * 64 + n)], LogLine(i, n));
    }
}

// The reason comes last, after more than the kept 4 MiB of noise.
TEST(ApiClientInvokerHost, AServerThatDiesSaysWhyInTheLogAndInItsExit) {
    ostrim_test::IgnoreSigpipe ignore;
    auto logger = std::make_shared<RecordingLogger>();
    auto invoker = Start({"serve"}, std::chrono::seconds(30), logger);
    try {
        Call(*invoker, "die", {{"id", "disk full"}, {"noise", std::to_string(5 << 20)}});
        FAIL() << "the call came back";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to read string length");
    }
    const auto exit = invoker->GetServerExit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->GetExitCode(), 3);
    const std::string& text = exit->GetErrorText();
    EXPECT_EQ(text.size(), CProcess::kDefaultErrorTail);
    const std::string reason = "\nreason: disk full\n";
    ASSERT_GE(text.size(), reason.size());
    EXPECT_EQ(text.substr(text.size() - reason.size()), reason);
    EXPECT_TRUE(
        logger->HasPrefix("E The server process has ended. | Process exit with code: 3. "
                          "Error message: nnn"));
    const auto lines = logger->Lines();
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "I Error message buffer (4Mb) ran out of space."),
        1);
    const auto server = ServerLines(*logger);
    ASSERT_FALSE(server.empty());
    EXPECT_EQ(server.back(), "reason: disk full");
    // The noise has no line breaks: it comes in pieces of at most 16 KiB.
    for (std::size_t i = 0; i + 2 < server.size(); ++i) EXPECT_LE(server[i].size(), 16384u) << i;
}

TEST(ApiClientInvokerHost, StrayPrintsOfAStubLandInTheServersStderr) {
    auto logger = std::make_shared<RecordingLogger>();
    auto invoker = Start({"serve"}, std::chrono::seconds(30), logger);
    EXPECT_EQ(Call(*invoker, "print", {{"id", "1"}})->GetAttr("id"), "1");
    EXPECT_EQ(Call(*invoker, "echo", {{"id", "2"}, {"value", "after"}})->GetAttr("value"), "after");
    invoker.reset();
    const auto lines = ServerLines(*logger);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "raw 1"), lines.end());
    // printf's buffer is flushed by the time ServeOnStdio returns.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "printed 1"), lines.end());
}

TEST(ApiClientInvokerHost, AClientWithoutStandardDescriptorsStartsAndCalls) {
    CProcess host(CLIENT_HOST_PATH, {"closed-stdio", ServerPath()}, {}, nullptr);
    const CProcessExitCode code = host.GetExitCode();
    EXPECT_TRUE(code) << code.GetExitCode() << " " << code.GetErrorText();
}

TEST(ApiClientInvokerHost, AHandshakeInTwoPiecesIsAccepted) {
    for (int limit : {5, 0}) {
        SCOPED_TRACE(limit);
        auto invoker = Start({"split"}, std::chrono::seconds(limit));
        EXPECT_EQ(Call(*invoker, "root")->GetAttr("result"),
                  std::to_string(invoker->GetRootHandle()));
    }
}

TEST(ApiClientInvokerHost, TheServerCleansUpAfterTheStopMessage) {
    char path[] = "/tmp/ostrim-cleanup-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_NE(fd, -1);
    ::close(fd);
    auto logger = std::make_shared<RecordingLogger>();
    auto invoker = Start({"serve-remove", path}, std::chrono::seconds(30), logger);
    EXPECT_EQ(invoker->GetStopGracePeriod(), CApiClientInvoker::kDefaultStopGrace);
    EXPECT_EQ(Call(*invoker, "echo", {{"id", "1"}, {"value", ""}})->GetAttr("id"), "1");
    invoker.reset();
    EXPECT_EQ(::access(path, F_OK), -1) << "the server's clean-up did not run";
    EXPECT_FALSE(logger->HasPrefix("I Sending sigkill"));
    EXPECT_FALSE(logger->HasPrefix("E "));
    EXPECT_FALSE(ostrim_test::HasUnreapedChild());
    ::unlink(path);
}

// A server that ignores the stop message is still killed, after the grace
// period or, with 0, at once.
TEST(ApiClientInvokerHost, AServerThatStaysIsKilledAfterTheGracePeriod) {
    for (int graceMs : {200, 0}) {
        SCOPED_TRACE(graceMs);
        auto logger = std::make_shared<RecordingLogger>();
        auto invoker = Start({"record", "-1"}, std::chrono::seconds(30), logger);
        invoker->SetStopGracePeriod(std::chrono::milliseconds(graceMs));
        invoker.reset();
        EXPECT_TRUE(logger->HasPrefix("I Sending sigkill to process with pid "));
        EXPECT_FALSE(ostrim_test::HasUnreapedChild());
    }
}

TEST(ApiClientInvokerHost, ANegativeTimeoutIsRefusedBeforeAnythingStarts) {
    auto logger = std::make_shared<RecordingLogger>();
    try {
        Start({"serve"}, std::chrono::seconds(-1), logger);
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Negative timeout");
    }
    EXPECT_TRUE(logger->Lines().empty());
    EXPECT_FALSE(ostrim_test::HasUnreapedChild());
}

void Nothing(int) {}

// A 1 ms interval timer: poll, read, write and waitpid are interrupted all
// the time, and none of that may reach the caller. The kernel restarts all
// but poll for an SA_RESTART handler; without SA_RESTART nothing restarts.
class TimerSignal {
public:
    explicit TimerSignal(int flags) : handler_(SIGALRM, Nothing, flags) {
        itimerval every{{0, 1000}, {0, 1000}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    ~TimerSignal() {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
    }

private:
    ostrim_test::SignalDisposition handler_;
};

TEST(ApiClientInvokerHost, ATimerSignalInTheClientBreaksNeitherStartsNorCalls) {
    for (int flags : {SA_RESTART, 0})
        for (int limit : {10, 0}) {
            SCOPED_TRACE(std::to_string(flags) + " " + std::to_string(limit));
            TimerSignal timer(flags);
            for (int start = 0; start < 5; ++start) {
                auto invoker = Start({"serve"}, std::chrono::seconds(limit));
                for (int i = 0; i < 40; ++i) {
                    const std::string id = std::to_string(i);
                    ASSERT_EQ(
                        Call(*invoker, "echo", {{"id", id}, {"value", std::string(i * 97, 'v')}})
                            ->GetAttr("id"),
                        id);
                }
            }
        }
    EXPECT_FALSE(ostrim_test::HasUnreapedChild());
}

// Reaping one server raises SIGCHLD in the middle of the other's calls.
TEST(ApiClientInvokerHost, ASigchldHandlerDoesNotBreakCallsWhileAnotherServerEnds) {
    ostrim_test::SignalDisposition handler(SIGCHLD, Nothing, SA_RESTART);
    auto busy = Start({"serve"});
    std::atomic<bool> done{false};
    std::atomic<int> calls{0};
    std::string failure;
    std::thread caller([&] {
        try {
            while (!done.load()) {
                Call(*busy, "echo", {{"id", "1"}, {"value", "x"}});
                ++calls;
            }
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    for (int i = 0; i < 10; ++i) {
        auto other = Start({"serve"});
        Call(*other, "echo", {{"id", "2"}, {"value", ""}});
        other.reset();
    }
    done = true;
    caller.join();
    EXPECT_EQ(failure, "");
    EXPECT_GT(calls.load(), 0);
}

}  // namespace
