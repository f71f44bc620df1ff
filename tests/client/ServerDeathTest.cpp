// A real server that dies at each point of an exchange, and one that answers
// garbage: the client gets the right exception within the limit plus one
// poll slice (at once with a limit of 0), the child is reaped and no
// descriptor stays open.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ClientTestSupport.h"
#include "FdCount.h"
#include "MessageOf.h"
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

}  // namespace
