/*
 * Runs calls through InProcInvokerImpl, which hands a request tree straight to a stub in the same
 * process. The fixture wires a recording stub, a serializer and a generator into one invoker, and
 * its Request helper builds the calls that the tests pass to Invoke. The tests then look at the
 * response tree and at what the stub recorded. Errors on the serving side are expected as entries
 * in the response, not as exceptions from Invoke.
 */
#include <gtest/gtest.h>

#include <thread>

#include "RecordingSerializer.h"
#include "RecordingStub.h"
#include "TestGenerator.h"
#include "ostrim/InProcInvokerImpl.h"
#include "ostrim/SimpleMapData.h"

using ostrim::DataPtr;
using ostrim::InProcInvokerImpl;
using ostrim_test::RecordingStub;

namespace {

struct InvokerFixture : ::testing::Test {
    // Members are initialised in the order they are declared, so root and generator must stay
    // above invoker, whose initialiser uses both. GoogleTest builds a new fixture for each test,
    // so destroying the root in one leaves the others unaffected.
    std::shared_ptr<RecordingStub> root =
        std::make_shared<RecordingStub>(ostrim_test::EchoAttrs({"x"}));
    std::shared_ptr<ostrim_test::TestGenerator> generator =
        std::make_shared<ostrim_test::TestGenerator>();
    std::shared_ptr<InProcInvokerImpl> invoker = std::make_shared<InProcInvokerImpl>(
        root, std::make_shared<ostrim_test::RecordingSerializer>(), generator);

    // Sets "x" to the method name plus "!", so an echoed response shows which request it answers:
    // "Echo" comes back as "Echo!".
    DataPtr Request(const std::string& method, std::uint64_t handle) {
        DataPtr request = invoker->CreateContainer();
        request->SetAttr("__handle", std::to_string(handle));
        request->SetAttr("__method", method);
        request->SetAttr("x", method + "!");
        return request;
    }
};

}  // namespace

TEST_F(InvokerFixture, ContainersAndResponsesAreNewEmptyInMemoryTrees) {
    DataPtr a = invoker->CreateContainer();
    DataPtr b = invoker->CreateContainer();
    EXPECT_NE(a, b);
    EXPECT_NE(dynamic_cast<ostrim::SimpleMapData*>(a.get()), nullptr);
    EXPECT_FALSE(a->HasAttr("__handle"));
    DataPtr request = Request("M", invoker->GetRootHandle());
    DataPtr first = invoker->Invoke(request);
    DataPtr second = invoker->Invoke(request);
    EXPECT_NE(first, second);
    EXPECT_EQ(invoker->GetExceptionGenerator(), generator);
}

TEST_F(InvokerFixture, RootCallRunsOnTheCallersThreadWithTheCallersRequest) {
    DataPtr request = Request("Echo", invoker->GetRootHandle());
    DataPtr response = invoker->Invoke(request);
    EXPECT_EQ(response->GetAttr("x"), "Echo!");
    auto calls = root->Calls();
    ASSERT_EQ(calls.size(), 1u);
    // Compares pointers: the stub must get the caller's own request tree and fill the very tree
    // that Invoke returns, with no copy in between.
    EXPECT_EQ(calls[0].request, request);
    EXPECT_EQ(calls[0].response, response);
    EXPECT_EQ(calls[0].dispatcher, &invoker->GetDispatcher());
}

TEST_F(InvokerFixture, UnknownHandleAndDestroyedRootComeBackAsData) {
    DataPtr unknown = invoker->Invoke(Request("M", 1));
    EXPECT_EQ(unknown->GetSubObjs("__exception_obj").size(), 1u);

    // Read before the root is destroyed, because the last call needs the handle that was valid
    // until then. The "__dtr" response has no "x", which shows that the echoing stub did not
    // answer it.
    const std::uint64_t rootHandle = invoker->GetRootHandle();
    DataPtr dtr = invoker->Invoke(Request("__dtr", rootHandle));
    EXPECT_FALSE(dtr->HasSubObj("__exception_obj"));
    EXPECT_FALSE(dtr->HasAttr("x"));
    DataPtr after = invoker->Invoke(Request("M", rootHandle));
    EXPECT_EQ(after->GetSingleSubObj("__exception_obj")->GetAttr("what"),
              "Handle refers to a non-existing object");
}

TEST_F(InvokerFixture, DerivedInvokerContainerKindIsUsedForResponses) {
    // Adds nothing but a distinct type, so the dynamic_cast below succeeds only if Invoke creates
    // its response through the overridden CreateContainer.
    struct Marked : ostrim::SimpleMapData {};
    struct DerivedInvoker : InProcInvokerImpl {
        using InProcInvokerImpl::InProcInvokerImpl;
        DataPtr CreateContainer() override { return std::make_shared<Marked>(); }
    };
    DerivedInvoker derived(root, std::make_shared<ostrim_test::RecordingSerializer>(), generator);
    DataPtr request = derived.CreateContainer();
    request->SetAttr("__handle", std::to_string(derived.GetRootHandle()));
    request->SetAttr("__method", "M");
    request->SetAttr("x", "1");
    EXPECT_NE(dynamic_cast<Marked*>(derived.Invoke(request).get()), nullptr);
}

TEST_F(InvokerFixture, ConcurrentInvokesEachGetTheirOwnResponse) {
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 8; ++t) {
        // The loop variable t is captured by value because it changes while the threads run; the
        // rest is by reference, which holds since all are joined before the test ends. Each of the
        // 4000 calls has its own tag, such as "3:17", so a response swapped between threads counts
        // as a mismatch.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                const std::string tag = std::to_string(t) + ":" + std::to_string(i);
                DataPtr response = invoker->Invoke(Request(tag, invoker->GetRootHandle()));
                if (response->GetAttr("x") != tag + "!") ++mismatches;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}
