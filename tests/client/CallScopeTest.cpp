// Call scopes around proxy calls on the process transport, directly and
// through the tracing invoker, against the test server executable.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestSupport.h"
#include "MessageOf.h"
#include "ostrim/ApiClientInvoker.h"
#include "ostrim/CallScope.h"
#include "ostrim/CancelException.h"
#include "ostrim/CancelToken.h"
#include "ostrim/TracingInvoker.h"

namespace {

using Clock = std::chrono::steady_clock;
using ostrim::CCallScope;
using ostrim::CCancelToken;
using ostrim::io::event::CCancelException;
using ostrim::io::event::CTimeoutException;
using ostrim_test::MessageOf;
using namespace std::chrono_literals;

// What generated client code looks like: it holds an InvokerPtr and knows
// nothing of deadlines.
class TagProxy {
public:
    TagProxy(ostrim::InvokerPtr invoker, std::uint64_t root)
        : invoker_(std::move(invoker)), root_(root) {}
    std::string Tag(const std::string& tag, int delayMs) {
        ostrim::DataPtr request = invoker_->CreateContainer();
        request->SetAttr("__handle", std::to_string(root_));
        request->SetAttr("__method", "tag");
        request->SetAttr("tag", tag);
        request->SetAttr("delay_ms", std::to_string(delayMs));
        return invoker_->Invoke(request)->GetAttr("tag");
    }

private:
    ostrim::InvokerPtr invoker_;
    std::uint64_t root_;
};

// A server that tells when a call has reached it, so that a test can act
// while the call is surely in the middle of its exchange.
struct Server {
    Server() {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        started = std::make_unique<CPipe>(fds[0], fds[1], nullptr);
        invoker = ostrim_test::Start({"serve", std::to_string(started->GetWriteFd())});
        started->CloseWriteEnd();  // the server holds the only write end
    }
    void AwaitCallStart() {
        unsigned char byte = 0;
        if (started->Read(&byte, 1) != 1) throw std::runtime_error("the server has gone");
    }
    std::unique_ptr<CPipe> started;
    std::shared_ptr<CApiClientInvoker> invoker;
};

// True while thread `tid` of this process sleeps in poll, as a call does
// that waits for the connection.
bool BlockedInPoll(pid_t tid) {
    std::ifstream wchan("/proc/self/task/" + std::to_string(tid) + "/wchan");
    std::string where;
    std::getline(wchan, where);
    return where.find("poll") != std::string::npos;
}

// The invoker a proxy gets: the process invoker itself, or a tracer over it.
struct Route {
    const char* name;
    bool traced;
};
const Route kRoutes[] = {{"direct", false}, {"traced", true}};

ostrim::InvokerPtr Over(const std::shared_ptr<CApiClientInvoker>& invoker, const Route& route,
                        std::vector<ostrim::CallTrace>* traces = nullptr) {
    if (!route.traced) return invoker;
    return std::make_shared<ostrim::CTracingInvoker>(invoker, [traces](const ostrim::CallTrace& c) {
        if (traces) traces->push_back(c);
    });
}

// A proxy released while unwinding from its scope's time-out or cancel:
// the release still reaches the server (here the root object itself, so
// that the next call shows it gone), and an unknown handle comes back as an
// error entry rather than as the scope's exception.
TEST(CallScopeProcess, AReleaseGoesOutWhateverTheScopeSays) {
    for (const Route& route : kRoutes) {
        SCOPED_TRACE(route.name);
        auto invoker = ostrim_test::Start({"serve"});
        const ostrim::InvokerPtr over = Over(invoker, route);
        const std::uint64_t root = invoker->GetRootHandle();
        auto token = std::make_shared<CCancelToken>();
        {
            const CCallScope scope(60s, token);
            token->Cancel();
            const CCallScope expired(0ms);
            auto unknown = over->Invoke(ostrim_test::Request(*over, root + 1, "__dtr"));
            ASSERT_EQ(unknown->GetSubObjs("__exception_obj").size(), 1u);
            auto released = over->Invoke(ostrim_test::Request(*over, root, "__dtr"));
            EXPECT_TRUE(released->GetSubObjs("__exception_obj").empty());
            EXPECT_THROW(over->Invoke(ostrim_test::Request(*over, root, "echo")), CCancelException);
        }
        auto gone = over->Invoke(ostrim_test::Request(*over, root, "echo", {{"id", "1"}}));
        EXPECT_EQ(gone->GetSubObjs("__exception_obj").size(), 1u) << "the root was not released";
        EXPECT_FALSE(invoker->IsBroken());
    }
}

// The scope's deadline ends a proxy call long before the stub answers; the
// connection stays usable and the next call gets its own answer.
TEST(CallScopeProcess, ADeadlineScopeEndsAProxyCallByItsDeadline) {
    for (const Route& route : kRoutes) {
        SCOPED_TRACE(route.name);
        auto invoker = ostrim_test::Start({"serve"});
        std::vector<ostrim::CallTrace> traces;
        TagProxy proxy(Over(invoker, route, &traces), invoker->GetRootHandle());
        const auto start = Clock::now();
        EXPECT_EQ(MessageOf<CTimeoutException>([&] {
                      const CCallScope scope(300ms);
                      proxy.Tag("slow", 1500);
                  }),
                  "Timeout exceeded.");
        const auto took = Clock::now() - start;
        EXPECT_GE(took, 300ms);
        EXPECT_LT(took, 1400ms) << "ended by the stub's answer, not by the scope";
        EXPECT_FALSE(invoker->IsBroken());
        EXPECT_EQ(proxy.Tag("next", 0), "reply to next");
        if (route.traced) {
            ASSERT_EQ(traces.size(), 2u);
            EXPECT_EQ(traces[0].outcome, ostrim::CallTrace::Outcome::Threw);
            EXPECT_EQ(traces[0].error, "Timeout exceeded.");
        }
    }
}

// Whichever of the scope's deadline and the call's own comes first ends
// the call; an inner scope cannot lengthen an outer one.
TEST(CallScopeProcess, TheEarlierOfScopeAndCallDeadlineEndsTheCall) {
    struct Case {
        const char* name;
        std::chrono::milliseconds outer, inner;  // inner 0: no inner scope
        std::optional<std::chrono::milliseconds> call;
    };
    const Case cases[] = {
        {"scope first", 300ms, 0ms, 60s},
        {"call first", 60s, 0ms, 300ms},
        {"outer scope first", 300ms, 60s, std::nullopt},
    };
    auto invoker = ostrim_test::Start({"serve"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Skips what the last case left owed, so each case starts alike.
        ASSERT_EQ(invoker
                      ->Invoke(ostrim_test::Request(*invoker, invoker->GetRootHandle(), "tag",
                                                    {{"tag", "sync"}, {"delay_ms", "0"}}))
                      ->GetAttr("tag"),
                  "reply to sync");
        const auto request = ostrim_test::Request(*invoker, invoker->GetRootHandle(), "tag",
                                                  {{"tag", "x"}, {"delay_ms", "1500"}});
        const auto start = Clock::now();
        EXPECT_THROW(
            {
                const CCallScope outer(c.outer);
                std::optional<CCallScope> inner;
                if (c.inner.count() != 0) inner.emplace(c.inner);
                if (c.call)
                    invoker->Invoke(request, *c.call);
                else
                    invoker->Invoke(request);
            },
            CTimeoutException);
        const auto took = Clock::now() - start;
        EXPECT_GE(took, 300ms);
        EXPECT_LT(took, 1400ms) << "ended by the stub's answer, not by the earlier deadline";
    }
}

// A token cancelled from another thread ends the call in the middle of its
// exchange, and one that waits for the connection while another call holds
// it; the other call is not touched.
TEST(CallScopeProcess, ATokenCancelledFromAnotherThreadEndsTheCall) {
    for (const Route& route : kRoutes) {
        SCOPED_TRACE(route.name);
        Server server;
        TagProxy proxy(Over(server.invoker, route), server.invoker->GetRootHandle());
        {
            SCOPED_TRACE("in the exchange");
            auto token = std::make_shared<CCancelToken>();
            std::thread canceller([&] {
                server.AwaitCallStart();
                token->Cancel();
            });
            const auto start = Clock::now();
            EXPECT_EQ(MessageOf<CCancelException>([&] {
                          const CCallScope scope(60s, token);
                          proxy.Tag("cancelled", 1500);
                      }),
                      "Call cancelled.");
            EXPECT_LT(Clock::now() - start, 1400ms) << "ended by the stub's answer";
            canceller.join();
            EXPECT_FALSE(server.invoker->IsBroken());
        }
        {
            SCOPED_TRACE("waiting for the connection");
            // The late answer of the call above is drained by this holder.
            auto holder = std::async(std::launch::async, [&] { return proxy.Tag("holder", 1500); });
            server.AwaitCallStart();
            auto token = std::make_shared<CCancelToken>();
            std::atomic<pid_t> waiterTid{0};
            auto waiter = std::async(std::launch::async, [&] {
                waiterTid = static_cast<pid_t>(::syscall(SYS_gettid));
                const CCallScope scope(60s, token);
                return proxy.Tag("waiter", 0);
            });
            // Cancelled only once it surely waits, so that the wake-up of
            // the wait is what ends it.
            while (waiterTid == 0 || !BlockedInPoll(waiterTid)) std::this_thread::yield();
            token->Cancel();
            const auto start = Clock::now();
            EXPECT_EQ(MessageOf<CCancelException>([&] { waiter.get(); }), "Call cancelled.");
            EXPECT_LT(Clock::now() - start, 1000ms) << "waited for the holder to end";
            EXPECT_EQ(holder.get(), "reply to holder");
        }
        EXPECT_EQ(proxy.Tag("after", 0), "reply to after");
    }
}

// The tracer hands Invoke with a deadline and Cancel to the process
// invoker, also through a second tracer.
TEST(CallScopeProcess, TheTracerPassesDeadlineAndCancelThrough) {
    for (const int depth : {1, 2}) {
        SCOPED_TRACE(depth);
        Server server;
        std::vector<ostrim::CallTrace> traces;
        std::shared_ptr<ostrim::CTracingInvoker> tracer;
        ostrim::InvokerPtr inner = server.invoker;
        for (int i = 0; i < depth; ++i) {
            tracer = std::make_shared<ostrim::CTracingInvoker>(
                inner, [&traces](const ostrim::CallTrace& c) { traces.push_back(c); });
            inner = tracer;
        }
        const auto tag = [&](const std::string& t, int delayMs) {
            return ostrim_test::Request(*tracer, server.invoker->GetRootHandle(), "tag",
                                        {{"tag", t}, {"delay_ms", std::to_string(delayMs)}});
        };
        const auto start = Clock::now();
        EXPECT_EQ(MessageOf<CTimeoutException>([&] { tracer->Invoke(tag("late", 1500), 300ms); }),
                  "Timeout exceeded.");
        EXPECT_GE(Clock::now() - start, 300ms);
        EXPECT_LT(Clock::now() - start, 1400ms) << "the deadline did not reach the invoker";
        EXPECT_THROW(tracer->Invoke(tag("negative", 0), -1ms), std::invalid_argument);

        // This call first drains the late answer above, then reaches the
        // server and is cancelled there.
        std::thread canceller([&] {
            server.AwaitCallStart();  // the late call's start
            server.AwaitCallStart();
            tracer->Cancel();
        });
        EXPECT_EQ(MessageOf<CCancelException>([&] { tracer->Invoke(tag("cancelled", 5000)); }),
                  "Call cancelled.");
        canceller.join();
        ASSERT_EQ(traces.size(), 2u * depth);
        EXPECT_EQ(traces.back().error, "Call cancelled.");
        EXPECT_FALSE(server.invoker->IsBroken());
    }
}

}  // namespace
