// Two plugins, each with its own runtime copy, loaded by this host (a third
// instance), talking only through tables and handles: separate registries,
// forward calls, callbacks, nesting on one thread, unloading.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DllTestUtil.h"
#include "PluginHost.h"
#include "RecordingSerializer.h"
#include "RecordingStub.h"
#include "TestGenerator.h"
#include "ostrim/ApiDllCallback.h"
#include "ostrim/ApiDllExport.h"
#include "ostrim/ApiDllWrap.h"
#include "ostrim/CallScope.h"
#include "ostrim/CancelException.h"
#include "ostrim/CancelToken.h"
#include "ostrim/SimpleMapData.h"

using ostrim::DataPtr;
using ostrim::InvokerDllWrap;
using ostrim_test::HandleOf;
using ostrim_test::KnownData;
using ostrim_test::MessageOf;
using ostrim_test::OwnTable;
using ostrim_test::Plugin;
using ostrim_test::Request;

namespace {

class TwoPlugins : public ::testing::Test {
protected:
    void SetUp() override {
        a = std::make_unique<Plugin>(OSTRIM_TEST_PLUGIN_A);
        b = std::make_unique<Plugin>(OSTRIM_TEST_PLUGIN_B);
        generator = std::make_shared<ostrim_test::TestGenerator>();
    }
    // Connections point across plugins, so all are dropped before either
    // library goes.
    void TearDown() override {
        if (a) a->disconnect();
        if (b) b->disconnect();
        a.reset();
        b.reset();
    }

    std::unique_ptr<InvokerDllWrap> Connect(const Plugin& plugin) {
        return std::make_unique<InvokerDllWrap>(plugin.table, plugin.newInvoker(), generator);
    }

    // A host stub served to `caller` as a callback; it answers "host" and,
    // when `nested` is set, calls that invoker while it serves.
    const _ostrim_handle_t* PublishHostCallback(const Plugin& caller, InvokerDllWrap* nested,
                                                std::atomic<int>* destroyed = nullptr) {
        hostStub = std::make_shared<ostrim_test::RecordingStub>(
            [this, nested](const ostrim_test::StubCall& call) {
                servedOn = std::this_thread::get_id();
                std::string x = call.request->GetAttr("x");
                if (nested) {
                    DataPtr inner = Request(*nested, nested->GetRootHandle(), "echo", x + "!");
                    x += "+" + nested->Invoke(inner)->GetAttr("x");
                }
                call.response->SetAttr("x", x);
                call.response->SetAttr("from", "host");
            },
            destroyed);
        auto dispatcher = std::make_shared<ostrim::DllCallbackDispatcher>(
            caller.table, hostStub, std::make_shared<ostrim_test::RecordingSerializer>());
        hostCallbackTable = dispatcher->GetCallbackTable();
        return ostrim::AddCallbackDispatcher(dispatcher);
    }

    std::unique_ptr<Plugin> a, b;
    ostrim::GeneratorPtr generator;
    std::shared_ptr<ostrim_test::RecordingStub> hostStub;
    const _ostrim_callback_vtable_t* hostCallbackTable = nullptr;
    std::thread::id servedOn;
};

}  // namespace

TEST_F(TwoPlugins, EachInstanceHasItsOwnRegistries) {
    ASSERT_NE(a->table->Data_Dtr, b->table->Data_Dtr);
    ASSERT_NE(a->table->Data_Dtr, OwnTable().Data_Dtr);

    const _ostrim_handle_t* invoker = a->newInvoker();
    const _ostrim_handle_t* container = nullptr;
    ASSERT_EQ(a->table->Invoker_CreateContainer(invoker, &container), 0);
    const _ostrim_handle_t* hostData = ostrim::AddData(std::make_shared<ostrim::SimpleMapData>());
    unsigned long root = 0;
    for (const _ostrim_vtable_t* other : {b->table, &OwnTable()}) {
        EXPECT_EQ(other->Invoker_GetRootHandle(invoker, &root), 1);
        EXPECT_EQ(other->Data_SetAttr(container, "k", "v"), 1);
        EXPECT_EQ(other->Invoker_Dtr(invoker), 1);
        EXPECT_EQ(other->Data_Dtr(container), 1);
    }
    EXPECT_FALSE(KnownData(*a->table, hostData));
    EXPECT_FALSE(KnownData(*b->table, hostData));
    // Still all there, in the instance that made them.
    EXPECT_EQ(a->table->Invoker_GetRootHandle(invoker, &root), 0);
    EXPECT_TRUE(KnownData(*a->table, container));
    EXPECT_TRUE(KnownData(OwnTable(), hostData));
    EXPECT_EQ(a->table->Data_Dtr(container), 0);
    EXPECT_EQ(a->table->Invoker_Dtr(invoker), 0);
    ostrim::RemoveData(hostData);

    // A request built in A's registry means nothing to B's invoker.
    auto toA = Connect(*a);
    auto toB = Connect(*b);
    DataPtr foreign = Request(*toA, toB->GetRootHandle(), "echo", "x");
    EXPECT_EQ(MessageOf([&] { toB->Invoke(foreign); }), "Internal API exception");
}

// The plugin runs its own copy of the library, which knows nothing of the
// host's call scope: the wrapper asks it before calling across.
TEST_F(TwoPlugins, AnEndedCallScopeStopsACallBeforeItCrosses) {
    auto toA = Connect(*a);
    DataPtr request = Request(*toA, toA->GetRootHandle(), "echo", "hi");
    auto token = std::make_shared<ostrim::CCancelToken>();
    token->Cancel();
    {
        const ostrim::CCallScope scope(std::chrono::seconds(60), token);
        EXPECT_THROW(toA->Invoke(request), ostrim::io::event::CCancelException);
    }
    {
        const ostrim::CCallScope scope(std::chrono::milliseconds(0));
        EXPECT_THROW(toA->Invoke(request), ostrim::io::event::CTimeoutException);
        // A release crosses all the same; the plugin answers for the handle.
        DataPtr release = Request(*toA, toA->GetRootHandle() + 1, "__dtr", "");
        EXPECT_EQ(toA->Invoke(release)->GetSubObjs("__exception_obj").size(), 1u);
    }
    const ostrim::CCallScope scope(std::chrono::seconds(60));
    EXPECT_EQ(toA->Invoke(request)->GetAttr("from"), "A");
}

TEST_F(TwoPlugins, ForwardCallsIntoAPlugin) {
    auto toA = Connect(*a);
    const std::uint64_t root = toA->GetRootHandle();

    DataPtr sum = Request(*toA, root, "sum", "");
    for (const char* v : {"40", "1", "1"}) sum->AddSubObj("arg")->SetAttr("v", v);
    DataPtr response = toA->Invoke(sum);
    EXPECT_EQ(response->GetAttr("sum"), "42");
    EXPECT_EQ(response->GetSingleSubObj("detail")->GetAttr("count"), "3");

    EXPECT_EQ(toA->Invoke(Request(*toA, root, "echo", "hi"))->GetAttr("from"), "A");

    // The plugin's failure travels as data and becomes the exception here.
    DataPtr failed = toA->Invoke(Request(*toA, root, "throw_std", ""));
    EXPECT_EQ(
        MessageOf([&] { ostrim::ThrowOnErrorEntries(*failed, *toA->GetExceptionGenerator()); }),
        "boom");
    // A stub that throws a non-std exception must not unwind into us.
    EXPECT_EQ(MessageOf([&] { toA->Invoke(Request(*toA, root, "throw_int", "")); }),
              "Internal API exception");
    EXPECT_EQ(toA->Invoke(Request(*toA, root, "echo", "again"))->GetAttr("x"), "again");
}

TEST_F(TwoPlugins, CallbacksNestAcrossAllThreeInstancesOnOneThread) {
    // host -> B (relay) -> A (callback) -> host stub, which while serving
    // calls A (echo) again; everything on this one thread.
    auto toA = Connect(*a);
    auto toB = Connect(*b);
    b->connectPeer(a->table, a->newInvoker());
    const _ostrim_handle_t* hostHandle = PublishHostCallback(*a, toA.get());
    a->connectCallback(hostCallbackTable, hostHandle);

    DataPtr request = Request(*toB, toB->GetRootHandle(), "relay", "q");
    request->SetAttr("inner", "callback");
    request->SetAttr("inner2", "host");
    DataPtr response = toB->Invoke(request);
    EXPECT_EQ(response->GetAttr("via"), "B>A>host");
    EXPECT_EQ(response->GetAttr("x"), "q+q!");

    ASSERT_EQ(hostStub->Calls().size(), 1u);
    EXPECT_EQ(servedOn, std::this_thread::get_id());
    // The host's stub read and wrote A's trees through A's table.
    const ostrim_test::StubCall call = hostStub->Calls()[0];
    EXPECT_EQ(call.method, "host");
    EXPECT_NE(dynamic_cast<ostrim::DataDllWrap*>(call.request.get()), nullptr);
    EXPECT_NE(dynamic_cast<ostrim::DataDllWrap*>(call.response.get()), nullptr);
}

TEST_F(TwoPlugins, HostCallsAPluginStubThroughACallbackInvoker) {
    const _ostrim_callback_vtable_t* table = nullptr;
    const _ostrim_handle_t* handle = a->publishCallback(&OwnTable(), &table);
    auto invoker = std::make_unique<ostrim::DllCallbackInvoker>(table, handle, generator);
    const std::uint64_t root = invoker->GetRootHandle();

    DataPtr request = Request(*invoker, root, "where", "");
    DataPtr response = invoker->Invoke(request);
    // Request and response stayed here; A worked on them by our handles.
    EXPECT_NE(dynamic_cast<ostrim::SimpleMapData*>(response.get()), nullptr);
    EXPECT_EQ(response->GetAttr("req"),
              std::to_string(reinterpret_cast<std::uintptr_t>(request.get())));
    EXPECT_EQ(response->GetAttr("resp"),
              std::to_string(reinterpret_cast<std::uintptr_t>(response.get())));
    EXPECT_FALSE(KnownData(OwnTable(), HandleOf(request.get())));
    EXPECT_FALSE(KnownData(OwnTable(), HandleOf(response.get())));

    DataPtr sum = Request(*invoker, root, "sum", "");
    sum->AddSubObj("arg")->SetAttr("v", "5");
    sum->AddSubObj("arg")->SetAttr("v", "6");
    DataPtr answer = invoker->Invoke(sum);
    EXPECT_EQ(answer->GetAttr("sum"), "11");
    EXPECT_EQ(answer->GetSingleSubObj("detail")->GetAttr("count"), "2");
    EXPECT_EQ(MessageOf([&] { invoker->Invoke(Request(*invoker, root, "throw_int", "")); }),
              "Internal API exception");

    // Destroying the invoker releases the dispatcher in A.
    _ostrim_callback_vtable_t copy = *table;
    invoker.reset();
    unsigned long value = 0;
    EXPECT_EQ(copy.CallbackDispatcher_GetRootHandle(handle, &value), 1);
}

namespace {

void Note(void* context, const char* what) {
    static_cast<std::vector<std::string>*>(context)->push_back(what);
}

}  // namespace

TEST_F(TwoPlugins, UnloadingReleasesWhatIsStillRegistered) {
    std::vector<std::string> events;
    std::atomic<int> hostStubsDestroyed{0};
    a->track(&Note, &events);
    // A still holds a callback into the host, an invoker and a container.
    const _ostrim_handle_t* hostHandle = PublishHostCallback(*a, nullptr, &hostStubsDestroyed);
    a->connectCallback(hostCallbackTable, hostHandle);
    hostStub.reset();
    const _ostrim_handle_t* invoker = a->newInvoker();
    const _ostrim_handle_t* container = nullptr;
    ASSERT_EQ(a->table->Invoker_CreateContainer(invoker, &container), 0);

    EXPECT_TRUE(a->library.Unload());
    a.reset();
    EXPECT_EQ(events, (std::vector<std::string>{"callback", "invoker", "data"}));
    EXPECT_EQ(hostStubsDestroyed.load(), 1);
    unsigned long root = 0;
    EXPECT_EQ(ostrim_test::OwnCallbackTable().CallbackDispatcher_GetRootHandle(hostHandle, &root),
              1);
}
