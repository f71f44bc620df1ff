#include "ostrim/ApiService.h"

#include <stdexcept>
#include <string>

#include "io/Frame.h"
#include "ostrim/StdioIoDev.h"
#include "ostrim/XmlData.h"

namespace {

// Past this a buffer is given back after its message rather than kept.
constexpr std::size_t kKeptBuffer = 64u << 20;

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
        ostrim::frame::ReadInto(*device, text);
        if (text.empty()) return;
        ostrim::DataPtr request = ostrim::CXmlData::Unserialize(text);
        auto response = ostrim::CXmlData::CreateNew();
        dispatcher_.Dispatch(request, response);
        response->SerializeInto(answer);
        WriteAnswer(*device, answer);
        // Keep no more than an ordinary message's worth between requests.
        if (text.capacity() > kKeptBuffer) std::string().swap(text);
        if (answer.capacity() > kKeptBuffer) std::string().swap(answer);
    }
}

std::uint64_t CApiService::GetRootHandle() const { return dispatcher_.GetRootHandle(); }
