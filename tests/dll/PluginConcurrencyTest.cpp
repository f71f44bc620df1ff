// Many threads creating, invoking and destroying through the tables of two
// plugins and of this host at once, forward, callback and nested, with
// garbage handles mixed in.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DllTestUtil.h"
#include "PluginHost.h"
#include "RecordingSerializer.h"
#include "ostrim/ApiDllCallback.h"
#include "ostrim/ApiDllExport.h"
#include "ostrim/ApiDllWrap.h"
#include "ostrim/IStub.h"
#include "ostrim/SimpleMapData.h"

using ostrim::DataPtr;
using ostrim::InvokerDllWrap;
using ostrim_test::OwnTable;
using ostrim_test::Plugin;

namespace {

using ostrim_test::Request;

// Served to A as a callback; calls A's echo while it serves.
class NestingStub : public ostrim::IStub {
public:
    // Borrows the invoker without owning it, so the invoker has to outlive the stub and every call
    // served by it.
    explicit NestingStub(InvokerDllWrap* toA) : toA_(toA) {}
    void Call(const std::string&, const DataPtr& request, const DataPtr& response,
              ostrim::InvokeDispatcher*) override {
        const std::string x = request->GetAttr("x");
        // Ignores the method name it was called with and always asks A for "echo", so "x" comes
        // back only after a second trip through A's table.
        DataPtr inner = Request(*toA_, toA_->GetRootHandle(), "echo", x);
        response->SetAttr("x", toA_->Invoke(inner)->GetAttr("x"));
        response->SetAttr("from", "host");
    }

private:
    InvokerDllWrap* toA_;
};

// Collects results from all threads under one lock, for the main thread to report after the join.
// Twelve failures give a count of 12 but only the first ten messages, which keeps the output
// short.
class Failures {
public:
    void Check(bool ok, const std::string& what) {
        if (ok) return;
        std::lock_guard<std::mutex> guard(lock_);
        if (messages_.size() < 10) messages_.push_back(what);
        ++count_;
    }
    int Count() {
        std::lock_guard<std::mutex> guard(lock_);
        return count_;
    }
    std::vector<std::string> Messages() {
        std::lock_guard<std::mutex> guard(lock_);
        return messages_;
    }

private:
    std::mutex lock_;
    std::vector<std::string> messages_;
    int count_ = 0;
};

}  // namespace

TEST(PluginConcurrency, ManyThreadsThroughTheTables) {
    // The plugins are declared outside the block, so both libraries stay loaded until the invokers
    // inside it have released their handles through the plugins' tables.
    Plugin a(OSTRIM_TEST_PLUGIN_A);
    Plugin b(OSTRIM_TEST_PLUGIN_B);
    {
        InvokerDllWrap toA(a.table, a.newInvoker(), nullptr);
        InvokerDllWrap toB(b.table, b.newInvoker(), nullptr);
        // Gives B an invoker of A. With the callback handed to A below, this closes the route that
        // the relay calls take.
        b.connectPeer(a.table, a.newInvoker());
        auto dispatcher = std::make_shared<ostrim::DllCallbackDispatcher>(
            a.table, std::make_shared<NestingStub>(&toA),
            std::make_shared<ostrim_test::RecordingSerializer>());
        a.connectCallback(dispatcher->GetCallbackTable(),
                          ostrim::AddCallbackDispatcher(dispatcher));
        // The registration handed to A now keeps the dispatcher alive, not this function.
        dispatcher.reset();

        constexpr int kThreads = 8;
        constexpr int kRounds = 60;
        Failures failures;
        ostrim_test::StartGate gate;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The thread number is captured by value because the loop goes on changing it.
            // Everything else is shared by reference, which holds because the threads are joined
            // before those objects go.
            threads.emplace_back([&, t] {
                gate.Wait();
                for (int round = 0; round < kRounds; ++round) {
                    // Unique to thread and round, such as "3.17", so an answer that reached the
                    // wrong thread would not match.
                    const std::string x = std::to_string(t) + "." + std::to_string(round);
                    try {
                        // A private invoker of A, created and destroyed here.
                        {
                            InvokerDllWrap own(a.table, a.newInvoker(), nullptr);
                            DataPtr sum = Request(own, own.GetRootHandle(), "sum", "");
                            // In round 17 on thread 3 the arguments are 17 and 3, and A must
                            // answer "20".
                            sum->AddSubObj("arg")->SetAttr("v", std::to_string(round));
                            sum->AddSubObj("arg")->SetAttr("v", std::to_string(t));
                            failures.Check(
                                own.Invoke(sum)->GetAttr("sum") == std::to_string(round + t),
                                "sum " + x);
                        }
                        // The host calls B's stub back; the trees stay here.
                        {
                            const _ostrim_callback_vtable_t* table = nullptr;
                            // Each round publishes a new callback and releases it when the invoker
                            // leaves the block, so B's dispatcher registry changes while other
                            // threads use it.
                            const _ostrim_handle_t* handle = b.publishCallback(&OwnTable(), &table);
                            ostrim::DllCallbackInvoker callback(table, handle, nullptr);
                            DataPtr echo = Request(callback, callback.GetRootHandle(), "echo", x);
                            failures.Check(callback.Invoke(echo)->GetAttr("x") == x, "echo " + x);
                        }
                        // Shared invokers, nested: host -> B -> A -> host -> A.
                        {
                            // All threads share toB here, and through it the one connection from B
                            // to A and the one callback from A to this host. The "via" attribute
                            // proves the path: it must read "B>A>host".
                            DataPtr relay = Request(toB, toB.GetRootHandle(), "relay", x);
                            relay->SetAttr("inner", "callback");
                            relay->SetAttr("inner2", "m");
                            DataPtr response = toB.Invoke(relay);
                            failures.Check(response->GetAttr("x") == x &&
                                               response->GetAttr("via") == "B>A>host",
                                           "relay " + x);
                        }
                        // This host's own registries, through its own table.
                        {
                            auto inproc = std::make_shared<ostrim::InProcInvokerImpl>(
                                std::make_shared<NestingStub>(&toA),
                                std::make_shared<ostrim_test::RecordingSerializer>(), nullptr);
                            InvokerDllWrap self(&OwnTable(), ostrim::AddInvoker(inproc), nullptr);
                            // From here the registration taken by AddInvoker keeps the invoker
                            // alive, until the wrapper gives it back at the end of the block.
                            inproc.reset();
                            DataPtr call = Request(self, self.GetRootHandle(), "m", x);
                            failures.Check(self.Invoke(call)->GetAttr("x") == x, "self " + x);
                        }
                        // Garbage and other instances' handles.
                        {
                            DataPtr mine = toA.CreateContainer();
                            auto* wrap = static_cast<ostrim::DataDllWrap*>(mine.get());
                            // Differs by round and thread: round 0 on thread 3 gives 0x1003, and
                            // round 59 on thread 7 gives 0x3C007. It is only passed as a handle
                            // value, never read through here.
                            const std::uintptr_t noise = 0x1000u * (round + 1) + t;
                            int result = 0;
                            // The container is registered with A alone, so B and this host must
                            // both refuse its handle, although it is live and in the same process.
                            for (const _ostrim_vtable_t* table : {b.table, &OwnTable()})
                                failures.Check(
                                    table->Data_HasAttr(wrap->GetHandle(), "x", &result) == 1 &&
                                        table->Data_Dtr(
                                            reinterpret_cast<const _ostrim_handle_t*>(noise)) == 1,
                                    "garbage " + x);
                        }
                    } catch (const std::exception& e) {
                        // An exception that left the thread function would end the whole process,
                        // so it is recorded as a failure and the next round goes on.
                        failures.Check(false, x + ": " + e.what());
                    }
                }
            });
        }
        // The threads wait until all of them have been created, so that their rounds overlap.
        gate.Open();
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(failures.Count(), 0);
        for (const auto& message : failures.Messages()) ADD_FAILURE() << message;

        // Both connections are dropped while toA still exists, because the stub behind A's
        // callback holds a plain pointer to it.
        a.disconnect();
        b.disconnect();
    }
}
