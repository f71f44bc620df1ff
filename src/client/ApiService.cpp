#include "ostrim/ApiService.h"

#include <string>

#include "ostrim/XmlData.h"

CApiService::CApiService(const ostrim::StubPtr& root, const ostrim::SerializerPtr& serializer)
    : dispatcher_(root, serializer) {}

CApiService::~CApiService() = default;

void CApiService::Listen(const std::shared_ptr<IIoDev>& device) {
    // Host byte order on purpose: client and server run on one machine.
    const std::uint64_t root = dispatcher_.GetRootHandle();
    device->Write(reinterpret_cast<const unsigned char*>(&root), sizeof root);
    for (;;) {
        const std::string text = device->ReadString();
        if (text.empty()) return;
        ostrim::DataPtr request = ostrim::CXmlData::Unserialize(text);
        auto response = ostrim::CXmlData::CreateNew();
        dispatcher_.Dispatch(request, response);
        device->WriteString(response->Serialize());
    }
}

std::uint64_t CApiService::GetRootHandle() const { return dispatcher_.GetRootHandle(); }
