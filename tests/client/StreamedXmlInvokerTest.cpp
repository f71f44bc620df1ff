// The invoker over a scripted stream, where a test decides how each exchange
// ends.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "MessageOf.h"
#include "TestGenerator.h"
#include "ostrim/ApiStream.h"
#include "ostrim/CancelException.h"
#include "ostrim/ExchangeStream.h"
#include "ostrim/SimpleMapData.h"
#include "ostrim/StreamedXmlInvokerImpl.h"
#include "ostrim/TimeoutException.h"
#include "ostrim/XmlData.h"

namespace {

using ostrim::StreamedXmlInvokerImpl;

class ScriptedStream : public ostrim::IApiStream {
public:
    using Step = std::function<std::string()>;

    void Write(const std::string& text) override {
        if (failWrite_) throw std::runtime_error("Failed to write string");
        written.push_back(text);
    }
    std::string Read() override {
        if (steps.empty()) throw std::logic_error("unscripted read");
        Step step = steps.front();
        steps.pop_front();
        return step();
    }

    std::vector<std::string> written;
    std::deque<Step> steps;
    bool failWrite_ = false;
};

ScriptedStream::Step Answer(const std::string& text) {
    return [text] { return text; };
}

class StreamedXmlInvokerTest : public ::testing::Test {
protected:
    ostrim::DataPtr Request(const std::string& id) {
        ostrim::DataPtr request = invoker_.CreateContainer();
        request->SetAttr("__handle", "1");
        request->SetAttr("__method", "echo");
        request->SetAttr("id", id);
        return request;
    }

    std::shared_ptr<ScriptedStream> stream_ = std::make_shared<ScriptedStream>();
    ostrim::GeneratorPtr generator_ = std::make_shared<ostrim_test::TestGenerator>();
    StreamedXmlInvokerImpl invoker_{stream_, generator_};
};

TEST_F(StreamedXmlInvokerTest, SendsTheWholeDocumentAndReturnsTheAnswerUnchanged) {
    auto answer = ostrim::CXmlData::CreateNew();
    answer->SetAttr("id", "7");
    answer->AddSubObj("__exception_obj")->SetAttr("what", "left for the caller");
    stream_->steps.push_back(Answer(answer->Serialize()));

    ostrim::DataPtr request = Request("7");
    ostrim::DataPtr response = invoker_.Invoke(request);

    ASSERT_EQ(stream_->written.size(), 1u);
    EXPECT_EQ(stream_->written[0],
              std::dynamic_pointer_cast<ostrim::CXmlData>(request)->Serialize());
    ASSERT_NE(std::dynamic_pointer_cast<ostrim::CXmlData>(response), nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<ostrim::CXmlData>(response)->Serialize(),
              answer->Serialize());
    EXPECT_EQ(invoker_.GetExceptionGenerator(), generator_);
    EXPECT_FALSE(invoker_.IsBroken());
}

TEST_F(StreamedXmlInvokerTest, RejectsRequestsThatAreNotXmlWithoutSending) {
    const ostrim::DataPtr requests[] = {nullptr, std::make_shared<ostrim::SimpleMapData>()};
    for (const auto& request : requests) {
        try {
            invoker_.Invoke(request);
            FAIL() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid invocation request data type");
        }
    }
    EXPECT_TRUE(stream_->written.empty());
    EXPECT_FALSE(invoker_.IsBroken());
}

// A whole frame was read: the stream is still aligned, so the next call
// goes through.
TEST_F(StreamedXmlInvokerTest, AnAnswerThatDoesNotParseLeavesTheConnectionUsable) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "Cannot get deserialize XML document from empty string."},
        {"plain text", "Invalid XML document"},
    };
    for (const auto& [text, message] : cases) {
        stream_->steps.push_back(Answer(text));
        try {
            invoker_.Invoke(Request("1"));
            FAIL() << "parsed " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
    stream_->steps.push_back(Answer("<XmlData id=\"2\"/>"));
    EXPECT_EQ(invoker_.Invoke(Request("2"))->GetAttr("id"), "2");
    EXPECT_FALSE(invoker_.IsBroken());
}

struct FailedExchange {
    const char* name;
    bool failWrite;
    ScriptedStream::Step read;
    std::string message;
};

// Whatever cut the exchange short, a late or partial answer may follow on
// the stream: no later call may read it as its own.
TEST_F(StreamedXmlInvokerTest, AFailedExchangeBreaksTheConnectionForGood) {
    const FailedExchange cases[] = {
        {"timeout", false,
         []() -> std::string { throw ostrim::io::event::CTimeoutException("Timeout exceeded."); },
         "Timeout exceeded."},
        {"short frame", false,
         []() -> std::string { throw std::runtime_error("Failed to read string"); },
         "Failed to read string"},
        {"write", true, nullptr, "Failed to write string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = std::make_shared<ScriptedStream>();
        StreamedXmlInvokerImpl invoker(stream, generator_);
        stream->failWrite_ = c.failWrite;
        if (c.read) stream->steps.push_back(c.read);
        auto request = invoker.CreateContainer();
        request->SetAttr("__handle", "1");
        try {
            invoker.Invoke(request);
            FAIL() << "exchange succeeded";
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        EXPECT_TRUE(invoker.IsBroken());

        const auto writes = stream->written.size();
        stream->failWrite_ = false;
        stream->steps.push_back(Answer("<XmlData late=\"yes\"/>"));
        try {
            invoker.Invoke(request);
            FAIL() << "a broken connection carried a call";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("broken"), std::string::npos) << e.what();
        }
        EXPECT_EQ(stream->written.size(), writes);
        EXPECT_EQ(stream->steps.size(), 1u);
    }
}

TEST(StreamedXmlInvoker, DestroyingItWritesNothing) {
    auto stream = std::make_shared<ScriptedStream>();
    { StreamedXmlInvokerImpl invoker(stream, nullptr); }
    EXPECT_TRUE(stream->written.empty());
}

TEST(StreamedXmlInvoker, WithoutAStreamInvokeFailsInsteadOfCrashing) {
    StreamedXmlInvokerImpl invoker(nullptr, nullptr);
    EXPECT_THROW(invoker.Invoke(invoker.CreateContainer()), std::runtime_error);
    EXPECT_FALSE(invoker.IsBroken());
}

// --- over an exchange stream ---------------------------------------------

using ostrim::io::event::CCancelException;
using ostrim::io::event::CTimeoutException;
using ostrim_test::MessageOf;
using namespace std::chrono_literals;

// An exchange stream whose exchanges the test ends: each one waits until the
// test hands it an outcome, or until Cancel.
class HeldExchangeStream : public ostrim::IExchangeStream {
public:
    struct Outcome {
        ScriptedStream::Step step;
        bool breaks = false;
    };

    void Write(const std::string&) override { throw std::logic_error("plain write"); }
    std::string Read() override { throw std::logic_error("plain read"); }
    std::string Exchange(std::string request, std::optional<Clock::time_point>) override {
        std::unique_lock<std::mutex> guard(lock_);
        requests_.push_back(std::move(request));
        changed_.notify_all();
        changed_.wait(guard, [&] { return cancelled_ || !outcomes_.empty(); });
        if (cancelled_) throw CCancelException("Call cancelled.");
        Outcome outcome = outcomes_.front();
        outcomes_.pop_front();
        broken_ = broken_ || outcome.breaks;
        guard.unlock();
        return outcome.step();
    }
    void Cancel() override {
        std::lock_guard<std::mutex> guard(lock_);
        ++cancels_;
        cancelled_ = !ignoreCancel_;
        changed_.notify_all();
    }
    void ClearCancel() override {
        std::lock_guard<std::mutex> guard(lock_);
        cancelled_ = false;
    }
    bool IsBroken() const override { return broken_; }
    bool IsAnswerOwed() const override { return false; }

    void Push(Outcome outcome) {
        std::lock_guard<std::mutex> guard(lock_);
        outcomes_.push_back(std::move(outcome));
        changed_.notify_all();
    }
    void WaitForRequests(std::size_t count) {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [&] { return requests_.size() >= count; });
    }
    std::size_t Requests() {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_.size();
    }
    int Cancels() {
        std::lock_guard<std::mutex> guard(lock_);
        return cancels_;
    }
    // Like a peer that answers before a cancel can land.
    void IgnoreCancel() {
        std::lock_guard<std::mutex> guard(lock_);
        ignoreCancel_ = true;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> requests_;
    std::deque<Outcome> outcomes_;
    bool cancelled_ = false;
    bool ignoreCancel_ = false;
    int cancels_ = 0;
    bool broken_ = false;
};

class ExchangeInvokerTest : public ::testing::Test {
protected:
    ostrim::DataPtr Request(const std::string& id) {
        ostrim::DataPtr request = invoker_.CreateContainer();
        request->SetAttr("__handle", "1");
        request->SetAttr("id", id);
        return request;
    }
    // Starts a call on its own thread and returns once it holds the
    // connection, blocked in the stream.
    std::future<ostrim::DataPtr> CallHoldingTheConnection(const std::string& id) {
        const std::size_t before = stream_->Requests();
        auto call =
            std::async(std::launch::async, [this, id] { return invoker_.Invoke(Request(id)); });
        stream_->WaitForRequests(before + 1);
        return call;
    }

    std::shared_ptr<HeldExchangeStream> stream_ = std::make_shared<HeldExchangeStream>();
    StreamedXmlInvokerImpl invoker_{stream_, nullptr};
};

// A call ended by a limit leaves the connection to the stream's judgement:
// usable unless the stream says it is out of step for good.
TEST_F(ExchangeInvokerTest, AFailedExchangeBreaksTheConnectionOnlyWhenTheStreamBroke) {
    for (const bool breaks : {false, true}) {
        SCOPED_TRACE(breaks);
        auto stream = std::make_shared<HeldExchangeStream>();
        StreamedXmlInvokerImpl invoker(stream, nullptr);
        stream->Push(
            {[]() -> std::string { throw CTimeoutException("Timeout exceeded."); }, breaks});
        EXPECT_THROW(invoker.Invoke(Request("1")), CTimeoutException);
        EXPECT_EQ(invoker.IsBroken(), breaks);
        stream->Push({Answer("<XmlData id=\"2\"/>")});
        if (breaks) {
            EXPECT_THROW(invoker.Invoke(Request("2")), std::runtime_error);
            EXPECT_EQ(stream->Requests(), 1u);
        } else {
            EXPECT_EQ(invoker.Invoke(Request("2"))->GetAttr("id"), "2");
        }
    }
}

// Waiting for the connection counts against the deadline: the call ends
// without reaching the stream while another call holds it.
TEST_F(ExchangeInvokerTest, ADeadlinePassingWhileWaitingForTheConnectionSendsNothing) {
    auto holder = CallHoldingTheConnection("1");
    EXPECT_EQ(MessageOf<CTimeoutException>([&] { invoker_.Invoke(Request("2"), 100ms); }),
              "Timeout exceeded.");
    EXPECT_EQ(stream_->Requests(), 1u);
    stream_->Push({Answer("<XmlData id=\"1\"/>")});
    EXPECT_EQ(holder.get()->GetAttr("id"), "1");
    EXPECT_THROW(invoker_.Invoke(Request("3"), -1ms), std::invalid_argument);
    EXPECT_EQ(stream_->Requests(), 1u);
}

// Cancel reaches the call holding the connection through the stream.
TEST_F(ExchangeInvokerTest, CancelEndsTheExchangeInFlightAndNoLaterCall) {
    invoker_.Cancel();  // no call in flight: nothing happens
    EXPECT_EQ(stream_->Cancels(), 0);
    auto holder = CallHoldingTheConnection("1");
    invoker_.Cancel();
    EXPECT_EQ(MessageOf<CCancelException>([&] { holder.get(); }), "Call cancelled.");
    stream_->Push({Answer("<XmlData id=\"2\"/>")});
    EXPECT_EQ(invoker_.Invoke(Request("2"))->GetAttr("id"), "2");
    EXPECT_FALSE(invoker_.IsBroken());
}

// A call waiting for the connection when Cancel comes ends at once without
// reaching the stream; the call holding the connection keeps an answer
// that was complete before the cancel could land.
TEST_F(ExchangeInvokerTest, CancelEndsACallWaitingForTheConnectionWithoutSending) {
    stream_->IgnoreCancel();
    auto holder = CallHoldingTheConnection("1");
    auto waiter = std::async(std::launch::async, [this] { return invoker_.Invoke(Request("2")); });
    // The waiter may not have entered Invoke when a Cancel comes; it then
    // waits on, since the holder keeps the connection, for the next round.
    do invoker_.Cancel();
    while (waiter.wait_for(10ms) != std::future_status::ready);
    EXPECT_EQ(MessageOf<CCancelException>([&] { waiter.get(); }), "Call cancelled.");
    EXPECT_EQ(stream_->Requests(), 1u) << "the waiting call reached the stream";
    stream_->Push({Answer("<XmlData id=\"1\"/>")});
    EXPECT_EQ(holder.get()->GetAttr("id"), "1");
}

// A call that enters after Cancel has returned is not reached by it: it
// waits on for the connection, past the wake-up that Cancel left, and gets
// its own answer.
TEST_F(ExchangeInvokerTest, ACallEnteringAfterCancelWaitsOnAndGetsThrough) {
    stream_->IgnoreCancel();
    auto holder = CallHoldingTheConnection("1");
    invoker_.Cancel();
    auto waiter = std::async(std::launch::async, [this] { return invoker_.Invoke(Request("2")); });
    stream_->Push({Answer("<XmlData id=\"1\"/>")});
    EXPECT_EQ(holder.get()->GetAttr("id"), "1");
    stream_->Push({Answer("<XmlData id=\"2\"/>")});
    EXPECT_EQ(waiter.get()->GetAttr("id"), "2");
    EXPECT_EQ(stream_->Requests(), 2u);
}

}  // namespace
