// The service loop in this process, over real pipes: the test plays the
// client byte by byte.
#include <gtest/gtest.h>

#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

#include "RecordingSerializer.h"
#include "RecordingStub.h"
#include "ostrim/ApiService.h"
#include "ostrim/Pipe.h"
#include "ostrim/StdioIoDev.h"
#include "ostrim/XmlData.h"

namespace {

using ostrim::CStdioIoDev;
using ostrim::CXmlData;

class ApiServiceTest : public ::testing::Test {
protected:
    ApiServiceTest()
        : stub_(std::make_shared<ostrim_test::RecordingStub>([](const ostrim_test::StubCall& call) {
              if (call.method == "fail") throw std::runtime_error("stub failed");
              call.response->SetAttr("id", call.request->GetAttr("id"));
              if (call.method == "deep") {
                  ostrim::DataPtr node = call.response;
                  for (std::size_t i = 0; i < CXmlData::kMaxDepth; ++i) node = node->AddSubObj("n");
              }
          })),
          service_(stub_, std::make_shared<ostrim_test::RecordingSerializer>()),
          toServer_(CPipe::Create(logger_)),
          fromServer_(CPipe::Create(logger_)),
          client_(fromServer_.GetReadFd(), toServer_.GetWriteFd()) {}

    ~ApiServiceTest() override {
        if (listener_.joinable()) {
            toServer_.CloseWriteEnd();
            listener_.join();
        }
    }

    void StartListening() {
        listener_ = std::thread([this] {
            try {
                service_.Listen(
                    std::make_shared<CStdioIoDev>(toServer_.GetReadFd(), fromServer_.GetWriteFd()));
            } catch (const std::exception& e) {
                failure_ = e.what();
            }
            // The client sees the end of the answers once Listen is over.
            fromServer_.CloseWriteEnd();
        });
    }

    // What Listen ended with: "" when it returned.
    std::string Finish() {
        listener_.join();
        return failure_;
    }

    std::uint64_t ReadHandshake() {
        std::uint64_t handle = 0;
        EXPECT_EQ(client_.Read(reinterpret_cast<unsigned char*>(&handle), 8), 8u);
        return handle;
    }

    std::string RequestText(const std::string& method, const std::string& id) {
        auto request = CXmlData::CreateNew();
        request->SetAttr("__handle", std::to_string(service_.GetRootHandle()));
        request->SetAttr("__method", method);
        request->SetAttr("id", id);
        return request->Serialize();
    }

    // Everything the service writes from now until its end.
    std::string Rest() {
        bool eof = false;
        return client_.ReadRawText(0, eof);
    }

    ostrim::LoggerPtr logger_ = std::make_shared<ostrim::CApiEmptyLogger>();
    std::shared_ptr<ostrim_test::RecordingStub> stub_;
    CApiService service_;
    CPipe toServer_;
    CPipe fromServer_;
    CStdioIoDev client_;
    std::thread listener_;
    std::string failure_;
};

// Read before anything is written: the handshake cannot wait for a request.
TEST_F(ApiServiceTest, AnnouncesTheRootHandleFirstAndStopsOnAnEmptyString) {
    StartListening();
    EXPECT_EQ(ReadHandshake(), service_.GetRootHandle());
    client_.WriteString("");
    EXPECT_EQ(Finish(), "");
    EXPECT_EQ(Rest(), "");
    EXPECT_TRUE(stub_->Calls().empty());
}

TEST_F(ApiServiceTest, AnswersBackToBackRequestsInOrderAndGoesOnAfterAStubFailure) {
    StartListening();
    ReadHandshake();
    client_.WriteString(RequestText("echo", "1"));
    client_.WriteString(RequestText("fail", "2"));
    client_.WriteString(RequestText("echo", "3"));
    auto first = CXmlData::Unserialize(client_.ReadString());
    auto second = CXmlData::Unserialize(client_.ReadString());
    auto third = CXmlData::Unserialize(client_.ReadString());
    EXPECT_EQ(first->GetAttr("id"), "1");
    ASSERT_TRUE(second->HasSubObj("__exception_obj"));
    EXPECT_EQ(second->GetSingleSubObj("__exception_obj")->GetAttr("what"), "stub failed");
    EXPECT_EQ(third->GetAttr("id"), "3");
    client_.WriteString("");
    EXPECT_EQ(Finish(), "");
}

// Listen keeps its buffers from one message to the next: a short message
// after a long one must not carry any of the long one's bytes.
TEST_F(ApiServiceTest, MessagesOfChangingSizeComeBackExactly) {
    StartListening();
    ReadHandshake();
    for (std::size_t size : {200000u, 10u, 0u, 70000u, 3u}) {
        SCOPED_TRACE(size);
        const std::string id(size, static_cast<char>('a' + size % 26));
        client_.WriteString(RequestText("echo", id));
        auto expected = CXmlData::CreateNew();
        expected->SetAttr("id", id);
        EXPECT_TRUE(client_.ReadString() == expected->Serialize());
    }
    client_.WriteString("");
    EXPECT_EQ(Finish(), "");
}

// A frame that came whole leaves the stream in step: a request that cannot
// be read, or whose response cannot be printed, is answered with only an
// internal error carrying the reason, and the loop goes on.
TEST_F(ApiServiceTest, WhatCannotBeReadOrPrintedIsAnsweredWithAnInternalError) {
    std::string manyAttributes = "<XmlData";
    for (std::size_t i = 0; i <= CXmlData::MaxAttributesPerElement(); ++i)
        manyAttributes += " a" + std::to_string(i) + "=\"\"";
    manyAttributes += "/>";
    const struct {
        std::string request;
        std::string message;
    } cases[] = {
        {"just some text", "Invalid XML document"},
        {"<XmlData><a></XmlData>", "Invalid XML document"},
        {manyAttributes, "Invalid XML document"},
        {RequestText("deep", "1"),
         "Cannot serialize XML document: elements nested deeper than 99 levels, the most a "
         "reader accepts"},
    };
    StartListening();
    ReadHandshake();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 40));
        client_.WriteString(c.request);
        auto answer = CXmlData::Unserialize(client_.ReadString());
        auto errors = answer->GetSubObjs("__api_internal_err");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0]->GetAttr("msg"), c.message);
        EXPECT_FALSE(answer->HasAttr("id")) << "only the error entry";
        client_.WriteString(RequestText("echo", "next"));
        EXPECT_EQ(CXmlData::Unserialize(client_.ReadString())->GetAttr("id"), "next");
    }
    client_.WriteString("");
    EXPECT_EQ(Finish(), "");
}

// A length over the limit means the stream is out of step (or the client
// breaks the limit): refused as soon as the length is read, ending Listen
// without an answer. A frame of exactly the limit is read.
TEST_F(ApiServiceTest, AFrameOverTheLimitEndsListenAtItsLength) {
    EXPECT_EQ(service_.GetMaxMessageBytes(), ostrim::kDefaultMaxMessageBytes);
    const std::string request = RequestText("echo", "1");
    service_.SetMaxMessageBytes(request.size());
    StartListening();
    ReadHandshake();
    client_.WriteString(request);
    EXPECT_EQ(CXmlData::Unserialize(client_.ReadString())->GetAttr("id"), "1");
    // Only the length goes out: Listen must not wait for the body.
    const auto length = static_cast<std::uint32_t>(request.size() + 1);
    client_.Write(reinterpret_cast<const unsigned char*>(&length), sizeof length);
    EXPECT_EQ(Finish(), "Frame length " + std::to_string(request.size() + 1) +
                            " exceeds the limit of " + std::to_string(request.size()) + " bytes");
    EXPECT_EQ(Rest(), "");
}

TEST_F(ApiServiceTest, EndOfInputEndsListenWithTheFramingError) {
    StartListening();
    ReadHandshake();
    client_.WriteString(RequestText("echo", "1"));
    EXPECT_EQ(CXmlData::Unserialize(client_.ReadString())->GetAttr("id"), "1");
    toServer_.CloseWriteEnd();
    EXPECT_EQ(Finish(), "Failed to read string length");
}

// Each Listen starts with its own handshake.
TEST_F(ApiServiceTest, ListenCanRunAgain) {
    for (int round = 0; round < 2; ++round) {
        StartListening();
        EXPECT_EQ(ReadHandshake(), service_.GetRootHandle());
        client_.WriteString(RequestText("echo", std::to_string(round)));
        EXPECT_EQ(CXmlData::Unserialize(client_.ReadString())->GetAttr("id"),
                  std::to_string(round));
        client_.WriteString("");
        listener_.join();
        fromServer_ = CPipe::Create(logger_);
        client_ = CStdioIoDev(fromServer_.GetReadFd(), toServer_.GetWriteFd());
    }
}

}  // namespace
