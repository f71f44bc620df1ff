// The generated proxies and stubs calling each other: in process through
// the dispatcher (results, defaults, typed errors, malformed requests,
// objects handed out, passed and released), and over a pool of generated
// servers for the rule on objects.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "RecordingLogger.h"
#include "StoreImpl.h"
#include "ostrim/InProcInvokerImpl.h"
#include "ostrim/ServerPool.h"
#include "ostrim/SimpleMapData.h"

namespace {

using namespace gen::test;
using ostrim::DataPtr;

// Passes calls on and keeps what went through.
class RecordingInvoker : public ostrim::IInvoker {
public:
    explicit RecordingInvoker(ostrim::InvokerPtr inner) : inner_(std::move(inner)) {}
    DataPtr CreateContainer() override { return inner_->CreateContainer(); }
    DataPtr Invoke(const DataPtr& request) override {
        {
            // The lock covers the push alone and is released before the inner call, so a call in
            // progress does not hold up others. Recording comes before forwarding: a call that
            // throws still counts.
            std::lock_guard<std::mutex> guard(lock_);
            requests.push_back(request);
        }
        return inner_->Invoke(request);
    }
    ostrim::GeneratorPtr GetExceptionGenerator() const override {
        return inner_->GetExceptionGenerator();
    }

    int Count(const std::string& method) {
        std::lock_guard<std::mutex> guard(lock_);
        int n = 0;
        for (const DataPtr& r : requests) n += r->GetAttr("__method") == method;
        return n;
    }
    std::mutex lock_;
    std::vector<DataPtr> requests;

private:
    ostrim::InvokerPtr inner_;
};

// Answers every call with an empty response, or throws.
class HollowInvoker : public ostrim::IInvoker {
public:
    // With fail true Invoke throws, which the test of a failed release needs; with false the
    // answer is an empty tree, in which a proxy misses its result.
    explicit HollowInvoker(bool fail) : fail_(fail) {}
    DataPtr CreateContainer() override { return std::make_shared<ostrim::SimpleMapData>(); }
    DataPtr Invoke(const DataPtr&) override {
        if (fail_) throw std::runtime_error("connection lost");
        return std::make_shared<ostrim::SimpleMapData>();
    }
    ostrim::GeneratorPtr GetExceptionGenerator() const override { return nullptr; }

private:
    bool fail_;
};

class GeneratedCallTest : public ::testing::Test {
protected:
    // Each part is built from the one before: object, server, recorder around the server, proxy
    // over the recorder. Members are initialised in the order of their declarations, not of this
    // list, so those must keep this order too. Calls through store are recorded; requests given
    // straight to server are not.
    GeneratedCallTest()
        : impl(std::make_shared<gen_test::StoreImpl>()),
          server(std::make_shared<ostrim::InProcInvokerImpl>(
              MakeStoreStub(impl), Store::ExceptionSerializer(), Store::ExceptionGenerator())),
          invoker(std::make_shared<RecordingInvoker>(server)),
          store(invoker, server->GetRootHandle()) {}

    // A request written by hand, as a peer that does not follow the
    // description might send it; returns the "msg" of the internal error.
    std::string InternalError(const std::string& method,
                              const std::vector<std::pair<std::string, std::string>>& attrs,
                              std::uint64_t handle = 0) {
        DataPtr request = server->CreateContainer();
        // Handle 0 stands for the root object here, so that callers can leave the argument out.
        request->SetAttr("__handle", std::to_string(handle ? handle : server->GetRootHandle()));
        request->SetAttr("__method", method);
        for (const auto& [name, value] : attrs) request->SetAttr(name, value);
        const DataPtr response = server->Invoke(request);
        if (response->GetSubObjs("__api_internal_err").size() != 1) return "(no internal error)";
        return response->GetSingleSubObj("__api_internal_err")->GetAttr("msg");
    }

    std::shared_ptr<gen_test::StoreImpl> impl;
    std::shared_ptr<ostrim::InProcInvokerImpl> server;
    std::shared_ptr<RecordingInvoker> invoker;
    StoreProxy store;
};

TEST_F(GeneratedCallTest, ResultsDefaultsAndWireNames) {
    Everything value;
    value.scalars.text = "x";
    value.byName["k"] = Inner{"v"};
    value.children.resize(2);
    EXPECT_EQ(store.Echo(value), value);
    EXPECT_EQ(store.Defaults_(Defaults{}), Defaults{});
    // The one-argument call leaves b to its default of 10, so 2 + 10 = 12; the next passes b
    // itself, 2 - 3 = -1. Ping without an argument falls back to 1 in the same way.
    EXPECT_EQ(store.Add(2), 12);
    EXPECT_EQ(store.Add(2, -3), -1);
    EXPECT_EQ(store.Ping(), 1);
    EXPECT_EQ(store.Ping(42), 42);
    // The last recorded request is that of Ping(42): the method goes out under its wire name, the
    // number as text.
    const DataPtr ping = invoker->requests.back();
    EXPECT_EQ(ping->GetAttr("__method"), "ping");
    EXPECT_EQ(ping->GetAttr("n"), "42");
    // A peer that leaves out an argument with a default gets the default.
    DataPtr request = server->CreateContainer();
    request->SetAttr("__handle", std::to_string(server->GetRootHandle()));
    request->SetAttr("__method", "Add");
    request->SetAttr("a", "5");
    // This request did not pass through a proxy, so the stub itself has to fill in b: 5 + 10 = 15.
    EXPECT_EQ(server->Invoke(request)->GetAttr("result"), "15");
}

TEST_F(GeneratedCallTest, MalformedRequestsBecomeInternalErrorsNamingTheArgument) {
    const std::uint64_t root = server->GetRootHandle();
    EXPECT_EQ(InternalError("Add", {}), "Store.Add: argument 'a' is missing");
    EXPECT_EQ(InternalError("Add", {{"a", "1"}, {"b", "ten"}}),
              "Store.Add: argument 'b' is not a valid i64: \"ten\"");
    EXPECT_EQ(InternalError("Nope", {}), "Store: unknown method \"Nope\"");
    EXPECT_EQ(InternalError("Ping", {}), "Store: unknown method \"Ping\"");  // it travels as "ping"
    // The root handle is alive but belongs to a Store, so the stub must check the interface as
    // well as the handle; the next case uses a number that was not handed out.
    EXPECT_EQ(InternalError("NameOf", {{"item", std::to_string(root)}}),
              "Store.NameOf: argument 'item' names an object of interface gen.test.Store, not "
              "gen.test.Item");
    EXPECT_EQ(InternalError("NameOf", {{"item", "12345"}}),
              "Store.NameOf: argument 'item' names no live object (handle 12345)");
    EXPECT_EQ(InternalError("Fail", {{"code", "1"}, {"left", "-1"}}),
              "Store.Fail: argument 'left' is not a valid u64: \"-1\"");
    // InternalError can set attributes only, and this argument is a child node, so the request is
    // built here. The other members of value are missing too, yet the bad flag is what gets named.
    DataPtr request = server->CreateContainer();
    request->SetAttr("__handle", std::to_string(root));
    request->SetAttr("__method", "EchoScalars");
    request->AddSubObj("value")->SetAttr("flag", "yes");
    EXPECT_EQ(server->Invoke(request)->GetSingleSubObj("__api_internal_err")->GetAttr("msg"),
              "Store.EchoScalars: argument 'value.flag' is not a valid bool: \"yes\"");
}

TEST_F(GeneratedCallTest, DeclaredErrorsArriveTypedWithTheirFields) {
    // The arguments pick the error: code alone gives Failure, a detail DetailedFailure, a left
    // Quota. The handler of the derived class stands before that of its base; the other way round,
    // Failure would catch both and a wrong type would go unnoticed.
    try {
        store.Fail(3, std::nullopt, std::nullopt);
        FAIL();
    } catch (const DetailedFailure&) {
        FAIL() << "the base error arrived as the derived one";
    } catch (const Failure& e) {
        EXPECT_STREQ(e.what(), "failed");
        EXPECT_EQ(e.code, 3);
    }
    try {
        store.Fail(4, "why", std::nullopt);
        FAIL();
    } catch (const DetailedFailure& e) {
        EXPECT_STREQ(e.what(), "failed in detail");
        EXPECT_EQ(e.code, 4);
        EXPECT_EQ(e.detail, "why");
        EXPECT_EQ(e.places, (std::vector<std::string>{"here", "there"}));
    }
    EXPECT_THROW(store.Fail(5, "why", std::nullopt), Failure);  // caught as its base too
    try {
        store.Fail(0, std::nullopt, 9);
        FAIL();
    } catch (const Quota& e) {
        EXPECT_EQ(e.left, 9u);
    }
    // On the wire: the qualified name, or the error's own wire name.
    DataPtr request = server->CreateContainer();
    request->SetAttr("__handle", std::to_string(server->GetRootHandle()));
    request->SetAttr("__method", "Fail");
    request->SetAttr("code", "1");
    request->SetAttr("left", "2");
    // A declared error sits in __exception_obj, apart from the __api_internal_err of a malformed
    // request. Its type, its message and its own fields are attributes side by side on one node.
    DataPtr entry = server->Invoke(request)->GetSingleSubObj("__exception_obj");
    EXPECT_EQ(entry->GetAttr("type"), "TestQuota");
    EXPECT_EQ(entry->GetAttr("message"), "over quota");
    EXPECT_EQ(entry->GetAttr("left"), "2");
}

TEST_F(GeneratedCallTest, OtherFailuresKeepTypeAndMessage) {
    try {
        store.Crash("it broke");
        FAIL();
    } catch (const ostrim::RemoteError& e) {
        EXPECT_EQ(e.TypeName(), "std::exception");
        EXPECT_STREQ(e.what(), "it broke");
    }
    // A type that this client does not know, from a newer server.
    auto entry = std::make_shared<ostrim::SimpleMapData>();
    entry->SetAttr("type", "gen.test.AddedLater");
    entry->SetAttr("message", "new");
    try {
        // The generator is called directly on a handmade entry, so no newer server is needed. It
        // has to throw; returning would reach FAIL.
        Store::ExceptionGenerator()->Generate(entry);
        FAIL();
    } catch (const ostrim::RemoteError& e) {
        EXPECT_EQ(e.TypeName(), "gen.test.AddedLater");
        EXPECT_STREQ(e.what(), "new");
    }
    // A known type whose required field is missing is the framework's fault.
    entry->SetAttr("type", "gen.test.Failure");
    try {
        Store::ExceptionGenerator()->Generate(entry);
        FAIL();
    } catch (const ostrim::ApiInternalError& e) {
        EXPECT_STREQ(e.what(), "error gen.test.Failure: field 'code' is missing");
    }
    // A response without its result is the framework's fault as well.
    StoreProxy hollow(std::make_shared<HollowInvoker>(false), 1);
    try {
        hollow.Add(1, 2);
        FAIL();
    } catch (const ostrim::ApiInternalError& e) {
        EXPECT_STREQ(e.what(), "Store.Add: response member 'result' is missing");
    }
}

TEST_F(GeneratedCallTest, ObjectsHandedOutAreReleasedOnceWhenTheirLastProxyGoes) {
    std::shared_ptr<Item> item = store.Make("first");
    EXPECT_EQ(item->Name(), "first");
    EXPECT_EQ(impl->itemsAlive.load(), 1);
    EXPECT_EQ(store.NameOf(item), "first");  // passed back by handle
    item->Rename("second");
    EXPECT_EQ(store.NameOf(item), "second");
    EXPECT_THROW(item->Rename(""), Failure);  // the Store's errors cover what it hands out

    // Both pointers share one proxy and so one handle. Dropping the first sends nothing; dropping
    // the second destroys the proxy, which sends __dtr, and the count of live items falls from 1
    // to 0.
    std::shared_ptr<Item> copy = item;
    item.reset();
    EXPECT_EQ(impl->itemsAlive.load(), 1);
    EXPECT_EQ(invoker->Count("__dtr"), 0);
    copy.reset();
    EXPECT_EQ(impl->itemsAlive.load(), 0);
    EXPECT_EQ(invoker->Count("__dtr"), 1);

    // An optional reference, present and absent.
    EXPECT_EQ(store.Maybe(std::nullopt), std::nullopt);
    std::shared_ptr<Item> held = store.Make("third");
    // What comes back is the same item under a second handle, so two proxies now refer to one
    // object.
    std::optional<std::shared_ptr<Item>> back = store.Maybe(held);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ((*back)->Name(), "third");
    EXPECT_NE(dynamic_cast<ItemProxy&>(**back).GetHandle(),
              dynamic_cast<ItemProxy&>(*held).GetHandle());
    // Releasing one handle leaves the item alive for the other, so the count stays 1 until back
    // goes as well. The three releases in total are those of copy, held and back.
    held.reset();
    EXPECT_EQ(impl->itemsAlive.load(), 1);
    back.reset();
    EXPECT_EQ(impl->itemsAlive.load(), 0);
    EXPECT_EQ(invoker->Count("__dtr"), 3);
}

TEST_F(GeneratedCallTest, TheRootProxyDoesNotReleaseItsObject) {
    { StoreProxy another(invoker, server->GetRootHandle()); }
    // The block above destroyed a proxy built from the bare root handle. A release there would
    // have taken the root object away from store, which the Add below still needs.
    EXPECT_EQ(invoker->Count("__dtr"), 0);
    EXPECT_EQ(store.Add(1, 1), 2);
}

TEST_F(GeneratedCallTest, RefusedBeforeSending) {
    // A local object is no server's: it has no handle to pass.
    std::atomic<int> alive{0};
    try {
        store.NameOf(std::make_shared<gen_test::ItemImpl>("local", alive));
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(
            e.what(),
            "Store.NameOf: argument 'item' is no proxy: pass an object that the server handed out");
    }
    EXPECT_THROW(store.NameOf(nullptr), std::invalid_argument);
    try {
        // The length is given because building the string from the plain literal would stop at the
        // NUL and yield just 'a'.
        store.Make(std::string("a\0b", 3));
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(
            e.what(),
            "Store.Make: argument 'name' holds a NUL byte, which a string cannot carry: use bytes");
    }
    // The fixture is new for each test, so an empty list shows that none of the refused calls
    // above reached the invoker.
    EXPECT_TRUE(invoker->requests.empty());
}

TEST_F(GeneratedCallTest, AFailedReleaseIsLoggedNotThrown) {
    auto logger = std::make_shared<ostrim_test::RecordingLogger>();
    {
        // An owned proxy releases its handle, 77 here, in its destructor. The invoker throws on
        // that call, and an exception must not leave a destructor, so the log is where the failure
        // shows. The logger has to be set before the closing brace, where the release happens.
        ItemProxy proxy(std::make_shared<HollowInvoker>(true), 77, ostrim::gen::Ownership::owned);
        proxy.SetLogger(logger);
    }
    EXPECT_TRUE(logger->Has("E Releasing server object 77 failed. | connection lost"));
    // Handed-out proxies take their maker's logger.
    store.SetLogger(logger);
    std::shared_ptr<Item> item = store.Make("x");
    EXPECT_EQ(dynamic_cast<ItemProxy&>(*item).GetLogger(), logger);
}

TEST_F(GeneratedCallTest, TimeoutOpensAScopeThatTheStubSees) {
    // The deadline is a point in time, so two clock readings bracket it: after the start of the
    // call, and at most 5 seconds past its end. A slow run only moves the upper bound further
    // away.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(store.Bounded());
    ASSERT_TRUE(impl->boundedDeadline.has_value());
    EXPECT_GT(*impl->boundedDeadline, before);
    EXPECT_LE(*impl->boundedDeadline, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    // Nothing else runs in a scope.
    EXPECT_EQ(ostrim::CCallScope::Current(), nullptr);
}

TEST(GeneratedPoolTest, ObjectsNeedALeaseAndTheRefusalSendsNothing) {
    ostrim::CServerPool::Options options;
    ostrim::CServerPool::Endpoint endpoint;
    endpoint.path = GEN_STORE_SERVER;
    options.endpoints.push_back(endpoint);
    options.generator = Store::ExceptionGenerator();
    std::shared_ptr<ostrim::CServerPool> pool = ostrim::CServerPool::Create(options);

    StoreProxy stateless(pool, pool->GetRootHandle());
    EXPECT_EQ(stateless.Add(40, 2), 42);
    try {
        stateless.Make("x");
        FAIL();
    } catch (const std::logic_error& e) {
        // std::invalid_argument is a logic_error too, so the type alone would not tell this
        // refusal from another. The text must name the method and the way out, Acquire.
        EXPECT_NE(std::string(e.what()).find("Store.Make"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("CServerPool::Acquire"), std::string::npos);
    }
    // Add was one call; a count of 1 shows that the refused Make did not go out.
    EXPECT_EQ(pool->GetStats()[0].calls, 1u);

    // Objects are reached through the lease's own invoker and root handle. The lease is declared
    // before the item, so at the end of the test the item is destroyed first and its release goes
    // out while the lease is still held.
    ostrim::CServerPool::Lease lease = pool->Acquire();
    StoreProxy leased(lease.GetInvoker(), lease.GetRootHandle());
    std::shared_ptr<Item> item = leased.Make("leased");
    EXPECT_EQ(item->Name(), "leased");
    EXPECT_EQ(leased.NameOf(item), "leased");
}

}  // namespace
