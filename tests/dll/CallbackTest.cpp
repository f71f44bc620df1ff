// The callback bridge within one instance (serving and calling side share the
// registries here; the plugin tests cross real instances): registrations for
// the length of one call, a released dispatcher, the callback table.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "DllTestUtil.h"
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
using ostrim::DllCallbackDispatcher;
using ostrim::DllCallbackInvoker;
using ostrim_test::HandleOf;
using ostrim_test::KnownData;
using ostrim_test::MessageOf;
using ostrim_test::OwnTable;

namespace {

// Has no std::exception base, so a handler for std::exception lets it pass.
struct NotAStdException {};

// Each test gets a registered dispatcher around a recording stub and an invoker that reaches it
// only through the callback table and the handle. The stub echoes "x", or throws when "x" is
// "std", "int" or "class".
class Callbacks : public ::testing::Test {
protected:
    void SetUp() override {
        stub = std::make_shared<ostrim_test::RecordingStub>([this](const ostrim_test::StubCall& c) {
            // The trees reach the stub as wrappers around the caller's handles. Noting the handles
            // lets the tests ask afterwards whether they are still registered. This happens before
            // the throws, so failing calls are covered too.
            seenRequest = static_cast<ostrim::DataDllWrap*>(c.request.get())->GetHandle();
            seenResponse = static_cast<ostrim::DataDllWrap*>(c.response.get())->GetHandle();
            const std::string x = c.request->GetAttr("x");
            if (x == "std") throw std::runtime_error("callback failure");
            if (x == "int") throw 3;
            if (x == "class") throw NotAStdException();
            c.response->SetAttr("x", x);
            c.response->AddSubObj("detail")->SetAttr("k", "v");
        });
        auto dispatcher = std::make_shared<DllCallbackDispatcher>(
            &OwnTable(), stub, std::make_shared<ostrim_test::RecordingSerializer>());
        table = dispatcher->GetCallbackTable();
        // The local pointer ends with SetUp, so from here the registration keeps the dispatcher
        // alive until its handle is released.
        handle = ostrim::AddCallbackDispatcher(dispatcher);
        invoker = std::make_unique<DllCallbackInvoker>(
            table, handle, std::make_shared<ostrim_test::TestGenerator>());
    }

    // Asks the dispatcher for its root handle, so a test that releases the dispatcher has to build
    // its request first.
    DataPtr Request(const std::string& x) {
        DataPtr request = invoker->CreateContainer();
        request->SetAttr("__handle", std::to_string(invoker->GetRootHandle()));
        request->SetAttr("__method", "m");
        request->SetAttr("x", x);
        return request;
    }

    std::shared_ptr<ostrim_test::RecordingStub> stub;
    const _ostrim_callback_vtable_t* table = nullptr;
    const _ostrim_handle_t* handle = nullptr;
    std::unique_ptr<DllCallbackInvoker> invoker;
    const _ostrim_handle_t* seenRequest = nullptr;
    const _ostrim_handle_t* seenResponse = nullptr;
};

}  // namespace

TEST_F(Callbacks, TreesStayWithTheCallerAndAreRegisteredOnlyDuringTheCall) {
    // The root handle is the address of the stub, as a number.
    EXPECT_EQ(invoker->GetRootHandle(), reinterpret_cast<std::uintptr_t>(stub.get()));
    DataPtr request = Request("hello");
    DataPtr response = invoker->Invoke(request);
    // The response is a plain map in the caller's memory, not a wrapper, so it stays readable
    // without any registration.
    EXPECT_NE(dynamic_cast<ostrim::SimpleMapData*>(response.get()), nullptr);
    EXPECT_EQ(response->GetAttr("x"), "hello");
    EXPECT_EQ(response->GetSingleSubObj("detail")->GetAttr("k"), "v");
    // The stub worked on our own objects, by their handles.
    EXPECT_EQ(seenRequest, HandleOf(request.get()));
    EXPECT_EQ(seenResponse, HandleOf(response.get()));
    // Both handles were valid while the stub ran, and both registrations are gone once Invoke has
    // returned.
    EXPECT_FALSE(KnownData(OwnTable(), seenRequest));
    EXPECT_FALSE(KnownData(OwnTable(), seenResponse));

    // A request registered before the call keeps that registration: the
    // call gives back only the receipt it took.
    const _ostrim_handle_t* earlier = ostrim::AddData(request);
    // The same object is now registered twice for the length of the call. Removing it outright at
    // the end, rather than one receipt, would make the next check fail.
    invoker->Invoke(request);
    EXPECT_TRUE(KnownData(OwnTable(), earlier));
    ostrim::RemoveData(earlier);
    EXPECT_FALSE(KnownData(OwnTable(), earlier));
}

// An ended call scope stops the call before anything is registered or the
// stub reached; a live one lets it through.
TEST_F(Callbacks, AnEndedCallScopeStopsTheCallBeforeTheStub) {
    auto token = std::make_shared<ostrim::CCancelToken>();
    token->Cancel();
    DataPtr request = Request("scoped");
    {
        const ostrim::CCallScope scope(std::chrono::seconds(60), token);
        EXPECT_EQ(MessageOf<ostrim::io::event::CCancelException>([&] { invoker->Invoke(request); }),
                  "Call cancelled.");
    }
    {
        const ostrim::CCallScope scope(std::chrono::milliseconds(0));
        EXPECT_THROW(invoker->Invoke(request), ostrim::io::event::CTimeoutException);
        // A release goes through; the unknown handle is the serving side's
        // to answer.
        DataPtr release = Request("");
        release->SetAttr("__handle", std::to_string(invoker->GetRootHandle() + 1));
        release->SetAttr("__method", "__dtr");
        EXPECT_EQ(invoker->Invoke(release)->GetSubObjs("__exception_obj").size(), 1u);
    }
    EXPECT_TRUE(stub->Calls().empty());
    const ostrim::CCallScope scope(std::chrono::seconds(60));
    EXPECT_EQ(invoker->Invoke(request)->GetAttr("x"), "scoped");
}

TEST_F(Callbacks, FailuresOfTheServingSide) {
    // A std::exception travels back as data.
    DataPtr response = invoker->Invoke(Request("std"));
    // Invoke itself does not throw here: the message sits in the "what" attribute of a child of
    // the response.
    EXPECT_EQ(response->GetSingleSubObj("__exception_obj")->GetAttr("what"), "callback failure");
    // Anything else stops at the callback table and becomes a status.
    for (const std::string x : {"int", "class"}) {
        // The status carries no detail, so the caller sees the same fixed message for a thrown int
        // and a thrown class.
        EXPECT_EQ(MessageOf([&] { invoker->Invoke(Request(x)); }), "Internal API exception") << x;
        // The registrations of a failed call must be taken back too, or each failure would leave
        // two entries behind.
        EXPECT_FALSE(KnownData(OwnTable(), seenRequest)) << x;
        EXPECT_FALSE(KnownData(OwnTable(), seenResponse)) << x;
    }
}

TEST_F(Callbacks, ReleasedDispatcher) {
    DataPtr request = Request("late");
    _ostrim_callback_vtable_t copy = *table;
    EXPECT_EQ(copy.CallbackDispatcher_Dtr(handle), 0);
    // The first release removed the entry, so the second finds nothing and returns 1.
    EXPECT_EQ(copy.CallbackDispatcher_Dtr(handle), 1);
    EXPECT_EQ(MessageOf([&] { invoker->Invoke(request); }), "Internal API exception");
    EXPECT_FALSE(KnownData(OwnTable(), HandleOf(request.get())));
    EXPECT_EQ(MessageOf([&] { invoker->GetRootHandle(); }), "Internal API exception");
    // The 7 is a marker: a failing call must leave the output as it was.
    unsigned long root = 7;
    EXPECT_EQ(copy.CallbackDispatcher_GetRootHandle(handle, &root), 1);
    EXPECT_EQ(root, 7u);
    EXPECT_TRUE(stub->Calls().empty());
    // The handle was released by hand above, so the destructor gets a failing status and must not
    // throw.
    invoker.reset();  // its release fails, silently
}

TEST_F(Callbacks, DestroyingTheInvokerReleasesTheDispatcher) {
    std::weak_ptr<ostrim_test::RecordingStub> watch = stub;
    // Drops the fixture's own reference, so that the dispatcher is the last owner of the stub. The
    // watch can then expire only if destroying the invoker releases the dispatcher.
    stub.reset();
    invoker.reset();
    EXPECT_TRUE(watch.expired());
    unsigned long root = 0;
    EXPECT_EQ(ostrim_test::OwnCallbackTable().CallbackDispatcher_GetRootHandle(handle, &root), 1);
}

TEST_F(Callbacks, UnknownDispatcherHandlesFail) {
    static int local;
    const _ostrim_handle_t* data = ostrim::AddData(std::make_shared<ostrim::SimpleMapData>());
    // In order: null, the address of an unrelated object, a handle that is live but belongs to the
    // data registry, a small made-up address, and the stub, which is the dispatcher's root but not
    // the dispatcher.
    const _ostrim_handle_t* bad[] = {nullptr, HandleOf(&local), data,
                                     reinterpret_cast<const _ostrim_handle_t*>(std::uintptr_t{8}),
                                     HandleOf(stub.get())};
    const _ostrim_callback_vtable_t& t = ostrim_test::OwnCallbackTable();
    for (auto h : bad) {
        unsigned long root = 7;
        EXPECT_EQ(t.CallbackDispatcher_GetRootHandle(h, &root), 1);
        // The trees are valid, so the dispatcher handle alone is the reason for the failure.
        EXPECT_EQ(t.CallbackDispatcher_Dispatch(h, data, data), 1);
        EXPECT_EQ(t.CallbackDispatcher_Dtr(h), 1);
        EXPECT_EQ(root, 7u);
    }
    // Here the handle is good and the output pointer is null, which is also answered with 1.
    EXPECT_EQ(t.CallbackDispatcher_GetRootHandle(handle, nullptr), 1);
    EXPECT_TRUE(stub->Calls().empty());
    ostrim::RemoveData(data);
}

TEST_F(Callbacks, CallbackTableIsFilledInSlotOrder) {
    _ostrim_callback_vtable_t filled, viaC;
    // Both tables start as zero bytes, so a slot that one of the fill functions skipped shows up
    // in the comparison instead of holding random stack contents.
    std::memset(&filled, 0, sizeof filled);
    std::memset(&viaC, 0, sizeof viaC);
    ostrim::FillCallbackVtable(&filled);
    Ostrim_FillCallbackVtable(&viaC);
    EXPECT_EQ(std::memcmp(&filled, table, sizeof filled), 0);
    EXPECT_EQ(std::memcmp(&filled, &viaC, sizeof filled), 0);
    // Each slot does its own job: Dispatch with bad trees fails but leaves the
    // dispatcher, GetRootHandle answers, Dtr releases.
    unsigned long root = 0;
    EXPECT_EQ(filled.CallbackDispatcher_Dispatch(handle, nullptr, nullptr), 1);
    EXPECT_EQ(filled.CallbackDispatcher_GetRootHandle(handle, &root), 0);
    EXPECT_EQ(root, reinterpret_cast<std::uintptr_t>(stub.get()));
    // Has to come last among the working calls, since it ends the dispatcher that the slots above
    // need.
    EXPECT_EQ(filled.CallbackDispatcher_Dtr(handle), 0);
    EXPECT_EQ(filled.CallbackDispatcher_GetRootHandle(handle, &root), 1);
}

namespace {

// A plain function has to fit the table slot and cannot capture anything, so the response handle
// is passed to the test through this variable.
const _ostrim_handle_t* lastResponse = nullptr;

// A serving side that releases the caller's request registration behind its
// back, then reports success.
int DispatchThatReleasesTheRequest(const _ostrim_handle_t*, const _ostrim_handle_t* request,
                                   const _ostrim_handle_t* response) {
    lastResponse = response;
    return OwnTable().Data_Dtr(request);
}

}  // namespace

TEST(CallbackInvoker, ARegistrationGoneMissingIsReportedAndTheOtherStillRemoved) {
    // Works on a copy, because the shared table is used by other tests. Only Dispatch and Dtr are
    // replaced. The invoker gets a null dispatcher handle, which neither replacement looks at.
    _ostrim_callback_vtable_t table = ostrim_test::OwnCallbackTable();
    table.CallbackDispatcher_Dispatch = &DispatchThatReleasesTheRequest;
    table.CallbackDispatcher_Dtr = [](const _ostrim_handle_t*) { return 0; };
    DllCallbackInvoker invoker(&table, nullptr, nullptr);
    DataPtr request = invoker.CreateContainer();
    // Dispatch returned 0, so the error can only come from the cleanup afterwards, when the
    // invoker finds the request's registration already gone.
    EXPECT_EQ(MessageOf([&] { invoker.Invoke(request); }), "Invalid data container handle.");
    // The failed removal of the request must not skip the response, whose registration is taken
    // back as well.
    EXPECT_FALSE(KnownData(OwnTable(), lastResponse));
}
