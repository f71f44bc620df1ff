// DataDllWrap and InvokerDllWrap against a hand-made foreign table that
// misbehaves on request, and against this instance's real table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DllTestUtil.h"
#include "RecordingSerializer.h"
#include "RecordingStub.h"
#include "ostrim/ApiDllExport.h"
#include "ostrim/ApiDllWrap.h"
#include "ostrim/SimpleMapData.h"

using ostrim::DataDllWrap;
using ostrim::DataPtr;
using ostrim::InvokerDllWrap;
using ostrim_test::KnownData;
using ostrim_test::MessageOf;

namespace {

// Drives DataDllWrap and InvokerDllWrap through a table of C function pointers and checks what
// they call, return, throw and release. For the fixture tests, the table's slots are lambdas that
// read their orders from one global fake peer and record each call in it. A test sets the fake's
// fields, uses a wrapper, then compares the recorded slots and handles. Handles there are plain
// numbers cast to pointers, fit for comparing but not for dereferencing. The last two tests use
// the runtime's own table, with a registered data tree or an in-process invoker behind it.
const _ostrim_handle_t* H(std::uintptr_t n) { return reinterpret_cast<const _ostrim_handle_t*>(n); }

// What the fake peer does, and what it was asked.
struct FakePeer {
    // Returned by every slot. Zero is success; with any other value the slots hand over no handle,
    // string or root, and only the two Has slots still write their answer.
    int status = 0;
    int hasResult = 1;
    // One handle by default, because that is the only count AddSubObj accepts.
    std::vector<const _ostrim_handle_t*> deliver{H(0x100)};
    bool callStringSink = true;
    const char* value = "value";
    unsigned long root = 99;
    std::vector<std::string> calls;
    // Holds handles passed into slots, not those handed out by them. A delivered handle appears
    // here only once a wrapper passes it back, for example to release it.
    std::vector<const _ostrim_handle_t*> handlesSeen;
};

// The slots must be plain function pointers, so their lambdas cannot capture the fixture and find
// the current fake here instead. A wrapper that still has a release to make must be destroyed
// before TearDown sets this to null.
FakePeer* peer = nullptr;

int Record(const char* slot, const _ostrim_handle_t* handle) {
    peer->calls.push_back(slot);
    peer->handlesSeen.push_back(handle);
    return peer->status;
}

// Calls the sink during the slot call itself, once per handle and in list order. A failing status
// delivers nothing, so the wrapper sees either handles or an error, not both.
int DeliverHandles(void* context, _ostrim_handle_sink_t sink) {
    if (peer->status == 0)
        for (auto h : peer->deliver) sink(context, h);
    return peer->status;
}

// Entries match the members of _ostrim_vtable_t by position, so they must stay in the order of
// that struct.
const _ostrim_vtable_t kFakeTable = {
    [](const _ostrim_handle_t* d) { return Record("Data_Dtr", d); },
    [](const _ostrim_handle_t* d, const char*, void* c, _ostrim_handle_sink_t s) {
        // The result of Record can be dropped here, since DeliverHandles returns the same status.
        Record("Data_AddSubObj", d);
        return DeliverHandles(c, s);
    },
    [](const _ostrim_handle_t* d, const char*, void* c, _ostrim_handle_sink_t s) {
        Record("Data_GetSubObjs", d);
        return DeliverHandles(c, s);
    },
    [](const _ostrim_handle_t* d, const char*, int* r) {
        *r = peer->hasResult;
        return Record("Data_HasSubObj", d);
    },
    [](const _ostrim_handle_t* d, const char*, const char*) { return Record("Data_SetAttr", d); },
    [](const _ostrim_handle_t* d, const char*, void* c, _ostrim_string_sink_t s) {
        if (peer->status == 0 && peer->callStringSink) s(c, peer->value);
        return Record("Data_GetAttr", d);
    },
    [](const _ostrim_handle_t* d, const char*, int* r) {
        *r = peer->hasResult;
        return Record("Data_HasAttr", d);
    },
    [](const _ostrim_handle_t* i) { return Record("Invoker_Dtr", i); },
    [](const _ostrim_handle_t* i, const _ostrim_handle_t** out) {
        // Written on success only, so a wrapper that ignored a failing status would be left with
        // whatever its own variable held.
        if (peer->status == 0) *out = H(0x200);
        return Record("Invoker_CreateContainer", i);
    },
    [](const _ostrim_handle_t* i, unsigned long* root) {
        if (peer->status == 0) *root = peer->root;
        return Record("Invoker_GetRootHandle", i);
    },
    [](const _ostrim_handle_t* i, const _ostrim_handle_t* request, const _ostrim_handle_t** out) {
        // The request is noted before Record notes the invoker, so one Invoke leaves the pair
        // {request, invoker} in handlesSeen.
        peer->handlesSeen.push_back(request);
        if (peer->status == 0) *out = H(0x300);
        return Record("Invoker_Invoke", i);
    },
};

// GoogleTest builds a new fixture for each test, so every test starts with the default FakePeer
// and empty records.
class Wrappers : public ::testing::Test {
protected:
    void SetUp() override { peer = &fake; }
    void TearDown() override { peer = nullptr; }
    FakePeer fake;
};

}  // namespace

TEST_F(Wrappers, HasAnswersTrueOnlyForExactlyOne) {
    DataDllWrap data(&kFakeTable, H(0x10), false);
    // The values 2, -1 and 100 are true in C but must read as false here: the wrapper has to
    // compare with 1, not test for nonzero.
    for (int written : {0, 1, 2, -1, 100}) {
        fake.hasResult = written;
        EXPECT_EQ(data.HasAttr("a"), written == 1) << written;
        EXPECT_EQ(data.HasSubObj("a"), written == 1) << written;
    }
}

TEST_F(Wrappers, GetAttrValues) {
    DataDllWrap data(&kFakeTable, H(0x10), false);
    EXPECT_EQ(data.GetAttr("a"), "value");
    fake.callStringSink = false;  // success without a value: the empty string
    EXPECT_EQ(data.GetAttr("a"), "");
    // A null value must not crash us, nor unwind through the peer.
    fake.callStringSink = true;
    fake.value = nullptr;
    EXPECT_EQ(MessageOf([&] { data.GetAttr("a"); }), "Internal API exception");
}

TEST_F(Wrappers, AddSubObjNeedsExactlyOneHandle) {
    DataDllWrap data(&kFakeTable, H(0x10), false);
    // Covers both sides of the allowed count: no handle at all, and one too many.
    for (auto delivered : {std::vector<const _ostrim_handle_t*>{},
                           std::vector<const _ostrim_handle_t*>{H(0x100), H(0x101)}}) {
        fake.deliver = delivered;
        fake.calls.clear();
        fake.handlesSeen.clear();
        // With two handles the calls are Data_AddSubObj and then two Data_Dtr, three in all; with
        // none there is only the Data_AddSubObj.
        EXPECT_EQ(MessageOf([&] { data.AddSubObj("s"); }),
                  "Internal APi error: invalid objects count.")
            << delivered.size();
        // What was delivered is given back, one release per handle.
        EXPECT_EQ(fake.calls.size(), 1 + delivered.size()) << delivered.size();
        // Delivery is not recorded, so a count of one means a single release. Zero would be a leak
        // and two a double release.
        for (auto handle : delivered)
            EXPECT_EQ(std::count(fake.handlesSeen.begin(), fake.handlesSeen.end(), handle), 1);
    }
    fake.deliver = {H(0x100)};
    fake.calls.clear();
    fake.handlesSeen.clear();
    {
        // The block ends the child's life before the calls are compared, so its Data_Dtr is
        // already in the list.
        DataPtr child = data.AddSubObj("s");
        EXPECT_EQ(static_cast<DataDllWrap*>(child.get())->GetHandle(), H(0x100));
    }
    // The new wrapper owns its handle.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"Data_AddSubObj", "Data_Dtr"}));
    EXPECT_EQ(fake.handlesSeen.back(), H(0x100));
}

TEST_F(Wrappers, GetSubObjsWrapsEveryHandleInOrder) {
    DataDllWrap data(&kFakeTable, H(0x10), false);
    // The default fake delivers one handle, so the list must be emptied to get the case without
    // sub-objects. Unlike AddSubObj, GetSubObjs takes any count, and zero gives an empty list.
    fake.deliver = {};
    EXPECT_TRUE(data.GetSubObjs("s").empty());
    fake.deliver = {H(0x101), H(0x102), H(0x103)};
    auto list = data.GetSubObjs("s");
    ASSERT_EQ(list.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(static_cast<DataDllWrap*>(list[i].get())->GetHandle(), fake.deliver[i]);
}

TEST_F(Wrappers, FailingStatusThrowsAndLeavesTheWrapperUsable) {
    DataDllWrap data(&kFakeTable, H(0x10), false);
    InvokerDllWrap invoker(&kFakeTable, H(0x20), nullptr);
    // Invoke accepts only wrapped data, so the request is a wrapper too. It does not own its
    // made-up handle.
    auto request = std::make_shared<DataDllWrap>(&kFakeTable, H(0x30), false);
    const std::vector<std::pair<std::string, std::function<void()>>> ops = {
        {"HasSubObj", [&] { data.HasSubObj("a"); }},
        {"AddSubObj", [&] { data.AddSubObj("a"); }},
        {"GetSubObjs", [&] { data.GetSubObjs("a"); }},
        {"HasAttr", [&] { data.HasAttr("a"); }},
        {"SetAttr", [&] { data.SetAttr("a", "b"); }},
        {"GetAttr", [&] { data.GetAttr("a"); }},
        {"CreateContainer", [&] { invoker.CreateContainer(); }},
        {"Invoke", [&] { invoker.Invoke(request); }},
        {"GetRootHandle", [&] { invoker.GetRootHandle(); }},
    };
    for (const auto& [name, op] : ops) {
        // Each operation fails first and then succeeds on the same wrapper, which shows that an
        // error leaves no state behind to spoil the next call.
        fake.status = 1;
        EXPECT_EQ(MessageOf(op), "Internal API exception") << name;
        fake.status = 0;
        EXPECT_EQ(MessageOf(op), "<no exception>") << name;
    }
}

TEST_F(Wrappers, DestructorsReleaseAsOwnershipSays) {
    { DataDllWrap notOwning(&kFakeTable, H(0x10), false); }
    { DataDllWrap ownsNull(&kFakeTable, nullptr); }
    // Neither wrapper may release: the first was told not to own its handle, and the second owns
    // by default but holds null.
    EXPECT_TRUE(fake.calls.empty());
    { DataDllWrap owning(&kFakeTable, H(0x11)); }
    EXPECT_EQ(fake.calls, std::vector<std::string>{"Data_Dtr"});
    fake.calls.clear();
    fake.handlesSeen.clear();
    // Destructors have no way to report this status, so the call is still recorded and nothing is
    // thrown.
    fake.status = 1;  // a failing release is ignored
    { DataDllWrap owning(&kFakeTable, H(0x12), true); }
    // The invoker wrapper always releases, once, even a null handle.
    { InvokerDllWrap invoker(&kFakeTable, nullptr, nullptr); }
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"Data_Dtr", "Invoker_Dtr"}));
    EXPECT_EQ(fake.handlesSeen, (std::vector<const _ostrim_handle_t*>{H(0x12), nullptr}));
}

TEST_F(Wrappers, InvokerPassesHandlesAndWrapsWhatComesBack) {
    {
        InvokerDllWrap invoker(&kFakeTable, H(0x20), nullptr);
        EXPECT_EQ(invoker.GetRootHandle(), 99u);
        DataPtr container = invoker.CreateContainer();
        EXPECT_EQ(static_cast<DataDllWrap*>(container.get())->GetHandle(), H(0x200));
        // Drops the handles recorded by GetRootHandle and CreateContainer, so that only those of
        // Invoke are left to compare.
        fake.handlesSeen.clear();
        DataPtr response = invoker.Invoke(container);
        EXPECT_EQ(static_cast<DataDllWrap*>(response.get())->GetHandle(), H(0x300));
        EXPECT_EQ(fake.handlesSeen, (std::vector<const _ostrim_handle_t*>{H(0x200), H(0x20)}));

        // Only wrappers can be sent, and nothing is called for the others.
        fake.calls.clear();
        EXPECT_EQ(MessageOf([&] { invoker.Invoke(std::make_shared<ostrim::SimpleMapData>()); }),
                  "Invalid API data container type.");
        EXPECT_EQ(MessageOf([&] { invoker.Invoke(nullptr); }), "Invalid API data container type.");
        EXPECT_TRUE(fake.calls.empty());
    }
    // Locals die in reverse order, so response and container go before the invoker, and its
    // release is the last call recorded.
    EXPECT_EQ(fake.calls.back(), "Invoker_Dtr");
}

// Against the real table of this instance.
// Each listing hands out receipts of its own: dropping one list, or a failed
// GetSingleSubObj, leaves wrappers obtained earlier working, and the
// registration goes with the last wrapper.
TEST(WrappersOverOwnTable, OwnersOfOneSubObjectHandleReleaseTheirOwnReceipts) {
    const _ostrim_vtable_t& t = ostrim_test::OwnTable();
    auto tree = std::make_shared<ostrim::SimpleMapData>();
    tree->AddSubObj("kid")->SetAttr("name", "k");
    tree->AddSubObj("twins");
    tree->AddSubObj("twins");
    DataDllWrap root(&t, ostrim::AddData(tree));
    // Two separate listings of the same sub-object give two wrappers with one handle value.
    // Dropping the first must not take the handle away from the second.
    DataPtr first = root.GetSubObjs("kid").at(0);
    DataPtr second = root.GetSubObjs("kid").at(0);
    const _ostrim_handle_t* handle = static_cast<DataDllWrap*>(first.get())->GetHandle();
    first.reset();
    EXPECT_EQ(second->GetAttr("name"), "k");
    EXPECT_EQ(root.GetSingleSubObj("kid")->GetAttr("name"), "k");
    DataPtr twin = root.GetSubObjs("twins").at(0);
    // Two sub-objects share this name, so asking for a single one fails after the listing was
    // already made. The next line checks that twin survived the clean-up of that listing.
    EXPECT_EQ(MessageOf([&] { root.GetSingleSubObj("twins"); }), "Invalid data");
    twin->SetAttr("still", "mine");
    // Only second still holds the handle here, so this check and the one after its reset pin the
    // end of the registration to the last wrapper.
    EXPECT_TRUE(KnownData(t, handle));
    second.reset();
    EXPECT_FALSE(KnownData(t, handle));
    twin.reset();
    // The two owners are the tree itself and the list being looped over. A wrapper's receipt that
    // was not given back would make it three.
    for (const auto& kid : tree->GetSubObjs("twins"))
        EXPECT_EQ(kid.use_count(), 2);  // no receipt left
    EXPECT_EQ(tree->GetSubObjs("kid").at(0)->GetAttr("name"), "k");
}

TEST(WrappersOverOwnTable, ForwardCallRoundTrip) {
    const _ostrim_vtable_t& t = ostrim_test::OwnTable();
    // Answers with a plain attribute and a nested sub-object, so the response is read back through
    // the table at both levels.
    auto stub = std::make_shared<ostrim_test::RecordingStub>([](const ostrim_test::StubCall& call) {
        long sum = 0;
        for (const auto& arg : call.request->GetSubObjs("arg")) sum += std::stol(arg->GetAttr("v"));
        call.response->SetAttr("sum", std::to_string(sum));
        call.response->AddSubObj("detail")->SetAttr("n", "2");
    });
    auto inproc = std::make_shared<ostrim::InProcInvokerImpl>(
        stub, std::make_shared<ostrim_test::RecordingSerializer>(), nullptr);
    InvokerDllWrap invoker(&t, ostrim::AddInvoker(inproc), nullptr);
    EXPECT_EQ(invoker.GetRootHandle(), inproc->GetRootHandle());
    DataPtr request = invoker.CreateContainer();
    // The target and the method travel as ordinary attributes of the request. The arguments 40 and
    // 2 are sub-objects with the same name, which the stub adds up to "42".
    request->SetAttr("__handle", std::to_string(invoker.GetRootHandle()));
    request->SetAttr("__method", "sum");
    request->AddSubObj("arg")->SetAttr("v", "40");
    request->AddSubObj("arg")->SetAttr("v", "2");
    DataPtr response = invoker.Invoke(request);
    EXPECT_EQ(response->GetAttr("sum"), "42");
    EXPECT_EQ(response->GetSingleSubObj("detail")->GetAttr("n"), "2");
    // The stub saw the in-memory request tree itself, not a wrapper.
    ASSERT_EQ(stub->Calls().size(), 1u);
    EXPECT_NE(dynamic_cast<ostrim::SimpleMapData*>(stub->Calls()[0].request.get()), nullptr);
}
