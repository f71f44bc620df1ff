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

TEST_F(ApiServiceTest, PlainTextEndsListenWithoutAnAnswer) {
    StartListening();
    ReadHandshake();
    client_.WriteString("just some text");
    EXPECT_EQ(Finish(), "Invalid XML document");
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
