// The eleven data and invoker table functions of this instance, called as a
// foreign library would: bad handles and arguments, sinks that throw or call
// back, destroy twice, shared sub-object handles, throwing stubs.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DllTestUtil.h"
#include "RecordingSerializer.h"
#include "RecordingStub.h"
#include "ostrim/ApiDllExport.h"
#include "ostrim/SimpleMapData.h"

using ostrim::DataPtr;
using ostrim_test::HandleOf;
using ostrim_test::KnownData;
using ostrim_test::OwnTable;

namespace {

// Collects what a handle sink receives. Sink is static so that it fits the table's plain function
// pointer, and the object to fill travels as the context pointer. Each handle in list stands for
// one receipt, which the test has to give back with Data_Dtr.
struct Handles {
    std::vector<const _ostrim_handle_t*> list;
    static void Sink(void* context, const _ostrim_handle_t* handle) {
        static_cast<Handles*>(context)->list.push_back(handle);
    }
};

// The string counterpart of Handles. push_back copies the characters into a std::string, so the
// list stays valid after the pointer handed to the sink is gone.
struct Strings {
    std::vector<std::string> list;
    static void Sink(void* context, const char* value) {
        static_cast<Strings*>(context)->list.push_back(value);
    }
};

// Has no std::exception base, so a handler for std::exception does not match it and a catch-all
// has to.
struct NotAStdException {};

// Registers one tree and one invoker with this instance's registries. Tests act through the table
// `t` and then check the effect on `tree` and `stub` directly, so a table function is not judged
// only by what another one reports.
class TableFunctions : public ::testing::Test {
protected:
    void SetUp() override {
        tree = std::make_shared<ostrim::SimpleMapData>();
        tree->SetAttr("a", "1");
        tree->SetAttr("empty", "");
        data = ostrim::AddData(tree);
        // The lambda reads `behaviour` when the stub is called, so a test can set it after SetUp
        // has run. Left empty, the stub does nothing beyond what RecordingStub does itself.
        stub =
            std::make_shared<ostrim_test::RecordingStub>([this](const ostrim_test::StubCall& call) {
                if (behaviour) behaviour(call);
            });
        inproc = std::make_shared<ostrim::InProcInvokerImpl>(
            stub, std::make_shared<ostrim_test::RecordingSerializer>(), nullptr);
        invoker = ostrim::AddInvoker(inproc);
    }
    // Gives back the receipts taken in SetUp. A test that releases `invoker` or `data` itself must
    // register the object again before it ends, or these calls meet an unknown handle.
    void TearDown() override {
        t.Invoker_Dtr(invoker);
        t.Data_Dtr(data);
    }

    const _ostrim_vtable_t& t = OwnTable();
    // A second reference besides the registry's. It keeps the object alive whatever happens to the
    // handle, and lets tests look past the table.
    DataPtr tree;
    const _ostrim_handle_t* data = nullptr;
    std::function<void(const ostrim_test::StubCall&)> behaviour;
    std::shared_ptr<ostrim_test::RecordingStub> stub;
    std::shared_ptr<ostrim::InProcInvokerImpl> inproc;
    const _ostrim_handle_t* invoker = nullptr;
};

// Every way of naming an object that the registry does not hold. None of them
// may be followed: under the address sanitizer the freed one would show it.
std::vector<std::pair<std::string, const _ostrim_handle_t*>> BadHandles() {
    // Static, so the address still names a live int after the function returns, and no registered
    // object can come to sit there.
    static int local;
    // Stays in scope while the next object is made, so the two cannot share an address and the
    // popped and freed handles differ.
    auto popped = std::make_shared<ostrim::SimpleMapData>();
    const _ostrim_handle_t* poppedHandle = ostrim::AddData(popped);
    ostrim::RemoveData(poppedHandle);
    // The temporary leaves the registry with the sole reference. A handle is the object's address,
    // so callers should use this one before registering new objects: the allocator may hand the
    // same address out again, and the handle would then be known.
    const _ostrim_handle_t* freedHandle =
        ostrim::AddData(std::make_shared<ostrim::SimpleMapData>());
    ostrim::RemoveData(freedHandle);  // the last reference: the object is freed
    // The last entry adds 3 to the address of an int, which gives an address no properly aligned
    // object can have.
    return {
        {"null", nullptr},
        {"never registered", HandleOf(&local)},
        {"popped", poppedHandle},
        {"freed", freedHandle},
        {"garbage 0x1", reinterpret_cast<const _ostrim_handle_t*>(std::uintptr_t{1})},
        {"garbage all ones", reinterpret_cast<const _ostrim_handle_t*>(~std::uintptr_t{0})},
        {"garbage unaligned",
         reinterpret_cast<const _ostrim_handle_t*>(reinterpret_cast<std::uintptr_t>(&local) + 3)},
    };
}

}  // namespace

// Every output is preset to a marker, each bad handle goes through each call, and the markers are
// compared afterwards. Seven bad handles plus one from the other registry make 8 per list: 8 by 8
// data calls and 8 by 4 invoker calls, 96 checks in all.
TEST_F(TableFunctions, UnknownHandlesFailEverywhereWithoutEffects) {
    auto bad = BadHandles();
    // A handle of the other registry is just as unknown.
    std::vector<std::pair<std::string, const _ostrim_handle_t*>> badData = bad, badInvoker = bad;
    badData.push_back({"invoker handle", invoker});
    badInvoker.push_back({"data handle", data});

    Handles handles;
    Strings strings;
    // 7 is neither 0 nor 1, so a Has function that wrote its answer in spite of the bad handle
    // would show.
    int result = 7;
    unsigned long root = 7;
    // A non-null marker, so both storing a handle and clearing the pointer would be noticed. It is
    // compared but not followed.
    const _ostrim_handle_t* out = HandleOf(&result);
    using Call = std::function<int(const _ostrim_handle_t*)>;
    // Each entry fixes the other arguments to valid ones, so status 1 has to come from the handle.
    // Data_SetAttr offers "2" where the tree holds "1", which the check on the tree further down
    // would reveal.
    const std::vector<std::pair<std::string, Call>> dataCalls = {
        {"Data_Dtr", [&](auto h) { return t.Data_Dtr(h); }},
        {"Data_AddSubObj",
         [&](auto h) { return t.Data_AddSubObj(h, "s", &handles, Handles::Sink); }},
        {"Data_GetSubObjs",
         [&](auto h) { return t.Data_GetSubObjs(h, "s", &handles, Handles::Sink); }},
        {"Data_HasSubObj", [&](auto h) { return t.Data_HasSubObj(h, "s", &result); }},
        {"Data_SetAttr", [&](auto h) { return t.Data_SetAttr(h, "a", "2"); }},
        {"Data_GetAttr", [&](auto h) { return t.Data_GetAttr(h, "a", &strings, Strings::Sink); }},
        {"Data_HasAttr", [&](auto h) { return t.Data_HasAttr(h, "a", &result); }},
        {"Invoker_Invoke request", [&](auto h) { return t.Invoker_Invoke(invoker, h, &out); }},
    };
    // The last entry pairs a bad invoker with the good `data` handle, the reverse of the last data
    // call, so both handles of Invoker_Invoke are tested separately.
    const std::vector<std::pair<std::string, Call>> invokerCalls = {
        {"Invoker_Dtr", [&](auto h) { return t.Invoker_Dtr(h); }},
        {"Invoker_CreateContainer", [&](auto h) { return t.Invoker_CreateContainer(h, &out); }},
        {"Invoker_GetRootHandle", [&](auto h) { return t.Invoker_GetRootHandle(h, &root); }},
        {"Invoker_Invoke invoker", [&](auto h) { return t.Invoker_Invoke(h, data, &out); }},
    };
    for (const auto& [what, handle] : badData)
        for (const auto& [name, call] : dataCalls)
            EXPECT_EQ(call(handle), 1) << name << " / " << what;
    for (const auto& [what, handle] : badInvoker)
        for (const auto& [name, call] : invokerCalls)
            EXPECT_EQ(call(handle), 1) << name << " / " << what;

    EXPECT_TRUE(handles.list.empty());
    EXPECT_TRUE(strings.list.empty());
    EXPECT_EQ(result, 7);
    EXPECT_EQ(root, 7u);
    EXPECT_EQ(out, HandleOf(&result));
    // Neither form of the failing Invoker_Invoke may get as far as the stub.
    EXPECT_TRUE(stub->Calls().empty());
    // The real objects are untouched and still registered.
    EXPECT_EQ(tree->GetAttr("a"), "1");
    EXPECT_FALSE(tree->HasSubObj("s"));
    EXPECT_TRUE(KnownData(t, data));
    // Overwrites the marker in `root`, so it has to come after the check that the failing calls
    // left it at 7.
    EXPECT_EQ(t.Invoker_GetRootHandle(invoker, &root), 0);
}

// Each entry passes null for one argument, with registered handles throughout. The shared
// containers and `result` are checked once after the loop, so a single stray write by any of the
// calls fails the test.
TEST_F(TableFunctions, NullNamesSinksAndOutParametersFail) {
    Handles handles;
    Strings strings;
    int result = 7;
    const std::vector<std::pair<std::string, std::function<int()>>> calls = {
        {"AddSubObj null name",
         [&] { return t.Data_AddSubObj(data, nullptr, &handles, Handles::Sink); }},
        {"GetSubObjs null name",
         [&] { return t.Data_GetSubObjs(data, nullptr, &handles, Handles::Sink); }},
        {"HasSubObj null name", [&] { return t.Data_HasSubObj(data, nullptr, &result); }},
        {"SetAttr null name", [&] { return t.Data_SetAttr(data, nullptr, "v"); }},
        {"GetAttr null name",
         [&] { return t.Data_GetAttr(data, nullptr, &strings, Strings::Sink); }},
        {"HasAttr null name", [&] { return t.Data_HasAttr(data, nullptr, &result); }},
        {"AddSubObj null sink", [&] { return t.Data_AddSubObj(data, "", &handles, nullptr); }},
        {"GetSubObjs null sink", [&] { return t.Data_GetSubObjs(data, "", &handles, nullptr); }},
        {"GetAttr null sink", [&] { return t.Data_GetAttr(data, "a", &strings, nullptr); }},
        {"HasSubObj null result", [&] { return t.Data_HasSubObj(data, "", nullptr); }},
        {"HasAttr null result", [&] { return t.Data_HasAttr(data, "a", nullptr); }},
        {"CreateContainer null out", [&] { return t.Invoker_CreateContainer(invoker, nullptr); }},
        {"GetRootHandle null out", [&] { return t.Invoker_GetRootHandle(invoker, nullptr); }},
        {"Invoke null out", [&] { return t.Invoker_Invoke(invoker, data, nullptr); }},
    };
    for (const auto& [name, call] : calls) EXPECT_EQ(call(), 1) << name;
    EXPECT_TRUE(handles.list.empty());
    EXPECT_TRUE(strings.list.empty());
    EXPECT_EQ(result, 7);
    // Nothing was stored, added or invoked.
    EXPECT_FALSE(tree->HasAttr(""));
    // The AddSubObj call with a null sink used this same name. A child found here would mean the
    // tree was changed before the sink was checked.
    EXPECT_FALSE(tree->HasSubObj(""));
    // The call with the null response pointer has to be refused before the stub runs, since its
    // answer could not be handed over.
    EXPECT_TRUE(stub->Calls().empty());
}

TEST_F(TableFunctions, AttributesThroughTheTable) {
    // A null value is stored as the empty string.
    EXPECT_EQ(t.Data_SetAttr(data, "n", nullptr), 0);
    EXPECT_EQ(tree->GetAttr("n"), "");
    EXPECT_EQ(t.Data_SetAttr(data, "a", "2"), 0);

    Strings strings;
    EXPECT_EQ(t.Data_GetAttr(data, "a", &strings, Strings::Sink), 0);
    EXPECT_EQ(t.Data_GetAttr(data, "empty", &strings, Strings::Sink), 0);
    EXPECT_EQ(strings.list, (std::vector<std::string>{"2", ""}));
    // A missing attribute: the tree throws, the sink is not called.
    EXPECT_EQ(t.Data_GetAttr(data, "missing", &strings, Strings::Sink), 1);
    EXPECT_EQ(strings.list.size(), 2u);

    // Has* write exactly 0 or 1 over whatever the caller left there.
    int result = 7;
    EXPECT_EQ(t.Data_HasAttr(data, "a", &result), 0);
    EXPECT_EQ(result, 1);
    // Put back to 7 before each call, so the answer of the previous call cannot pass for a fresh
    // one.
    result = 7;
    EXPECT_EQ(t.Data_HasAttr(data, "missing", &result), 0);
    EXPECT_EQ(result, 0);
    result = 7;
    EXPECT_EQ(t.Data_HasSubObj(data, "s", &result), 0);
    EXPECT_EQ(result, 0);
    // Adds the child on the tree itself, so the change from 0 to 1 below does not depend on
    // Data_AddSubObj.
    tree->AddSubObj("s");
    EXPECT_EQ(t.Data_HasSubObj(data, "s", &result), 0);
    EXPECT_EQ(result, 1);
}

TEST_F(TableFunctions, SubObjectsCarryOneReceiptPerDelivery) {
    Handles none;
    // A name without sub-objects is a success with no deliveries, unlike a missing attribute, for
    // which Data_GetAttr returns 1.
    EXPECT_EQ(t.Data_GetSubObjs(data, "kids", &none, Handles::Sink), 0);
    EXPECT_TRUE(none.list.empty());

    Handles added;
    ASSERT_EQ(t.Data_AddSubObj(data, "kids", &added, Handles::Sink), 0);
    ASSERT_EQ(t.Data_AddSubObj(data, "kids", &added, Handles::Sink), 0);
    ASSERT_EQ(added.list.size(), 2u);  // one sink call each
    // This vector holds a reference to each child until the test ends, and the use counts below
    // include it.
    auto kids = tree->GetSubObjs("kids");
    ASSERT_EQ(kids.size(), 2u);
    EXPECT_EQ(added.list[0], HandleOf(kids[0].get()));
    EXPECT_EQ(added.list[1], HandleOf(kids[1].get()));

    Handles first, second;
    ASSERT_EQ(t.Data_GetSubObjs(data, "kids", &first, Handles::Sink), 0);
    ASSERT_EQ(t.Data_GetSubObjs(data, "kids", &second, Handles::Sink), 0);
    // Handles come in the order the children were added, and a child gets the same handle at each
    // delivery.
    EXPECT_EQ(first.list, added.list);
    EXPECT_EQ(second.list, added.list);
    // Three deliveries of each handle, one registry reference: each holder
    // releases its own, and only the last release makes the handle unknown;
    // the parent still lists the child.
    for (std::size_t i = 0; i < kids.size(); ++i) {
        const _ostrim_handle_t* handle = added.list[i];
        EXPECT_EQ(kids[i].use_count(), 3);  // the parent's, ours, the registry's
        // Deliveries add receipts, not references. The use count therefore stays at 3 through two
        // releases, drops to 2 with the third, and a fourth release finds nothing to give back and
        // returns 1.
        EXPECT_EQ(t.Data_Dtr(handle), 0);
        EXPECT_EQ(t.Data_Dtr(handle), 0);
        EXPECT_TRUE(KnownData(t, handle));
        EXPECT_EQ(kids[i].use_count(), 3);
        EXPECT_EQ(t.Data_Dtr(handle), 0);
        EXPECT_EQ(kids[i].use_count(), 2);
        EXPECT_FALSE(KnownData(t, handle));
        EXPECT_EQ(t.Data_Dtr(handle), 1);
    }
    EXPECT_EQ(tree->GetSubObjs("kids").size(), 2u);
}

// Both registries count receipts. The new container has one, so its second release fails. The
// invoker has one from SetUp and one from the AddInvoker here, so its releases return 0, 0 and
// then 1.
TEST_F(TableFunctions, DestroyTwiceSucceedsOnce) {
    const _ostrim_handle_t* container = nullptr;
    ASSERT_EQ(t.Invoker_CreateContainer(invoker, &container), 0);
    EXPECT_EQ(t.Data_Dtr(container), 0);
    EXPECT_EQ(t.Data_Dtr(container), 1);
    const _ostrim_handle_t* second = ostrim::AddInvoker(inproc);
    EXPECT_EQ(second, invoker);  // registered twice: two receipts
    EXPECT_EQ(t.Invoker_Dtr(invoker), 0);
    EXPECT_EQ(t.Invoker_Dtr(invoker), 0);
    EXPECT_EQ(t.Invoker_Dtr(invoker), 1);
    // `inproc` still owns the object after its last receipt is gone, so it can be registered
    // afresh.
    invoker = ostrim::AddInvoker(inproc);  // for TearDown
}

// Sinks written outside the library may throw anything; the table function
// still returns 1, and what was delivered stays registered.
TEST_F(TableFunctions, ThrowingSinksGiveStatusOne) {
    // One of each kind: derived from std::exception, a built-in type, and a class without that
    // base. A handler for std::exception alone would let the last two through.
    const std::vector<std::pair<std::string, std::function<void()>>> throwers = {
        {"std::runtime_error", [] { throw std::runtime_error("sink"); }},
        {"int", [] { throw 7; }},
        {"non-std class", [] { throw NotAStdException(); }},
    };
    struct Context {
        std::function<void()> raise;
        std::vector<const _ostrim_handle_t*> seen;
    };
    // Records the handle before throwing. Otherwise the test would have no handle to release and
    // the delivered object would stay registered.
    auto handleSink = [](void* c, const _ostrim_handle_t* h) {
        auto* context = static_cast<Context*>(c);
        context->seen.push_back(h);
        context->raise();
    };
    auto stringSink = [](void* c, const char*) { static_cast<Context*>(c)->raise(); };
    tree->AddSubObj("existing");
    for (const auto& [what, raise] : throwers) {
        Context context{raise, {}};
        EXPECT_EQ(t.Data_GetAttr(data, "a", &context, stringSink), 1) << what;
        EXPECT_EQ(t.Data_AddSubObj(data, "new", &context, handleSink), 1) << what;
        EXPECT_EQ(t.Data_GetSubObjs(data, "existing", &context, handleSink), 1) << what;
        // One handle from Data_AddSubObj and one from Data_GetSubObjs, which finds the single
        // "existing" child. The string sink throws without recording anything.
        ASSERT_EQ(context.seen.size(), 2u) << what;
        for (auto handle : context.seen) {
            EXPECT_TRUE(KnownData(t, handle)) << what;
            t.Data_Dtr(handle);
        }
    }
    // Status 1 does not mean that nothing happened: the child was added before its sink threw and
    // is not taken out again. Three throwers leave three children.
    EXPECT_EQ(tree->GetSubObjs("new").size(), throwers.size());
}

// No registry lock is held while a sink runs, so it may call the table again.
TEST_F(TableFunctions, SinksMayCallBackIntoTheTable) {
    // Carries the table and the data handle, because sinks without captures reach them through the
    // context pointer alone. A status of -1 means no sink has reported yet.
    struct Context {
        const _ostrim_vtable_t* t;
        const _ostrim_handle_t* data;
        std::vector<std::string> values;
        int status = -1;
    } context{&t, data, {}, -1};
    auto collect = [](void* c, const char* value) {
        static_cast<Context*>(c)->values.push_back(value);
    };
    // Works on the child and gives its receipt back while the delivering table function is still
    // running.
    auto onChild = [](void* c, const _ostrim_handle_t* child) {
        auto* context = static_cast<Context*>(c);
        auto collectInner = [](void* c2, const char* value) {
            static_cast<Context*>(c2)->values.push_back(value);
        };
        context->status = context->t->Data_SetAttr(child, "k", "child") |
                          context->t->Data_GetAttr(child, "k", context, collectInner) |
                          context->t->Data_Dtr(child);
    };
    // Changes the very attribute being delivered. The old value is copied first, as the pointer
    // need not stay valid once the attribute is overwritten.
    auto rewrite = [](void* c, const char* value) {
        auto* context = static_cast<Context*>(c);
        context->values.push_back(value);
        context->status = context->t->Data_SetAttr(context->data, "a", "rewritten");
    };
    ASSERT_EQ(t.Data_AddSubObj(data, "s", &context, onChild), 0);
    EXPECT_EQ(context.status, 0);
    ASSERT_EQ(t.Data_GetSubObjs(data, "s", &context, onChild), 0);
    EXPECT_EQ(context.status, 0);
    ASSERT_EQ(t.Data_GetAttr(data, "a", &context, rewrite), 0);
    EXPECT_EQ(context.status, 0);
    ASSERT_EQ(t.Data_GetAttr(data, "a", &context, collect), 0);
    // The two sub-object calls each add "child". The rewriting sink then gets "1" from SetUp
    // before it stores the new value, and the last read sees "rewritten".
    EXPECT_EQ(context.values, (std::vector<std::string>{"child", "child", "1", "rewritten"}));
}

TEST_F(TableFunctions, InvokeThroughTheTable) {
    // The request's x picks the outcome: three values raise a different kind of exception each,
    // and others are echoed into the response.
    behaviour = [](const ostrim_test::StubCall& call) {
        const std::string x = call.request->GetAttr("x");
        if (x == "std") throw std::runtime_error("std failure");
        if (x == "int") throw 5;
        if (x == "class") throw NotAStdException();
        call.response->SetAttr("x", x);
    };
    unsigned long root = 0;
    ASSERT_EQ(t.Invoker_GetRootHandle(invoker, &root), 0);
    // The root handle is the stub's address as an integer. It goes into the request as decimal
    // text under "__handle".
    EXPECT_EQ(root, reinterpret_cast<std::uintptr_t>(stub.get()));

    // Makes one round trip with table functions alone: create a container, fill in the target and
    // method, invoke, release the request. On status 0 the response is the caller's to release.
    auto call = [&](const std::string& x, const _ostrim_handle_t** response) {
        const _ostrim_handle_t* request = nullptr;
        EXPECT_EQ(t.Invoker_CreateContainer(invoker, &request), 0);
        t.Data_SetAttr(request, "__handle", std::to_string(root).c_str());
        t.Data_SetAttr(request, "__method", "m");
        t.Data_SetAttr(request, "x", x.c_str());
        const int status = t.Invoker_Invoke(invoker, request, response);
        // The request stays registered: the caller still owns it.
        EXPECT_TRUE(KnownData(t, request));
        t.Data_Dtr(request);
        return status;
    };
    const _ostrim_handle_t* response = nullptr;
    ASSERT_EQ(call("ok", &response), 0);
    Strings strings;
    EXPECT_EQ(t.Data_GetAttr(response, "x", &strings, Strings::Sink), 0);
    EXPECT_EQ(strings.list, std::vector<std::string>{"ok"});
    t.Data_Dtr(response);

    // A std::exception from the stub travels as data, with status 0.
    ASSERT_EQ(call("std", &response), 0);
    int has = 0;
    EXPECT_EQ(t.Data_HasSubObj(response, "__exception_obj", &has), 0);
    EXPECT_EQ(has, 1);
    t.Data_Dtr(response);

    // Anything else leaves the dispatcher; it must not leave the table.
    for (const std::string x : {"int", "class"}) {
        // A marker again: a failing call must leave the caller's response pointer as it was.
        response = HandleOf(&has);
        EXPECT_EQ(call(x, &response), 1) << x;
        EXPECT_EQ(response, HandleOf(&has)) << x;
    }
    // One call each for ok, std, int and class. All four reached the stub, so the failures came
    // from its exceptions and not from a rejected request.
    EXPECT_EQ(stub->Calls().size(), 4u);
}

namespace {

// Its destructor goes back into the data registry, through the functions and
// through the table; popping its last reference must not deadlock.
class ReentrantData : public ostrim::SimpleMapData {
public:
    explicit ReentrantData(int* status) : status_(status) {}
    ~ReentrantData() override {
        const _ostrim_handle_t* other = ostrim::AddData(std::make_shared<ostrim::SimpleMapData>());
        int result = 0;
        *status_ = OwnTable().Data_HasAttr(other, "x", &result) | OwnTable().Data_Dtr(other);
    }

private:
    // Not owned. The int has to outlive the object, because the destructor writes to it.
    int* status_;
};

}  // namespace

TEST_F(TableFunctions, DestructorReentersTheRegistryWithoutDeadlock) {
    int status = -1;
    // The registry gets the sole reference, so the destructor runs inside the Data_Dtr below. The
    // status turns from -1 to 0 only if it ran and its own registry calls succeeded.
    const _ostrim_handle_t* handle = ostrim::AddData(std::make_shared<ReentrantData>(&status));
    EXPECT_EQ(t.Data_Dtr(handle), 0);
    EXPECT_EQ(status, 0);

    status = -1;
    handle = ostrim::AddData(std::make_shared<ReentrantData>(&status));
    ostrim::RemoveData(handle);
    EXPECT_EQ(status, 0);

    // The same through the invoker registry: the last invoker reference
    // takes its stub, whose destructor uses the invoker registry again.
    struct ReentrantStub : ostrim::IStub {
        int* status;
        explicit ReentrantStub(int* s) : status(s) {}
        void Call(const std::string&, const DataPtr&, const DataPtr&,
                  ostrim::InvokeDispatcher*) override {}
        // Registers and releases a different invoker while the outer Invoker_Dtr is still on the
        // stack. If that call held the registry lock at this point, this one would wait for it
        // forever.
        ~ReentrantStub() override {
            auto inner = std::make_shared<ostrim::InProcInvokerImpl>(
                std::make_shared<ostrim_test::RecordingStub>(),
                std::make_shared<ostrim_test::RecordingSerializer>(), nullptr);
            *status = OwnTable().Invoker_Dtr(ostrim::AddInvoker(inner));
        }
    };
    status = -1;
    // The registry owns the invoker and the invoker owns the stub, with no other references, so
    // one Invoker_Dtr destroys both before it returns.
    handle = ostrim::AddInvoker(std::make_shared<ostrim::InProcInvokerImpl>(
        std::make_shared<ReentrantStub>(&status),
        std::make_shared<ostrim_test::RecordingSerializer>(), nullptr));
    EXPECT_EQ(t.Invoker_Dtr(handle), 0);
    EXPECT_EQ(status, 0);
}

TEST(FillVtable, WritesTheSameElevenFunctionsEveryTime) {
    _ostrim_vtable_t first, second, viaC;
    std::memset(&first, 0, sizeof first);
    // A different background from the zeros in `first`. The two tables can compare equal only if
    // FillVtable writes each byte or leaves none of the old ones showing.
    std::memset(&second, 0xab, sizeof second);
    std::memset(&viaC, 0, sizeof viaC);
    ostrim::FillVtable(&first);
    ostrim::FillVtable(&second);
    Ostrim_FillVtable(&viaC);
    EXPECT_EQ(std::memcmp(&first, &second, sizeof first), 0);
    EXPECT_EQ(std::memcmp(&first, &viaC, sizeof first), 0);
    // Reads the table as eleven pointer-sized slots in a row, so adding or removing a table
    // function means changing this number and the loop bound.
    void* slots[11];
    std::memcpy(slots, &first, sizeof slots);
    for (int i = 0; i < 11; ++i) {
        EXPECT_NE(slots[i], nullptr) << i;
        // Comparing each slot with the earlier ones covers each of the 55 pairs once and catches a
        // function entered in two places.
        for (int j = 0; j < i; ++j) EXPECT_NE(slots[i], slots[j]) << i << " " << j;
    }
}

// Cancellation unwinds as an exception too; the table's catch-all must let it
// pass, or the process aborts.
TEST_F(TableFunctions, ThreadCancellationInsideAStubStillUnwinds) {
    // With the default deferred cancellation, pthread_cancel only marks the thread, and
    // pthread_testcancel is where the unwinding starts, inside the stub and below the table
    // function.
    behaviour = [](const ostrim_test::StubCall&) {
        pthread_cancel(pthread_self());
        pthread_testcancel();
    };
    // Shared with the thread by pointer and kept on this stack, so the thread must be joined
    // before the test leaves or reads `returned`.
    struct Args {
        const _ostrim_vtable_t* t;
        const _ostrim_handle_t* invoker;
        const _ostrim_handle_t* request;
        bool returned;
    } args{&t, invoker, nullptr, false};
    ASSERT_EQ(t.Invoker_CreateContainer(invoker, &args.request), 0);
    unsigned long root = 0;
    t.Invoker_GetRootHandle(invoker, &root);
    t.Data_SetAttr(args.request, "__handle", std::to_string(root).c_str());
    t.Data_SetAttr(args.request, "__method", "m");
    pthread_t thread;
    // Runs on a thread of its own because cancellation ends the whole thread, which must not be
    // the one running the tests.
    ASSERT_EQ(pthread_create(
                  &thread, nullptr,
                  [](void* p) -> void* {
                      auto* a = static_cast<Args*>(p);
                      const _ostrim_handle_t* response = nullptr;
                      a->t->Invoker_Invoke(a->invoker, a->request, &response);
                      // Reached only if Invoker_Invoke comes back, which would mean that the
                      // cancellation was swallowed on the way.
                      a->returned = true;
                      return nullptr;
                  },
                  &args),
              0);
    void* result = nullptr;
    ASSERT_EQ(pthread_join(thread, &result), 0);
    // Tells a cancelled thread from one that finished normally, which would have given a null
    // result.
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_FALSE(args.returned);
    // The request is still registered and the data registry still usable after the unwinding went
    // through Invoker_Invoke.
    EXPECT_EQ(t.Data_Dtr(args.request), 0);
}
