// Faults injected under the framing, the service loop and the streamed
// invoker: short counts, an end after N bytes, an exception at each call.
// Every failure must be the right exception and leave the loop or the
// invoker in a defined state.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "FaultyIoDev.h"
#include "MessageOf.h"
#include "RecordingSerializer.h"
#include "RecordingStub.h"
#include "TestGenerator.h"
#include "ostrim/ApiService.h"
#include "ostrim/ApiStream.h"
#include "ostrim/StreamedXmlInvokerImpl.h"
#include "ostrim/XmlData.h"

namespace {

using ostrim_test::FaultyIoDev;
using ostrim_test::Frames;
using ostrim_test::MessageOf;
using Faults = FaultyIoDev::Faults;

constexpr const char* kInjected = "Injected device fault";
constexpr const char* kNone = "<no exception>";

Faults Caps(std::vector<std::uint64_t> caps) {
    Faults f;
    f.caps = std::move(caps);
    return f;
}
Faults ReadEnd(std::uint64_t n) {
    Faults f;
    f.readEnd = n;
    return f;
}
Faults WriteEnd(std::uint64_t n) {
    Faults f;
    f.writeEnd = n;
    return f;
}
Faults ThrowAt(std::uint64_t call) {
    Faults f;
    f.throwAtCall = call;
    return f;
}

struct FramingCase {
    const char* name;
    Faults faults;
    std::string expected;  // the exception's text, or kNone
};

TEST(DeviceFaults, WriteStringFailsWithTheFramingMessages) {
    const std::string body = "0123456789";
    const FramingCase cases[] = {
        {"healthy", {}, kNone},
        {"caps that fit each part", Caps({4, 0}), kNone},
        {"short header", Caps({3}), "Failed to write string length"},
        {"short body", Caps({0, 5}), "Failed to write string"},
        {"ends inside the header", WriteEnd(2), "Failed to write string length"},
        {"ends inside the body", WriteEnd(7), "Failed to write string"},
        {"throws at the header", ThrowAt(0), kInjected},
        {"throws at the body", ThrowAt(1), kInjected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FaultyIoDev device("", c.faults);
        EXPECT_EQ(MessageOf([&] { device.WriteString(body); }), c.expected);
        if (c.expected == kNone) {
            EXPECT_EQ(device.Written(), Frames({body}));
        }
    }
}

TEST(DeviceFaults, ReadStringFailsWithTheFramingMessages) {
    const std::string body = "0123456789";
    const FramingCase cases[] = {
        {"healthy", {}, kNone},
        {"short header", Caps({3}), "Failed to read string length"},
        {"short body", Caps({0, 5}), "Failed to read string"},
        {"nothing at all", ReadEnd(0), "Failed to read string length"},
        {"ends inside the header", ReadEnd(2), "Failed to read string length"},
        {"ends inside the body", ReadEnd(7), "Failed to read string"},
        {"throws at the header", ThrowAt(0), kInjected},
        {"throws at the body", ThrowAt(1), kInjected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FaultyIoDev device(Frames({body}), c.faults);
        std::string read;
        EXPECT_EQ(MessageOf([&] { read = device.ReadString(); }), c.expected);
        if (c.expected == kNone) {
            EXPECT_EQ(read, body);
        }
    }
}

// Raw text repeats short reads: it only stops at the end or at its bound.
TEST(DeviceFaults, ReadRawTextCollectsShortReadsUpToTheEnd) {
    const std::string input(5000, 'x');
    for (std::uint64_t cap : {1u, 7u, 1023u, 1025u}) {
        FaultyIoDev device(input, Caps({cap}));
        bool eof = false;
        EXPECT_EQ(device.ReadRawText(0, eof), input) << cap;
        EXPECT_TRUE(eof);
    }
    FaultyIoDev cut(input, ReadEnd(1500));
    bool eof = false;
    EXPECT_EQ(cut.ReadRawText(0, eof), input.substr(0, 1500));
    FaultyIoDev throwing(input, ThrowAt(2));
    EXPECT_EQ(MessageOf([&] { throwing.ReadRawText(0, eof); }), kInjected);
}

// --- the service loop ------------------------------------------------------

class ServiceFaults : public ::testing::Test {
protected:
    ServiceFaults() {
        for (const char* id : {"1", "2"}) {
            auto request = ostrim::CXmlData::CreateNew();
            request->SetAttr("__handle", std::to_string(service_.GetRootHandle()));
            request->SetAttr("__method", "echo");
            request->SetAttr("id", id);
            requests_.push_back(request->Serialize());
        }
        std::vector<std::string> session = requests_;
        session.push_back("");  // the stop message
        input_ = Frames(session);
        FaultyIoDev healthy(input_);
        Listen(healthy);
        healthyOutput_ = healthy.Written();
        healthyCalls_ = healthy.Calls();
    }

    // What Listen ended with: kNone when it returned.
    std::string Listen(FaultyIoDev& device) {
        std::shared_ptr<FaultyIoDev> shared(&device, [](FaultyIoDev*) {});
        return MessageOf([&] { service_.Listen(shared); });
    }

    // After any failure the service answers a healthy session in full.
    void ExpectServiceStillWhole() {
        FaultyIoDev again(input_);
        EXPECT_EQ(Listen(again), kNone);
        EXPECT_EQ(again.Written(), healthyOutput_);
    }

    bool IsPrefixOfHealthy(const std::string& written) const {
        return healthyOutput_.compare(0, written.size(), written) == 0;
    }

    std::shared_ptr<ostrim_test::RecordingStub> stub_ =
        std::make_shared<ostrim_test::RecordingStub>(ostrim_test::EchoAttrs({"id"}));
    CApiService service_{stub_, std::make_shared<ostrim_test::RecordingSerializer>()};
    std::vector<std::string> requests_;
    std::string input_;
    std::string healthyOutput_;
    std::uint64_t healthyCalls_ = 0;
};

// A device that takes fewer than the 8 bytes of the root handle: the
// client could never read the handle whole, so Listen stops before reading.
TEST_F(ServiceFaults, AShortWriteOfTheRootHandleThrowsBeforeAnythingIsRead) {
    for (std::uint64_t accepted : {1u, 4u, 7u}) {
        for (const Faults& faults : {Caps({accepted}), WriteEnd(accepted)}) {
            FaultyIoDev device(input_, faults);
            EXPECT_EQ(Listen(device), "Failed to write root handle") << accepted;
            EXPECT_EQ(device.BytesRead(), 0u);
        }
    }
    FaultyIoDev none(input_, WriteEnd(0));
    EXPECT_EQ(Listen(none), "Failed to write root handle");
    ExpectServiceStillWhole();
}

TEST_F(ServiceFaults, AnExceptionAtEachDeviceCallPassesThroughUnchanged) {
    ASSERT_GT(healthyCalls_, 4u);
    for (std::uint64_t call = 0; call < healthyCalls_; ++call) {
        SCOPED_TRACE(call);
        FaultyIoDev device(input_, ThrowAt(call));
        EXPECT_EQ(Listen(device), kInjected);
        EXPECT_TRUE(IsPrefixOfHealthy(device.Written()));
    }
    ExpectServiceStillWhole();
}

// The input ends at every byte: Listen ends with the framing message of the
// part it was in, after answering exactly the requests that arrived whole.
TEST_F(ServiceFaults, InputEndingAtEachByteEndsListenWithTheFramingError) {
    std::vector<std::uint64_t> frameStarts;
    std::uint64_t at = 0;
    for (const std::string& request : requests_) {
        frameStarts.push_back(at);
        at += 4 + request.size();
    }
    frameStarts.push_back(at);  // the stop message
    FaultyIoDev oneAnswer(Frames({requests_[0], ""}));
    Listen(oneAnswer);
    for (std::uint64_t end = 0; end < frameStarts.back() + 4; ++end) {
        SCOPED_TRACE(end);
        FaultyIoDev device(input_, ReadEnd(end));
        std::size_t whole = 0;
        bool inHeader = false;
        for (std::size_t i = 0; i < frameStarts.size(); ++i) {
            if (end < frameStarts[i]) break;
            inHeader = end < frameStarts[i] + 4;
            whole = i;
        }
        EXPECT_EQ(Listen(device),
                  inHeader ? "Failed to read string length" : "Failed to read string");
        const std::string& expected = whole == 0   ? healthyOutput_.substr(0, 8)
                                      : whole == 1 ? oneAnswer.Written()
                                                   : healthyOutput_;
        EXPECT_EQ(device.Written(), expected);
    }
    ExpectServiceStillWhole();
}

// Writes that stop at every byte after the handshake: the answer's frame
// part decides the message, and nothing more is read.
TEST_F(ServiceFaults, OutputEndingAtEachByteEndsListenWithTheFramingError) {
    const std::uint64_t firstAnswer = 8;
    std::uint32_t firstLength = 0;
    healthyOutput_.copy(reinterpret_cast<char*>(&firstLength), 4, firstAnswer);
    const std::uint64_t secondAnswer = firstAnswer + 4 + firstLength;
    for (std::uint64_t end = 8; end < healthyOutput_.size(); ++end) {
        SCOPED_TRACE(end);
        FaultyIoDev device(input_, WriteEnd(end));
        const bool inHeader =
            end < firstAnswer + 4 || (end >= secondAnswer && end < secondAnswer + 4);
        EXPECT_EQ(Listen(device),
                  inHeader ? "Failed to write string length" : "Failed to write string");
        EXPECT_EQ(device.Written(), healthyOutput_.substr(0, end));
        const std::uint64_t requestsRead = end < secondAnswer ? 1 : 2;
        EXPECT_EQ(device.BytesRead(), 4 * requestsRead + requests_[0].size() +
                                          (requestsRead == 2 ? requests_[1].size() : 0));
    }
    ExpectServiceStillWhole();
}

// --- the streamed invoker --------------------------------------------------

// Whole framed messages over a device, as a timed stream does over pipes.
class DeviceStream : public ostrim::IApiStream {
public:
    explicit DeviceStream(FaultyIoDev& device) : device_(device) {}
    void Write(const std::string& text) override { device_.WriteString(text); }
    std::string Read() override { return device_.ReadString(); }

private:
    FaultyIoDev& device_;
};

class InvokerFaults : public ::testing::Test {
protected:
    InvokerFaults() {
        for (const char* id : {"1", "2"}) {
            auto answer = ostrim::CXmlData::CreateNew();
            answer->SetAttr("id", id);
            answers_.push_back(answer->Serialize());
        }
    }

    ostrim::DataPtr Request(ostrim::IInvoker& invoker, const std::string& id) {
        ostrim::DataPtr request = invoker.CreateContainer();
        request->SetAttr("__handle", "1");
        request->SetAttr("__method", "echo");
        request->SetAttr("id", id);
        return request;
    }

    // Two calls over `device`. Returns what the first failing call threw
    // (kNone if both worked) and checks the state it leaves.
    std::string TwoCalls(FaultyIoDev& device) {
        ostrim::StreamedXmlInvokerImpl invoker(std::make_shared<DeviceStream>(device),
                                               std::make_shared<ostrim_test::TestGenerator>());
        for (const char* id : {"1", "2"}) {
            std::string failure = MessageOf(
                [&] { EXPECT_EQ(invoker.Invoke(Request(invoker, id))->GetAttr("id"), id); });
            if (failure == kNone) continue;
            // Broken for good: later calls throw at once and touch nothing.
            EXPECT_TRUE(invoker.IsBroken());
            const std::uint64_t calls = device.Calls();
            EXPECT_NE(MessageOf([&] { invoker.Invoke(Request(invoker, "3")); }).find("broken"),
                      std::string::npos);
            EXPECT_EQ(device.Calls(), calls);
            return failure;
        }
        EXPECT_FALSE(invoker.IsBroken());
        return kNone;
    }

    std::vector<std::string> answers_;
};

TEST_F(InvokerFaults, EachFaultBreaksTheConnectionWithTheRightException) {
    const std::string input = Frames(answers_);
    FaultyIoDev healthy(input);
    ASSERT_EQ(TwoCalls(healthy), kNone);
    const std::uint64_t calls = healthy.Calls();  // 2 writes and 2 reads per call
    ASSERT_EQ(calls, 8u);
    const char* const throwExpected = kInjected;
    for (std::uint64_t call = 0; call < calls; ++call) {
        FaultyIoDev device(input, ThrowAt(call));
        EXPECT_EQ(TwoCalls(device), throwExpected) << "throw at call " << call;
    }
    const std::pair<Faults, std::string> cases[] = {
        {Caps({2}), "Failed to write string length"},
        {Caps({0, 10}), "Failed to write string"},
        {Caps({0, 0, 3}), "Failed to read string length"},
        {Caps({0, 0, 0, 5}), "Failed to read string"},
        {ReadEnd(0), "Failed to read string length"},
        {ReadEnd(10), "Failed to read string"},
        {ReadEnd(4 + answers_[0].size() + 2), "Failed to read string length"},
        {WriteEnd(1), "Failed to write string length"},
        {WriteEnd(40), "Failed to write string"},
    };
    for (const auto& [faults, expected] : cases) {
        FaultyIoDev device(input, faults);
        EXPECT_EQ(TwoCalls(device), expected);
    }
}

// A garbage answer is a bad document, not a broken stream: the exchange
// itself was whole, so the next call goes on.
TEST_F(InvokerFaults, AGarbageAnswerThrowsInvalidXmlAndTheNextCallGoesOn) {
    FaultyIoDev device(Frames({"\x01garbage<<", answers_[1]}));
    ostrim::StreamedXmlInvokerImpl invoker(std::make_shared<DeviceStream>(device),
                                           std::make_shared<ostrim_test::TestGenerator>());
    EXPECT_EQ(MessageOf([&] { invoker.Invoke(Request(invoker, "1")); }), "Invalid XML document");
    EXPECT_FALSE(invoker.IsBroken());
    EXPECT_EQ(invoker.Invoke(Request(invoker, "2"))->GetAttr("id"), "2");
}

}  // namespace
