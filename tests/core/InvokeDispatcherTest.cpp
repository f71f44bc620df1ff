/*
 * Drives InvokeDispatcher, which maps numeric handles to stubs and turns a request tree into a
 * call on one of them, with failures written into the response tree. A request names its target in
 * "__handle" and its action in "__method"; the method "__dtr" removes the stub instead of calling
 * it. ApiInternalError and its subclasses end up under "__api_internal_err", other standard
 * exceptions go through the serializer into "__exception_obj". Several tests re-enter the
 * dispatcher from a stub, a destructor or the serializer, and would hang if its table lock were
 * held at that point. Destruction is observed through counters passed to the recording stubs,
 * which requires the test to drop its own reference first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "RecordingSerializer.h"
#include "RecordingStub.h"
#include "ostrim/ApiException.h"
#include "ostrim/InvokeDispatcher.h"
#include "ostrim/SimpleMapData.h"
#include "ostrim/TimeoutException.h"

using ostrim::DataPtr;
using ostrim::InvokeDispatcher;
using ostrim_test::RecordingSerializer;
using ostrim_test::RecordingStub;
using ostrim_test::StubCall;

namespace {

DataPtr NewTree() { return std::make_shared<ostrim::SimpleMapData>(); }

// The handle travels as decimal text, because tree attributes are strings; the dispatcher parses
// it back with ParseHandle.
DataPtr Request(std::uint64_t handle, const std::string& method) {
    DataPtr request = NewTree();
    request->SetAttr("__handle", std::to_string(handle));
    request->SetAttr("__method", method);
    return request;
}

// A handle is the address of the stub object as an integer. It must be computed while the stub is
// alive, and the number may be reused once the stub is gone.
std::uint64_t HandleOf(const std::shared_ptr<ostrim::IStub>& stub) {
    return reinterpret_cast<std::uintptr_t>(stub.get());
}

// Has no std::exception base, so a handler for std::exception does not catch it.
struct NotAStdException {};

class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::make_shared<RecordingStub>(nullptr, &rootDestroyed);
        serializer = std::make_shared<RecordingSerializer>();
        dispatcher = std::make_unique<InvokeDispatcher>(root, serializer);
    }

    // Starts with an empty response on each call, so an error entry found in the result belongs to
    // this request alone.
    DataPtr Dispatch(const DataPtr& request) {
        DataPtr response = NewTree();
        dispatcher->Dispatch(request, response);
        return response;
    }

    // The "what" the serializer wrote into the response's only error entry.
    static std::string ExceptionText(const DataPtr& response) {
        return response->GetSingleSubObj("__exception_obj")->GetAttr("what");
    }

    // Declared first and therefore destroyed last: the root stub holds a pointer to this counter
    // and may still be released while the other members go away.
    std::atomic<int> rootDestroyed{0};
    // A second reference to the root besides the dispatcher's. A test that wants to see the root
    // destroyed has to reset this one.
    std::shared_ptr<RecordingStub> root;
    std::shared_ptr<RecordingSerializer> serializer;
    std::unique_ptr<InvokeDispatcher> dispatcher;
};

}  // namespace

TEST_F(DispatcherTest, RootRequestReachesRootStubWithTheSameObjects) {
    EXPECT_EQ(dispatcher->GetRootHandle(), HandleOf(root));
    DataPtr request = Request(dispatcher->GetRootHandle(), "DoIt");
    DataPtr response = NewTree();
    dispatcher->Dispatch(request, response);
    auto calls = root->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "DoIt");
    // Comparing shared pointers compares addresses, so these checks prove that the stub got the
    // caller's own trees and not copies. A copied response would lose what the stub writes.
    EXPECT_EQ(calls[0].request, request);
    EXPECT_EQ(calls[0].response, response);
    EXPECT_EQ(calls[0].dispatcher, dispatcher.get());
    EXPECT_TRUE(serializer->Seen().empty());
}

TEST_F(DispatcherTest, UnknownOrUnreadableHandlesGiveTheNoObjectEntry) {
    // "12345" is a readable number under which no stub is registered; the other texts parse to 0,
    // which is no handle either. Both kinds end in the same entry.
    for (const std::string handle : {"12345", "abc", "0", "", "-"}) {
        DataPtr request = NewTree();
        request->SetAttr("__handle", handle);
        request->SetAttr("__method", "M");
        DataPtr response = Dispatch(request);
        EXPECT_EQ(ExceptionText(response), "Handle refers to a non-existing object") << handle;
        EXPECT_FALSE(response->HasSubObj("__api_internal_err"));
    }
    EXPECT_TRUE(root->Calls().empty());
    // The serializer got the runtime error itself.
    EXPECT_EQ(serializer->Seen().front().type, typeid(std::runtime_error).name());
}

TEST_F(DispatcherTest, MissingHandleOrMethodIsReportedByTheSerializer) {
    DataPtr noHandle = NewTree();
    noHandle->SetAttr("__method", "M");
    // The missing attribute does not escape from Dispatch as an exception; it is reported in the
    // response like a failure of the call.
    EXPECT_EQ(ExceptionText(Dispatch(noHandle)), "No attribute found.");
    DataPtr noMethod = NewTree();
    // The handle is valid here, so the absent method alone causes the error, and the root must not
    // be called with a made-up name.
    noMethod->SetAttr("__handle", std::to_string(dispatcher->GetRootHandle()));
    EXPECT_EQ(ExceptionText(Dispatch(noMethod)), "No attribute found.");
    EXPECT_TRUE(root->Calls().empty());
    // The table is intact: the root still answers.
    Dispatch(Request(dispatcher->GetRootHandle(), "M"));
    // One call in total: the two broken requests before this one did not reach the stub.
    EXPECT_EQ(root->Calls().size(), 1u);
}

TEST_F(DispatcherTest, HandleTextWithBlanksOrTrailingLettersNamesTheDigits) {
    const std::string digits = std::to_string(dispatcher->GetRootHandle());
    // Leading white space is skipped and parsing stops at the first character that is no digit, so
    // in the last text the " 7" is ignored and the number before it still names the root.
    for (const std::string& text : {"  " + digits, digits + "xyz", "\t\n" + digits + " 7"}) {
        DataPtr request = NewTree();
        request->SetAttr("__handle", text);
        request->SetAttr("__method", "M");
        DataPtr response = Dispatch(request);
        EXPECT_FALSE(response->HasSubObj("__exception_obj")) << text;
    }
    EXPECT_EQ(root->Calls().size(), 3u);
}

TEST_F(DispatcherTest, DtrRemovesOnceAndDestroysAfterTheLockIsReleased) {
    std::atomic<int> destroyed{0};
    auto stub = std::make_shared<RecordingStub>(nullptr, &destroyed);
    const std::uint64_t handle = dispatcher->AddStub(stub);
    EXPECT_EQ(handle, HandleOf(stub));
    // Leaves the dispatcher as the last owner. With this reference still held, "__dtr" would
    // remove the entry but the counter would stay at 0.
    stub.reset();

    DataPtr response = Dispatch(Request(handle, "__dtr"));
    EXPECT_FALSE(response->HasSubObj("__exception_obj"));
    EXPECT_FALSE(response->HasSubObj("__api_internal_err"));
    EXPECT_EQ(destroyed.load(), 1);

    // The entry is already gone, so a repeated removal is an unknown handle and not a second
    // destruction.
    DataPtr again = Dispatch(Request(handle, "__dtr"));
    EXPECT_EQ(ExceptionText(again), "Handle refers to a non-existing object");
    EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(DispatcherTest, DestructorOfRemovedStubMayReenterTheDispatcher) {
    // Registers another object from its destructor: would deadlock if the
    // table lock were held while the last reference is dropped.
    struct ReenteringStub : ostrim::IStub {
        InvokeDispatcher* dispatcher;
        std::uint64_t* added;
        void Call(const std::string&, const DataPtr&, const DataPtr&, InvokeDispatcher*) override {}
        // Runs while the dispatcher is still inside the "__dtr" request. It writes through a
        // pointer to a local of the test, so that local is declared before the stub.
        ~ReenteringStub() override {
            *added = dispatcher->AddStub(std::make_shared<RecordingStub>());
        }
    };
    std::uint64_t added = 0;
    auto stub = std::make_shared<ReenteringStub>();
    // Both pointers must be set before the last reference goes, since the destructor uses them
    // without a check.
    stub->dispatcher = dispatcher.get();
    stub->added = &added;
    const std::uint64_t handle = dispatcher->AddStub(stub);
    stub.reset();
    Dispatch(Request(handle, "__dtr"));
    // A handle is an object address, so 0 can only mean that the destructor did not run or did not
    // register anything.
    ASSERT_NE(added, 0u);
    DataPtr response = Dispatch(Request(added, "M"));
    EXPECT_FALSE(response->HasSubObj("__exception_obj"));
}

TEST_F(DispatcherTest, RootHasNoProtectionFromDtr) {
    // Read before the removal so that the later requests use the same number.
    const std::uint64_t rootHandle = dispatcher->GetRootHandle();
    root.reset();
    EXPECT_FALSE(Dispatch(Request(rootHandle, "__dtr"))->HasSubObj("__exception_obj"));
    EXPECT_EQ(rootDestroyed.load(), 1);
    EXPECT_EQ(ExceptionText(Dispatch(Request(rootHandle, "M"))),
              "Handle refers to a non-existing object");
    // The root handle is a remembered value: it stays the same after the root was removed,
    // although requests to it now fail.
    EXPECT_EQ(dispatcher->GetRootHandle(), rootHandle);
}

TEST_F(DispatcherTest, StubFailuresBecomeErrorEntries) {
    struct Case {
        const char* name;
        // Throws a fresh exception on each run. The stub uses it first, and the test then runs it
        // again to learn the expected text and type.
        std::function<void()> thrower;
        const char* entry;
    };
    // CTimeoutException derives from ApiInternalError and so shares its entry, while a plain
    // ApiException counts as an ordinary failure. Which base an exception has decides where it is
    // reported.
    const Case cases[] = {
        {"internal", [] { throw ostrim::ApiInternalError("internal failure"); },
         "__api_internal_err"},
        {"timeout", [] { throw ostrim::io::event::CTimeoutException("Timeout exceeded."); },
         "__api_internal_err"},
        {"runtime", [] { throw std::runtime_error("plain failure"); }, "__exception_obj"},
        {"api", [] { throw ostrim::ApiException("api failure"); }, "__exception_obj"},
    };
    for (const Case& c : cases) {
        auto stub = std::make_shared<RecordingStub>([&](const StubCall& call) {
            // Written before the failure, to show that the dispatcher adds the error entry to what
            // the stub already produced and does not clear the response.
            call.response->SetAttr("partial", "kept");
            c.thrower();
        });
        // The serializer keeps its records across the cases, so each case compares with the count
        // taken just before its own call.
        const std::size_t serialized = serializer->Seen().size();
        DataPtr response = Dispatch(Request(dispatcher->AddStub(stub), "M"));
        EXPECT_EQ(response->GetAttr("partial"), "kept") << c.name;
        ASSERT_EQ(response->GetSubObjs(c.entry).size(), 1u) << c.name;
        if (std::string(c.entry) == "__api_internal_err") {
            // Internal errors bypass the serializer: the count is unchanged and the text is stored
            // directly under "msg".
            EXPECT_EQ(serializer->Seen().size(), serialized) << c.name;
            try {
                c.thrower();
            } catch (const std::exception& e) {
                EXPECT_EQ(response->GetSingleSubObj(c.entry)->GetAttr("msg"), e.what());
            }
        } else {
            ASSERT_EQ(serializer->Seen().size(), serialized + 1) << c.name;
            try {
                c.thrower();
            } catch (const std::exception& e) {
                // typeid on a reference to a polymorphic object gives the dynamic type, so the
                // "api" case expects ApiException here and not std::exception.
                EXPECT_EQ(serializer->Seen().back().type, typeid(e).name()) << c.name;
            }
        }
    }
}

TEST_F(DispatcherTest, SerializerReceivesTheThrownObjectItself) {
    struct CustomError : std::runtime_error {
        CustomError() : std::runtime_error("custom") {}
    };
    // rethrow_exception throws the stored object without copying, so its
    // address tells whether the dispatcher passed it on unsliced.
    std::exception_ptr stored = std::make_exception_ptr(CustomError());
    // Kept for comparison only. The object outlives the handler because the exception_ptr still
    // owns it, so its address cannot be taken over by another exception.
    const std::exception* address = nullptr;
    try {
        std::rethrow_exception(stored);
    } catch (const std::exception& e) {
        address = &e;
    }
    auto stub =
        std::make_shared<RecordingStub>([&](const StubCall&) { std::rethrow_exception(stored); });
    DataPtr response = Dispatch(Request(dispatcher->AddStub(stub), "M"));
    EXPECT_EQ(ExceptionText(response), "custom");
    ASSERT_EQ(serializer->Seen().size(), 1u);
    EXPECT_EQ(serializer->Seen()[0].address, address);
    EXPECT_EQ(serializer->Seen()[0].type, typeid(CustomError).name());
}

TEST_F(DispatcherTest, NonStandardExceptionsPassThroughWithTheLockReleased) {
    auto stub = std::make_shared<RecordingStub>([](const StubCall&) { throw NotAStdException(); });
    const std::uint64_t handle = dispatcher->AddStub(stub);
    DataPtr response = NewTree();
    // An exception outside the std::exception family leaves Dispatch and reaches the caller, with
    // no error entry written.
    EXPECT_THROW(dispatcher->Dispatch(Request(handle, "M"), response), NotAStdException);
    EXPECT_FALSE(response->HasSubObj("__exception_obj"));
    // The lock is free: a call from another thread completes.
    auto other = std::async(std::launch::async,
                            [&] { return Dispatch(Request(dispatcher->GetRootHandle(), "M")); });
    EXPECT_FALSE(other.get()->HasSubObj("__exception_obj"));
}

TEST_F(DispatcherTest, StubMayAddStubsAndReenterTheSameDispatcher) {
    auto child = std::make_shared<RecordingStub>(
        [](const StubCall& call) { call.response->SetAttr("child", "yes"); });
    std::uint64_t childHandle = 0;
    // The outer call registers the child, sends it a request through the same dispatcher and
    // copies the child's answer: "child" = "yes" in the inner tree becomes "inner" = "yes" in the
    // outer one. This works only if no lock is held while a stub runs.
    auto parent = std::make_shared<RecordingStub>([&](const StubCall& call) {
        childHandle = call.dispatcher->AddStub(child);
        DataPtr inner = NewTree();
        call.dispatcher->Dispatch(Request(childHandle, "Inner"), inner);
        call.response->SetAttr("inner", inner->GetAttr("child"));
    });
    DataPtr response = Dispatch(Request(dispatcher->AddStub(parent), "Outer"));
    EXPECT_EQ(response->GetAttr("inner"), "yes");
    EXPECT_EQ(childHandle, HandleOf(child));
    EXPECT_EQ(child->Calls().at(0).method, "Inner");
}

TEST_F(DispatcherTest, DtrDuringALongCallReturnsAtOnceAndDestroysAfterTheCall) {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;
    std::atomic<int> destroyed{0};
    auto stub = std::make_shared<RecordingStub>(
        [&](const StubCall&) {
            // Signals that the call has started, then blocks until the test sets the release flag.
            // The predicate covers wake-ups without a cause and a flag that was set before the
            // wait began.
            std::unique_lock<std::mutex> lock(m);
            entered = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        },
        &destroyed);
    const std::uint64_t handle = dispatcher->AddStub(stub);
    // From here on the table and the running call hold the references; once "__dtr" clears the
    // table entry, the call alone keeps the stub alive.
    stub.reset();

    auto longCall =
        std::async(std::launch::async, [&] { return Dispatch(Request(handle, "Long")); });
    {
        // Without this wait the "__dtr" request could overtake the long call, which would then
        // fail with an unknown handle.
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return entered; });
    }
    DataPtr dtr = Dispatch(Request(handle, "__dtr"));  // must not wait for the call
    EXPECT_FALSE(dtr->HasSubObj("__exception_obj"));
    // The entry is gone but the stub is not: the call still executing in it holds a reference.
    // Destroying it now would pull the object out from under that call.
    EXPECT_EQ(destroyed.load(), 0);
    {
        std::lock_guard<std::mutex> lock(m);
        // Set under the same mutex as the wait, so the change cannot slip in between the stub's
        // check of the flag and its going to sleep.
        release = true;
    }
    cv.notify_all();
    // get() returns after Dispatch has finished on the other thread, which includes dropping its
    // reference; the count below is therefore final.
    EXPECT_FALSE(longCall.get()->HasSubObj("__exception_obj"));
    EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(DispatcherTest, AddingTheSameStubTwiceKeepsOneEntry) {
    std::atomic<int> destroyed{0};
    auto stub = std::make_shared<RecordingStub>(nullptr, &destroyed);
    // The handle is the address, so the same object gives the same key both times.
    EXPECT_EQ(dispatcher->AddStub(stub), dispatcher->AddStub(stub));
    const std::uint64_t handle = HandleOf(stub);
    stub.reset();
    // One removal is enough to destroy the stub, so the second registration left no extra
    // reference behind.
    Dispatch(Request(handle, "__dtr"));
    EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(DispatcherTest, FindStubNamesLiveObjectsOnly) {
    auto stub = std::make_shared<RecordingStub>();
    const std::uint64_t handle = dispatcher->AddStub(stub);
    EXPECT_EQ(dispatcher->FindStub(handle), stub);
    EXPECT_EQ(dispatcher->FindStub(dispatcher->GetRootHandle()), root);
    Dispatch(Request(handle, "__dtr"));
    // A removed handle yields a null pointer and no exception, so a caller has to test the result.
    EXPECT_EQ(dispatcher->FindStub(handle), nullptr);
    EXPECT_EQ(dispatcher->FindStub(0), nullptr);
}

TEST(DispatcherLocking, SerializerRunsWithoutTheTableLock) {
    // A serializer that registers an object: deadlocks if the lock is held.
    struct ReenteringSerializer : ostrim::IApiExceptionSerializer {
        InvokeDispatcher* dispatcher = nullptr;
        void SerializeException(const std::exception& e, const DataPtr& node) override {
            node->SetAttr("what", e.what());
            // The new stub has no other owner than the dispatcher, and its handle is passed out
            // through the error entry so the test can call it.
            node->SetAttr("added",
                          std::to_string(dispatcher->AddStub(std::make_shared<RecordingStub>())));
        }
    };
    auto serializer = std::make_shared<ReenteringSerializer>();
    InvokeDispatcher dispatcher(std::make_shared<RecordingStub>(), serializer);
    // The dispatcher needs the serializer in its constructor, so the pointer back can be set only
    // afterwards, and before the first failing request.
    serializer->dispatcher = &dispatcher;
    DataPtr response = NewTree();
    // No stub is registered under handle 1, so this request fails and brings the serializer into
    // play.
    dispatcher.Dispatch(Request(1, "M"), response);
    const std::string added = response->GetSingleSubObj("__exception_obj")->GetAttr("added");
    DataPtr second = NewTree();
    dispatcher.Dispatch(Request(std::stoull(added), "M"), second);
    EXPECT_FALSE(second->HasSubObj("__exception_obj"));
}

// Handle text without digits parses to 0; an empty stub there would be
// called through null.
TEST(DispatcherRegistration, AnEmptyStubIsRefusedAndHandleZeroStaysUnknown) {
    auto serializer = std::make_shared<RecordingSerializer>();
    // Refused at construction, so a dispatcher cannot exist with an empty root.
    EXPECT_THROW(InvokeDispatcher(nullptr, serializer), std::invalid_argument);
    InvokeDispatcher dispatcher(std::make_shared<RecordingStub>(), serializer);
    EXPECT_THROW(dispatcher.AddStub(nullptr), std::invalid_argument);
    for (const char* handle : {"abc", "  ", "0"}) {
        SCOPED_TRACE(handle);
        DataPtr request = NewTree();
        request->SetAttr("__handle", handle);
        request->SetAttr("__method", "any");
        DataPtr response = NewTree();
        dispatcher.Dispatch(request, response);
        EXPECT_EQ(response->GetSingleSubObj("__exception_obj")->GetAttr("what"),
                  "Handle refers to a non-existing object");
    }
}

TEST(DispatcherLifetime, DestructorReleasesEveryStub) {
    // Declared outside the inner block because the stubs write to it while the dispatcher is being
    // destroyed.
    std::atomic<int> destroyed{0};
    {
        InvokeDispatcher dispatcher(std::make_shared<RecordingStub>(nullptr, &destroyed),
                                    std::make_shared<RecordingSerializer>());
        dispatcher.AddStub(std::make_shared<RecordingStub>(nullptr, &destroyed));
        dispatcher.AddStub(std::make_shared<RecordingStub>(nullptr, &destroyed));
        EXPECT_EQ(destroyed.load(), 0);
    }
    // The root and the two added stubs, none of which had another owner.
    EXPECT_EQ(destroyed.load(), 3);
}

namespace {

// The reference for ParseHandle: reads a number the way a stream does, skipping leading white
// space and stopping at the first character that does not fit. Out-of-range input gives the
// largest value.
std::uint64_t StreamParse(const std::string& text) {
    // The start value matters: for empty or all-blank text the stream gives up before it extracts
    // anything and leaves the variable as it was.
    unsigned long value = 0;
    std::istringstream in(text);
    in >> value;
    return value;
}

}  // namespace

TEST(ParseHandle, MatchesFormattedStreamExtraction) {
    // Covers signs, leading zeros and the limits of 64 bits. "-7" wraps around to
    // 18446744073709551609 and "-18446744073709551615" to 1, while 18446744073709551616 is one too
    // large and is clamped to the maximum. Input is decimal only, so "0x1f" gives 0 and "1e5"
    // gives 1. Literals are split after a \x escape because the escape would otherwise swallow the
    // digit that follows.
    const std::string table[] = {
        "",
        "0",
        "42",
        "  42",
        "\t\n\v\f\r42",
        "42abc",
        "abc",
        "abc42",
        "4 2",
        " ",
        "+7",
        "-7",
        "-",
        "+",
        "--1",
        "+-1",
        "- 1",
        "007",
        "0x1f",
        "1e5",
        "3.9",
        "18446744073709551615",
        "18446744073709551616",
        "99999999999999999999999",
        "-18446744073709551615",
        "-18446744073709551616",
        "0000018446744073709551615",
        "0000018446744073709551616",
        "1844674407370955161",
        "184467440737095516150",
        "140737488355328",
        "\x01"
        "5",
        "\xa0"
        "5",
        "5\0"
        "6",
    };
    for (const std::string& text : table)
        EXPECT_EQ(InvokeDispatcher::ParseHandle(text), StreamParse(text)) << "[" << text << "]";

    // And a few thousand random strings over the characters that matter.
    std::mt19937 rng(12345);
    // Mostly digits, mixed with blanks, signs and letters, so that many strings begin with a
    // number and break off in the middle. The fixed seed yields the same strings on each run.
    const std::string alphabet = "0123456789 \t+-xa9";
    for (int i = 0; i < 5000; ++i) {
        std::string text;
        // Lengths run from 0 to 23. The largest 64-bit value has 20 digits, so the longest strings
        // can overflow.
        const int length = static_cast<int>(rng() % 24);
        for (int j = 0; j < length; ++j) text += alphabet[rng() % alphabet.size()];
        // Stops at the first mismatch and prints the string, instead of repeating one error for
        // thousands of inputs.
        ASSERT_EQ(InvokeDispatcher::ParseHandle(text), StreamParse(text)) << "[" << text << "]";
    }
}
