// The invoker over a scripted stream, where a test decides how each exchange
// ends.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestGenerator.h"
#include "ostrim/ApiStream.h"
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
}

}  // namespace
