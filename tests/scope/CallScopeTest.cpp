// Call scopes and cancel tokens on their own, and the in-process invoker,
// which asks the scope before the stub runs.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "FdCount.h"
#include "MessageOf.h"
#include "RecordingSerializer.h"
#include "RecordingStub.h"
#include "ostrim/CallScope.h"
#include "ostrim/CancelException.h"
#include "ostrim/CancelToken.h"
#include "ostrim/InProcInvokerImpl.h"
#include "ostrim/TracingInvoker.h"

namespace {

using Clock = std::chrono::steady_clock;
using ostrim::CCallScope;
using ostrim::CCancelToken;
using ostrim::io::event::CCancelException;
using ostrim::io::event::CTimeoutException;
using ostrim_test::MessageOf;
using namespace std::chrono_literals;

bool Readable(int fd, int timeoutMs = 0) {
    pollfd record{fd, POLLIN, 0};
    return ::poll(&record, 1, timeoutMs) == 1 && (record.revents & POLLIN);
}

// An inner scope narrows the deadline but never widens it, adds its token
// to the outer ones, and gives the thread back its outer scope when it
// ends; other threads see none of it.
TEST(CallScope, NestsInnerScopesOnlyNarrowAndTokensAddUp) {
    EXPECT_EQ(CCallScope::Current(), nullptr);
    const auto own = Clock::now() + 1h;
    EXPECT_EQ(CCallScope::DeadlineFor(own), own);
    EXPECT_EQ(CCallScope::DeadlineFor(std::nullopt), std::nullopt);
    auto first = std::make_shared<CCancelToken>();
    auto second = std::make_shared<CCancelToken>();
    {
        const CCallScope outer(10s, first);
        const auto outerDeadline = outer.GetDeadline();
        EXPECT_GT(outerDeadline, Clock::now() + 9s);
        EXPECT_EQ(CCallScope::Current(), &outer);
        EXPECT_EQ(CCallScope::DeadlineFor(std::nullopt), outerDeadline);
        EXPECT_EQ(CCallScope::DeadlineFor(own), outerDeadline);
        EXPECT_LT(CCallScope::DeadlineFor(Clock::now() + 1s), outerDeadline);
        {
            const CCallScope wider(60s, second);
            EXPECT_EQ(wider.GetDeadline(), outerDeadline);
            ASSERT_EQ(wider.GetTokens().size(), 2u);
            EXPECT_EQ(wider.GetTokens()[0], first);
            EXPECT_EQ(wider.GetTokens()[1], second);
            {
                const CCallScope narrower(1s);
                EXPECT_LT(narrower.GetDeadline(), outerDeadline);
                EXPECT_EQ(narrower.GetTokens().size(), 2u);
                std::thread([] { EXPECT_EQ(CCallScope::Current(), nullptr); }).join();
            }
            EXPECT_EQ(CCallScope::Current(), &wider);
            second->Cancel();
            EXPECT_TRUE(wider.IsCancelled());
            EXPECT_FALSE(outer.IsCancelled()) << "an inner token reaches only inner calls";
        }
        EXPECT_EQ(CCallScope::Current(), &outer);
        EXPECT_NO_THROW(CCallScope::CheckCurrent());
    }
    EXPECT_EQ(CCallScope::Current(), nullptr);
    EXPECT_NO_THROW(CCallScope::CheckCurrent());
    EXPECT_THROW(CCallScope(-1ms), std::invalid_argument);
    EXPECT_EQ(CCallScope::Current(), nullptr);
}

// What Check throws for each state: a cancel wins over a passed deadline,
// and milliseconds::max() never passes.
TEST(CallScope, CheckReportsCancelBeforeTimeout) {
    struct Case {
        std::chrono::milliseconds deadline;
        bool cancelled;
        const char* expected;  // nullptr: nothing thrown
    };
    const Case cases[] = {
        {std::chrono::milliseconds::max(), false, nullptr},
        {60s, false, nullptr},
        {0ms, false, "Timeout exceeded."},
        {std::chrono::milliseconds::max(), true, "Call cancelled."},
        {0ms, true, "Call cancelled."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.deadline.count());
        SCOPED_TRACE(c.cancelled);
        auto token = std::make_shared<CCancelToken>();
        if (c.cancelled) token->Cancel();
        const CCallScope scope(c.deadline, token);
        if (!c.expected) {
            EXPECT_NO_THROW(CCallScope::CheckCurrent());
        } else if (c.cancelled) {
            EXPECT_EQ(MessageOf<CCancelException>([] { CCallScope::CheckCurrent(); }), c.expected);
        } else {
            EXPECT_EQ(MessageOf<CTimeoutException>([] { CCallScope::CheckCurrent(); }), c.expected);
        }
    }
    const CCallScope never(std::chrono::milliseconds::max());
    EXPECT_EQ(never.GetDeadline(), Clock::time_point::max());
    EXPECT_EQ(CCallScope::DeadlineFor(std::nullopt), std::nullopt);
}

// A Cancel from another thread wakes a poll on the token's descriptor,
// which stays readable for good; the token owns its descriptor.
TEST(CancelToken, CancelFromAnotherThreadWakesAPollForGood) {
    const auto before = ostrim_test::OpenFds();
    {
        CCancelToken token;
        EXPECT_FALSE(token.IsCancelled());
        EXPECT_NO_THROW(token.Check());
        EXPECT_FALSE(Readable(token.GetWakeFd()));
        std::thread canceller([&] { token.Cancel(); });
        EXPECT_TRUE(Readable(token.GetWakeFd(), 60000));
        canceller.join();
        token.Cancel();
        EXPECT_TRUE(token.IsCancelled());
        EXPECT_TRUE(Readable(token.GetWakeFd()));
        EXPECT_EQ(MessageOf<CCancelException>([&] { token.Check(); }), "Call cancelled.");
    }
    EXPECT_EQ(ostrim_test::OpenFds(), before);
}

// The in-process invoker asks the scope before the stub: an ended scope
// throws and the stub never runs; a live one lets the call through. The
// tracer's deadline reaches it as a scope.
TEST(CallScope, AnInProcessCallAsksTheScopeBeforeTheStubRuns) {
    auto stub = std::make_shared<ostrim_test::RecordingStub>(ostrim_test::EchoAttrs({"x"}));
    auto invoker = std::make_shared<ostrim::InProcInvokerImpl>(
        stub, std::make_shared<ostrim_test::RecordingSerializer>(), nullptr);
    ostrim::CTracingInvoker tracer(invoker, nullptr);
    const auto request = [&] {
        auto r = invoker->CreateContainer();
        r->SetAttr("__handle", std::to_string(invoker->GetRootHandle()));
        r->SetAttr("__method", "m");
        r->SetAttr("x", "1");
        return r;
    };
    auto token = std::make_shared<CCancelToken>();
    token->Cancel();
    {
        const CCallScope scope(60s, token);
        EXPECT_THROW(invoker->Invoke(request()), CCancelException);
    }
    {
        const CCallScope scope(0ms);
        EXPECT_EQ(MessageOf<CTimeoutException>([&] { invoker->Invoke(request()); }),
                  "Timeout exceeded.");
    }
    EXPECT_EQ(MessageOf<CTimeoutException>([&] { tracer.Invoke(request(), 0ms); }),
              "Timeout exceeded.");
    EXPECT_TRUE(stub->Calls().empty()) << "the stub ran under an ended scope";
    {
        const CCallScope scope(60s, std::make_shared<CCancelToken>());
        EXPECT_EQ(invoker->Invoke(request())->GetAttr("x"), "1");
    }
    EXPECT_EQ(tracer.Invoke(request(), 60s)->GetAttr("x"), "1");
    EXPECT_EQ(stub->Calls().size(), 2u);
    tracer.Cancel();  // nothing to reach: no effect on later calls
    EXPECT_EQ(tracer.Invoke(request())->GetAttr("x"), "1");
}

// A release goes through an ended scope: the object is freed, and an
// unknown handle is answered with an error entry, as outside any scope.
TEST(CallScope, AnInProcessReleaseIsNeverRefusedByTheScope) {
    std::atomic<int> destroyed{0};
    auto invoker = std::make_shared<ostrim::InProcInvokerImpl>(
        std::make_shared<ostrim_test::RecordingStub>(nullptr, &destroyed),
        std::make_shared<ostrim_test::RecordingSerializer>(), nullptr);
    auto extra = std::make_shared<ostrim_test::RecordingStub>(nullptr, &destroyed);
    const std::uint64_t handle = invoker->GetDispatcher().AddStub(extra);
    extra.reset();
    const auto release = [&](std::uint64_t which) {
        auto r = invoker->CreateContainer();
        r->SetAttr("__handle", std::to_string(which));
        r->SetAttr("__method", "__dtr");
        return invoker->Invoke(r);
    };
    auto token = std::make_shared<CCancelToken>();
    token->Cancel();
    {
        const CCallScope outer(60s, token);
        const CCallScope inner(0ms);
        EXPECT_EQ(release(handle)->GetSubObjs("__exception_obj").size(), 0u);
        EXPECT_EQ(destroyed.load(), 1);
        // Released already: the dispatcher's answer, not the scope's.
        const auto again = release(handle);
        ASSERT_EQ(again->GetSubObjs("__exception_obj").size(), 1u);
        EXPECT_EQ(again->GetSingleSubObj("__exception_obj")->GetAttr("what"),
                  "Handle refers to a non-existing object");
        // The scope is back for every other call.
        auto call = invoker->CreateContainer();
        call->SetAttr("__handle", std::to_string(invoker->GetRootHandle()));
        call->SetAttr("__method", "m");
        EXPECT_THROW(invoker->Invoke(call), CCancelException);
        EXPECT_EQ(CCallScope::Current(), &inner);
    }
}

using CallScopeDeathTest = ::testing::Test;

// Out of order, the inner scope would name freed memory as its outer one.
TEST_F(CallScopeDeathTest, DestroyingAnOuterScopeFirstAborts) {
    const char* kMessage = "CCallScope destroyed out of order";
    EXPECT_DEATH(
        {
            auto outer = std::make_unique<CCallScope>(60s);
            auto inner = std::make_unique<CCallScope>(30s);
            outer.reset();
        },
        kMessage);
    EXPECT_DEATH(
        {
            auto scope = std::make_unique<CCallScope>(60s);
            std::thread([&] { scope.reset(); }).join();
        },
        kMessage);
    // In order, nothing happens.
    auto outer = std::make_unique<CCallScope>(60s);
    auto inner = std::make_unique<CCallScope>(30s);
    inner.reset();
    outer.reset();
    EXPECT_EQ(CCallScope::Current(), nullptr);
}

}  // namespace
