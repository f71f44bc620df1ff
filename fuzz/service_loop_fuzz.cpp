// The service loop over an in-memory stream that makes up frames as they are
// read: raw bytes, framed junk, stop messages and requests naming the root,
// objects the stub registered, released ones and handle texts of every shape,
// "__dtr" included. Every answer must be a document; while no raw bytes have
// put the stream out of step, every whole request gets exactly one answer,
// readable or not; and once the service is gone no stub may be left.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrim/ApiService.h"
#include "ostrim/XmlData.h"

namespace {

// Runs one CApiService over up to 16 streams made from the fuzz input, then takes apart what it
// wrote. Each round has its own FuzzWire, whose Read makes up the next chunk when the last is used
// up and whose Write collects the output. On "add" a stub registers a child and appends its handle
// to a vector the wire also reads, so later requests can name it. After Listen ends, the answers
// are counted against the requests handed out.
void Check(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "service loop: %s\n", what);
    std::abort();
}

int liveStubs = 0;

// Registers children ("add"), answers ("echo", "nest") and fails ("fail").
class CountedStub : public ostrim::IStub {
public:
    // The root stub and its children share this one vector by reference, so it must outlive the
    // service that holds them.
    explicit CountedStub(std::vector<std::uint64_t>& handles) : handles_(handles) { ++liveStubs; }
    ~CountedStub() override { --liveStubs; }

    void Call(const std::string& method, const ostrim::DataPtr& request,
              const ostrim::DataPtr& response, ostrim::InvokeDispatcher* dispatcher) override {
        if (method == "add") {
            // The child gets the same list, so "add" works on children too. Nothing removes an
            // entry when its object is released, which is how requests come to name released
            // objects.
            const std::uint64_t handle =
                dispatcher->AddStub(std::make_shared<CountedStub>(handles_));
            handles_.push_back(handle);
            response->SetAttr("handle", std::to_string(handle));
        } else if (method == "echo") {
            if (request->HasAttr("v")) response->SetAttr("v", request->GetAttr("v"));
        } else if (method == "nest") {
            response->AddSubObj("a")->AddSubObj("b")->SetAttr("c", "d");
        } else if (method == "fail") {
            throw std::runtime_error("stub failed");
        } else {
            // This is a logic_error, not a runtime_error, so the catch around Listen would not
            // absorb it: escaping from the service, it would stop the fuzzer.
            throw std::invalid_argument("unknown method");
        }
    }

private:
    std::vector<std::uint64_t>& handles_;
};

class Serializer : public ostrim::IApiExceptionSerializer {
public:
    void SerializeException(const std::exception& e, const ostrim::DataPtr& node) override {
        node->SetAttr("what", e.what());
    }
};

// Four length bytes in this machine's byte order, then the body: "abc" becomes 7 bytes. The loop
// over the answers reads lengths the same way.
void AppendFrame(std::string& out, const std::string& body) {
    const auto length = static_cast<std::uint32_t>(body.size());
    out.append(reinterpret_cast<const char*>(&length), sizeof length);
    out += body;
}

// Frames made up on demand, so that requests can name what the stub has
// registered so far.
class FuzzWire : public IIoDev {
public:
    FuzzWire(FuzzedDataProvider& in, const std::vector<std::uint64_t>& handles, std::uint64_t root)
        : in_(in), handles_(handles), root_(root) {}

    // Returns at most the rest of the current chunk, so one read never spans two. The next chunk
    // is made only when this one is used up, and so can name handles registered by then. 0 means
    // that the input is spent or that an empty raw chunk was drawn.
    std::uint64_t Read(unsigned char* buffer, std::uint64_t size) override {
        if (at_ == pending_.size()) {
            pending_.clear();
            at_ = 0;
            if (in_.remaining_bytes() == 0) return 0;
            NextChunk();
        }
        const std::uint64_t count = std::min<std::uint64_t>(size, pending_.size() - at_);
        std::memcpy(buffer, pending_.data() + at_, count);
        at_ += count;
        return count;
    }
    std::uint64_t Write(const unsigned char* data, std::uint64_t size) override {
        written.append(reinterpret_cast<const char*>(data), size);
        return size;
    }

    std::string written;
    int requests = 0;  // non-empty frames handed out
    bool raw = false;  // unframed bytes handed out

private:
    std::string HandleText() {
        const std::string some = std::to_string(
            handles_.empty()
                ? root_
                : handles_[in_.ConsumeIntegralInRange<std::size_t>(0, handles_.size() - 1)]);
        switch (in_.ConsumeIntegralInRange(0, 11)) {
            case 0:
                return std::to_string(root_);
            case 1:
                return "";
            case 2:
                return "0";
            case 3:
                return "-" + some;
            case 4:
                return " \t" + some;
            case 5:
                return some + "x";
            case 6:
                // This is 2^64 - 1, the largest value a std::uint64_t handle can hold; the next
                // case is one more and does not fit.
                return "18446744073709551615";
            case 7:
                return "18446744073709551616";
            case 8:
                return "+" + some;
            case 9:
                return in_.ConsumeRandomLengthString(24);
            default:
                return some;
        }
    }

    std::string Request() {
        static const char* const kMethods[] = {"add", "echo", "nest", "fail", "__dtr", ""};
        auto request = ostrim::CXmlData::CreateNew();
        if (in_.ConsumeIntegralInRange(0, 15) != 0) request->SetAttr("__handle", HandleText());
        if (in_.ConsumeIntegralInRange(0, 15) != 0) {
            const auto pick = in_.ConsumeIntegralInRange<std::size_t>(0, 6);
            request->SetAttr("__method",
                             pick < 6 ? kMethods[pick] : in_.ConsumeRandomLengthString(16));
        }
        if (in_.ConsumeBool()) request->SetAttr("v", in_.ConsumeRandomLengthString(32));
        if (in_.ConsumeBool()) request->AddSubObj("arg")->SetAttr("x", "1");
        return request->Serialize();
    }

    void NextChunk() {
        switch (in_.ConsumeIntegralInRange(0, 9)) {
            case 0:
                // The flag stays set for this wire, because after unframed bytes any later byte
                // may be taken for part of a length. An empty chunk disturbs nothing.
                pending_ = in_.ConsumeRandomLengthString(64);
                raw = raw || !pending_.empty();
                break;  // unframed bytes
            case 1: {
                const std::string junk = in_.ConsumeRandomLengthString(128);
                // Empty junk makes a frame of length 0, the same as the stop message, so no answer
                // is expected for it.
                if (!junk.empty()) ++requests;
                AppendFrame(pending_, junk);
                break;
            }
            case 2:
                AppendFrame(pending_, "");
                break;  // stop
            default:
                AppendFrame(pending_, Request());
                ++requests;
                break;
        }
    }

    FuzzedDataProvider& in_;
    const std::vector<std::uint64_t>& handles_;
    std::uint64_t root_;
    std::string pending_;
    std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::vector<std::uint64_t> handles;
    {
        // One service spans the rounds, so objects registered in one can be called in the next.
        // The block destroys it before liveStubs is checked, while handles is still alive.
        CApiService service(std::make_shared<CountedStub>(handles), std::make_shared<Serializer>());
        for (int round = 0; round < 16 && in.remaining_bytes() > 0; ++round) {
            auto wire = std::make_shared<FuzzWire>(in, handles, service.GetRootHandle());
            try {
                service.Listen(wire);
            } catch (const std::runtime_error&) {
                // A bad frame or document ends this Listen; the next one
                // starts over with a handshake.
            }
            // Handshake, then one whole framed document per answer.
            const std::string& out = wire->written;
            // Checked after a Listen that threw as well, so the handshake has to go out before any
            // bad input can end the call.
            Check(out.size() >= 8, "no handshake");
            std::uint64_t root = 0;
            std::memcpy(&root, out.data(), 8);
            Check(root == service.GetRootHandle(), "handshake is not the root handle");
            int answers = 0;
            // With 112 bytes of output and a first length of 100, at goes from 8 to 112 and
            // answers ends at 1. Each size is checked before it is subtracted or used, so nothing
            // wraps around.
            for (std::size_t at = 8; at < out.size(); ++answers) {
                Check(out.size() - at >= 4, "cut frame length");
                std::uint32_t length = 0;
                std::memcpy(&length, out.data() + at, 4);
                Check(out.size() - at - 4 >= length, "cut frame body");
                try {
                    ostrim::CXmlData::Unserialize(out.substr(at + 4, length));
                } catch (const std::exception&) {
                    Check(false, "an answer is not a document");
                }
                at += 4 + length;
            }
            Check(wire->raw || answers == wire->requests, "a whole request went unanswered");
        }
    }
    Check(liveStubs == 0, "stubs outlive the service");
    return 0;
}
