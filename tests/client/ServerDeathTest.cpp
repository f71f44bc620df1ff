// A real server that dies at each point of an exchange, and one that answers
// garbage: the client gets the right exception within the limit plus one
// poll slice (at once with a limit of 0), the child is reaped and no
// descriptor stays open. Also servers whose output a process they started
// holds open after they are gone, one that stops reading, and one that
// answers twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ClientTestSupport.h"
#include "FdCount.h"
#include "MessageOf.h"
#include "RecordingLogger.h"
#include "ostrim/ApiClientInvoker.h"
#include "ostrim/TimeoutException.h"

namespace {

using ostrim_test::Call;
using ostrim_test::MessageOf;
using ostrim_test::Start;
using Clock = std::chrono::steady_clock;

// Far beyond what noticing a dead peer takes, and below what a missed end
// would cost: the limit plus the 5-second slice in which a wait can sit.
std::chrono::seconds Bound(std::chrono::seconds limit) { return limit + std::chrono::seconds(5); }

struct Death {
    const char* name;
    std::vector<std::string> args;
    const char* method;                 // nullptr: the start itself fails
    std::size_t valueSize;              // of the request's "value"
    std::vector<std::string> messages;  // one of these
};

const std::string kLength = "Failed to read string length";
const std::string kBody = "Failed to read string";
// Writing to a server that is already gone: the wait for room sees the
// closed pipe (Linux reports POLLERR), or the write itself fails.
const std::string kGone = "Failed to call poll for pipe descriptor.";
const std::string kWrite = "Failed to write string";

TEST(ServerDeath, AtEachPointOfAnExchange) {
    ostrim_test::IgnoreSigpipe ignore;
    const Death deaths[] = {
        {"before the handshake", {"nothing"}, nullptr, 0, {"Failed to read root handler"}},
        {"killed before the handshake",
         {"crash-start"},
         nullptr,
         0,
         {"Failed to read root handler"}},
        {"after the handshake", {"handshake-exit"}, "echo", 10, {kLength, kGone, kWrite}},
        {"while reading a small request", {"read-exit"}, "echo", 10, {kLength, kGone, kWrite}},
        {"while reading a 1 MiB request", {"read-exit"}, "echo", 1 << 20, {kLength, kGone, kWrite}},
        {"before its answer", {"serve"}, "exit", 10, {kLength}},
        {"after the length of its answer", {"serve"}, "length-exit", 10, {kBody}},
        {"in the middle of its body", {"serve"}, "short", 10, {kBody}},
    };
    const std::set<int> fdsBefore = ostrim_test::OpenFds();
    for (const auto& death : deaths) {
        for (const auto limit : {std::chrono::seconds(3), std::chrono::seconds(0)}) {
            SCOPED_TRACE(std::string(death.name) + ", limit " + std::to_string(limit.count()));
            const auto start = Clock::now();
            std::string failure;
            if (death.method == nullptr) {
                failure = MessageOf([&] { Start(death.args, limit); });
            } else {
                auto invoker = Start(death.args, limit);
                failure = MessageOf([&] {
                    Call(*invoker, death.method,
                         {{"id", "1"}, {"value", std::string(death.valueSize, 'v')}});
                });
                EXPECT_TRUE(invoker->IsBroken());
            }
            EXPECT_LT(Clock::now() - start, Bound(limit));
            EXPECT_NE(std::find(death.messages.begin(), death.messages.end(), failure),
                      death.messages.end())
                << failure;
            EXPECT_FALSE(ostrim_test::HasUnreapedChild());
        }
    }
    EXPECT_EQ(ostrim_test::OpenFds(), fdsBefore);
}

// A whole frame that is not a document is the answer's fault, not the
// stream's: the call fails with the parser's message and the next exchange
// still lines up.
TEST(ServerDeath, AGarbageAnswerFailsTheCallAndLeavesTheStreamInStep) {
    const std::set<int> fdsBefore = ostrim_test::OpenFds();
    for (const auto limit : {std::chrono::seconds(3), std::chrono::seconds(0)}) {
        auto invoker = Start({"garbage"}, limit);
        for (int call = 0; call < 3; ++call) {
            const auto start = Clock::now();
            EXPECT_EQ(MessageOf([&] {
                          Call(*invoker, "echo", {{"id", "1"}, {"value", "v"}});
                      }),
                      "Invalid XML document");
            EXPECT_LT(Clock::now() - start, Bound(limit));
            EXPECT_FALSE(invoker->IsBroken());
        }
        invoker.reset();
        EXPECT_FALSE(ostrim_test::HasUnreapedChild());
    }
    EXPECT_EQ(ostrim_test::OpenFds(), fdsBefore);
}

// A program's own stream over a real server's pipes.
class PlainStream : public ostrim::IApiStream {
public:
    explicit PlainStream(std::shared_ptr<CPipe> pipe) : pipe_(std::move(pipe)) {}
    void Write(const std::string& text) override { pipe_->WriteString(text); }
    std::string Read() override { return pipe_->ReadString(); }

private:
    std::shared_ptr<CPipe> pipe_;
};

// Over a program's own stream as over the library's: a whole frame that
// does not read as a document is the answer's fault, and the stream stays
// in step.
TEST(ServerDeath, AGarbageAnswerOverAProgramsOwnStreamLeavesItInStep) {
    CProcess server(ostrim_test::ServerPath(), {"garbage"}, {}, nullptr);
    unsigned char handshake[8];
    ASSERT_EQ(server.GetIoDev()->Read(handshake, sizeof handshake), sizeof handshake);
    ostrim::StreamedXmlInvokerImpl invoker(std::make_shared<PlainStream>(server.GetIoDev()),
                                           std::make_shared<ostrim_test::TestGenerator>());
    for (int call = 0; call < 3; ++call) {
        EXPECT_EQ(MessageOf([&] { invoker.Invoke(ostrim_test::Request(invoker, 1, "echo")); }),
                  "Invalid XML document");
        EXPECT_FALSE(invoker.IsBroken());
    }
    server.GetIoDev()->WriteString(std::string());  // the stop message
    EXPECT_EQ(server.GetExitCode().GetExitCode(), 0);
}

using ostrim_test::NestedMessageOf;

// A server that ends before its handshake while a process it started holds
// its standard error (and perhaps its output) open until the client lets
// go: the start fails within its limit plus one slice, even with no limit,
// and still reports how the server ended.
TEST(ServerDeath, AFailedStartEndsInTimeWhileAGrandchildHoldsTheOutput) {
    const std::set<int> fdsBefore = ostrim_test::OpenFds();
    for (const std::string hold : {"stderr", "both"}) {
        for (const auto limit : {std::chrono::seconds(2), std::chrono::seconds(0)}) {
            SCOPED_TRACE(hold + ", limit " + std::to_string(limit.count()));
            const auto start = Clock::now();
            const std::string nested = NestedMessageOf([&] { Start({"early-exit", hold}, limit); });
            EXPECT_LT(Clock::now() - start, Bound(limit));
            EXPECT_NE(nested.find("early exit"), std::string::npos) << nested;
            EXPECT_NE(nested.find('5'), std::string::npos) << nested;
            EXPECT_FALSE(ostrim_test::HasUnreapedChild());
        }
    }
    EXPECT_EQ(ostrim_test::OpenFds(), fdsBefore);
}

// Kills a process at the end of a test, however it ends.
struct KillAtEnd {
    ~KillAtEnd() {
        if (pid > 0) ::kill(pid, SIGKILL);
    }
    pid_t pid = -1;
};

// A server that has died while a process it started holds its output open
// shows only as a call that times out; the client notices all the same.
TEST(ServerDeath, AServerGoneBehindAHeldOutputIsNoticedAfterATimeOut) {
    auto invoker = Start({"serve"}, std::chrono::seconds(30));
    KillAtEnd holder;
    holder.pid = std::stoi(Call(*invoker, "orphan")->GetAttr("pid"));
    // Ends the server before it answers; the deadline is far beyond that.
    EXPECT_EQ(MessageOf([&] {
                  invoker->Invoke(ostrim_test::Request(*invoker, invoker->GetRootHandle(), "exit"),
                                  std::chrono::seconds(2));
              }),
              "Timeout exceeded.");
    const auto ending = invoker->GetServerExit();
    ASSERT_TRUE(ending.has_value());
    EXPECT_EQ(ending->GetExitCode(), 7);
    EXPECT_TRUE(invoker->IsBroken());
    const auto start = Clock::now();
    EXPECT_NE(MessageOf([&] {
                  Call(*invoker, "echo", {{"id", "1"}, {"value", "v"}});
              }).find("broken"),
              std::string::npos);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));  // not another full wait
}

// A server that stops reading while the pipe to it holds a frame that
// leaves no whole page free (poll then reports no room, though a few bytes
// may still fit) or no room at all: the destructor ends within its grace
// period, whatever the message limit, and with a grace of 0 at once.
TEST(ServerDeath, TheDestructorEndsWithinTheGraceBesideAFullPipe) {
    ostrim_test::IgnoreSigpipe ignore;
    struct Fill {
        const char* name;
        std::size_t frame;  // bytes left in the pipe, length field included
    };
    const Fill fills[] = {{"no whole page free", 63000}, {"no room", 65536}};
    for (const auto& fill : fills) {
        for (const auto limit : {std::chrono::seconds(30), std::chrono::seconds(0)}) {
            for (const auto grace :
                 {std::chrono::milliseconds(300), std::chrono::milliseconds(0)}) {
                SCOPED_TRACE(std::string(fill.name) + ", limit " + std::to_string(limit.count()) +
                             " s, grace " + std::to_string(grace.count()) + " ms");
                auto invoker = Start({"deaf"}, limit);
                invoker->SetStopGracePeriod(grace);
                auto request = ostrim_test::Request(*invoker, invoker->GetRootHandle(), "echo",
                                                    {{"value", ""}});
                const auto frameOf = [&] {
                    return std::dynamic_pointer_cast<ostrim::CXmlData>(request)
                               ->Serialize()
                               .size() +
                           4;
                };
                request->SetAttr("value", std::string(fill.frame - frameOf(), 'v'));
                ASSERT_EQ(frameOf(), fill.frame);
                // Written whole, then the answer never comes.
                EXPECT_EQ(
                    MessageOf([&] { invoker->Invoke(request, std::chrono::milliseconds(100)); }),
                    "Timeout exceeded.");
                const auto start = Clock::now();
                invoker.reset();
                EXPECT_LT(Clock::now() - start, grace + std::chrono::seconds(5));
                EXPECT_FALSE(ostrim_test::HasUnreapedChild());
            }
        }
    }
}

// Frames carry no request number, so a second answer to one request would
// be taken for the answer to the next: the client finds the stray bytes
// before it writes and breaks the connection instead.
TEST(ServerDeath, ADoubledAnswerBreaksTheConnectionInsteadOfShiftingAnswers) {
    auto invoker = Start({"double"}, std::chrono::seconds(30));
    EXPECT_EQ(Call(*invoker, "echo")->GetAttr("n"), "1");
    const std::string failure = MessageOf([&] { Call(*invoker, "echo"); });
    EXPECT_NE(failure.find("out of step"), std::string::npos) << failure;
    EXPECT_TRUE(invoker->IsBroken());
    invoker.reset();
    EXPECT_FALSE(ostrim_test::HasUnreapedChild());
}

// Whether a failed call bears the mark that its request cannot have reached
// the server, which is what allows sending it again elsewhere.
struct Mark {
    const char* name;
    std::vector<std::string> args;
    const char* method;
    std::size_t valueSize;
    bool failFirst;  // an earlier call broke the connection
    bool marked;
};

TEST(ServerDeath, OnlyARequestNotWrittenWholeIsMarkedAsSuch) {
    ostrim_test::IgnoreSigpipe ignore;
    const Mark marks[] = {
        {"the server's input is closed", {"no-input"}, "echo", 10, false, true},
        {"the connection broke earlier", {"serve"}, "echo", 10, true, true},
        {"the server dies inside a 1 MiB request", {"read-exit"}, "echo", 1 << 20, false, true},
        {"the server dies after reading a small request", {"read-exit"}, "echo", 10, false, false},
        {"the server dies before its answer", {"serve"}, "exit", 10, false, false},
    };
    for (const auto& mark : marks) {
        SCOPED_TRACE(mark.name);
        auto invoker = Start(mark.args, std::chrono::seconds(10));
        if (mark.failFirst) {
            EXPECT_ANY_THROW(Call(*invoker, "exit"));
        }
        const auto call = [&] {
            Call(*invoker, mark.method, {{"id", "1"}, {"value", std::string(mark.valueSize, 'v')}});
        };
        bool marked = false;
        std::string type;
        try {
            call();
        } catch (const ostrim::CRequestNotWritten& e) {
            marked = true;
            // The usual type and text, the mark beside them.
            const auto* runtime = dynamic_cast<const std::runtime_error*>(&e);
            ASSERT_NE(runtime, nullptr);
            type = runtime->what();
        } catch (const std::runtime_error& e) {
            type = e.what();
        }
        EXPECT_EQ(marked, mark.marked) << type;
        EXPECT_FALSE(type.empty());
        EXPECT_TRUE(invoker->IsBroken());
    }
    // A time limit is never marked, even with nothing written.
    auto invoker = Start({"serve"}, std::chrono::seconds(10));
    invoker->SetStopGracePeriod(std::chrono::milliseconds(0));  // it stalls for ever
    try {
        invoker->Invoke(ostrim_test::Request(*invoker, invoker->GetRootHandle(), "stall"),
                        std::chrono::milliseconds(20));
        ADD_FAILURE() << "no time-out";
    } catch (const ostrim::io::event::CTimeoutException& e) {
        EXPECT_EQ(dynamic_cast<const ostrim::CRequestNotWritten*>(&e), nullptr);
    }
}

// Blocks until the child `pid` has ended, without reaping it (that is the
// invoker's to do).
void AwaitEnd(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == -1 &&
           errno == EINTR) {
    }
}

// A failed call whose server has ended keeps its type and text, and
// carries the end as a nested exception: exit code or signal, with the
// last line of the server's standard error. A later call on the broken
// connection carries it too.
TEST(ServerDeath, TheServersEndIsNestedInTheFailedCallsException) {
    ostrim_test::IgnoreSigpipe ignore;
    const std::string lastLogLine = "call 1 line 63 " + std::string(48, 'x');
    struct Case {
        const char* name;
        bool killFirst;  // killed between calls, after writing to stderr
        const char* method;
        std::vector<std::string> texts;  // the exception's own, one of these
        std::string cause;
    };
    const Case cases[] = {
        {"exits in a call",
         false,
         "die",
         {kLength},
         "The server process has ended: exit code 3; its last line on standard error: reason: 1"},
        {"killed between calls",
         true,
         "echo",
         {kLength, kGone, kWrite},
         "The server process has ended: signal 9 (Killed); its last line on standard error: " +
             lastLogLine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto invoker = Start({"serve"}, std::chrono::seconds(10));
        if (c.killFirst) {
            Call(*invoker, "log", {{"id", "1"}});
            const pid_t pid = std::stoi(Call(*invoker, "pid")->GetAttr("pid"));
            ASSERT_EQ(::kill(pid, SIGKILL), 0);
            AwaitEnd(pid);
        }
        const auto call = [&] {
            Call(*invoker, c.method, {{"id", "1"}, {"value", "v"}, {"noise", "0"}});
        };
        try {
            call();
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::find(c.texts.begin(), c.texts.end(), e.what()), c.texts.end())
                << e.what();
            EXPECT_EQ(ostrim::DescribeException(e), std::string(e.what()) + ": " + c.cause);
            EXPECT_EQ(MessageOf([&] { std::rethrow_if_nested(e); }), c.cause);
        }
        try {
            call();
            ADD_FAILURE() << "no failure";
        } catch (const ostrim::CRequestNotWritten& e) {
            const auto& error = dynamic_cast<const std::runtime_error&>(e);
            EXPECT_EQ(
                ostrim::DescribeException(error),
                "The connection to the server is broken: an earlier exchange failed: " + c.cause);
        }
    }
}

// A failed stop message is the library's Error line with its reason; a
// server that had ended is named as such, not as a message late.
TEST(ServerDeath, TheDestructorSaysWhyTheStopMessageFailed) {
    ostrim_test::IgnoreSigpipe ignore;
    const std::string line = "E Destroying CApiClientInvoker occurred with errors. | ";
    {
        auto logger = std::make_shared<ostrim_test::RecordingLogger>();
        auto invoker = Start({"serve"}, std::chrono::seconds(10), logger);
        const pid_t pid = std::stoi(Call(*invoker, "pid")->GetAttr("pid"));
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        AwaitEnd(pid);
        invoker.reset();
        EXPECT_TRUE(logger->HasPrefix(line + "The server process had already ended: signal 9"))
            << ::testing::PrintToString(logger->Lines());
        EXPECT_FALSE(ostrim_test::HasUnreapedChild());
    }
    {
        // Stopped reading, with the pipe to it full: the message cannot go.
        auto logger = std::make_shared<ostrim_test::RecordingLogger>();
        auto invoker = Start({"deaf"}, std::chrono::seconds(10), logger);
        invoker->SetStopGracePeriod(std::chrono::milliseconds(100));
        // Written whole, filling the pipe to the last byte.
        auto request =
            ostrim_test::Request(*invoker, invoker->GetRootHandle(), "echo", {{"value", ""}});
        const std::size_t empty =
            std::dynamic_pointer_cast<ostrim::CXmlData>(request)->Serialize().size() + 4;
        request->SetAttr("value", std::string(65536 - empty, 'v'));
        EXPECT_THROW(invoker->Invoke(request, std::chrono::milliseconds(100)),
                     ostrim::io::event::CTimeoutException);
        invoker.reset();
        EXPECT_TRUE(logger->Has(
            line + "The stop message could not be written in time; the server is killed."))
            << ::testing::PrintToString(logger->Lines());
    }
}

}  // namespace
