#include "ostrim/ApiService.h"

#include <stdexcept>
#include <string>

#include "io/Frame.h"
#include "ostrim/StdioIoDev.h"
#include "ostrim/XmlData.h"

namespace {

// Past this a buffer is given back after its message rather than kept.
constexpr std::size_t kKeptBuffer = 64u << 20;

// The answer to a request that cannot be served as it came: only an error
// entry, as the dispatcher writes one.
void InternalError(const std::exception& e, std::string& answer) {
    auto response = ostrim::CXmlData::CreateNew();
    response->AddSubObj("__api_internal_err")->SetAttr("msg", e.what());
    response->SerializeInto(answer);
}

void WriteAnswer(IIoDev& device, const std::string& answer) {
    // The library's own stdio device sends length and body together; any
    // other device sees the two writes of WriteString.
    if (auto* stdio = dynamic_cast<ostrim::CStdioIoDev*>(&device))
        stdio->WriteFrame(answer);
    else
        device.WriteString(answer);
}

}  // namespace

CApiService::CApiService(const ostrim::StubPtr& root, const ostrim::SerializerPtr& serializer)
    : dispatcher_(root, serializer) {}

CApiService::~CApiService() = default;

void CApiService::Listen(const std::shared_ptr<IIoDev>& device) {
    // Host byte order on purpose: client and server run on one machine.
    const std::uint64_t root = dispatcher_.GetRootHandle();
    // A short handshake would leave the client waiting for the rest, or
    // reading the first frame as part of the handle.
    if (device->Write(reinterpret_cast<const unsigned char*>(&root), sizeof root) != sizeof root)
        throw std::runtime_error("Failed to write root handle");
    // One buffer for every request and one for every answer: large messages
    // then reuse memory that is already mapped instead of fresh pages.
    std::string text, answer;
    for (;;) {
        ostrim::frame::ReadInto(*device, text, maxMessageBytes_.load(std::memory_order_relaxed));
        if (text.empty()) return;
        // The frame came whole, so the stream is in step whatever it holds.
        ostrim::DataPtr request;
        try {
            request = ostrim::CXmlData::Unserialize(text);
        } catch (const std::runtime_error& e) {
            InternalError(e, answer);
        }
        if (request) {
            auto response = ostrim::CXmlData::CreateNew();
            dispatcher_.Dispatch(request, response);
            request.reset();
            try {
                response->SerializeInto(answer);
            } catch (const std::runtime_error& e) {
                InternalError(e, answer);
            }
        }
        WriteAnswer(*device, answer);
        // Keep no more than an ordinary message's worth between requests.
        if (text.capacity() > kKeptBuffer) std::string().swap(text);
        if (answer.capacity() > kKeptBuffer) std::string().swap(answer);
    }
}

std::uint64_t CApiService::GetRootHandle() const { return dispatcher_.GetRootHandle(); }

void CApiService::SetMaxMessageBytes(std::uint64_t maxBytes) {
    maxMessageBytes_.store(maxBytes, std::memory_order_relaxed);
}

std::uint64_t CApiService::GetMaxMessageBytes() const {
    return maxMessageBytes_.load(std::memory_order_relaxed);
}
