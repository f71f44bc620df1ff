#include "ostrim/StreamedXmlInvokerImpl.h"

#include <stdexcept>
#include <string>

#include "ostrim/XmlData.h"

namespace ostrim {

namespace {

constexpr const char* kBroken =
    "The connection to the server is broken: an earlier exchange failed";

}  // namespace

StreamedXmlInvokerImpl::StreamedXmlInvokerImpl(const std::shared_ptr<IApiStream>& stream,
                                               const GeneratorPtr& generator)
    : stream_(stream), generator_(generator) {}

StreamedXmlInvokerImpl::~StreamedXmlInvokerImpl() = default;

DataPtr StreamedXmlInvokerImpl::CreateContainer() { return CXmlData::CreateNew(); }

DataPtr StreamedXmlInvokerImpl::Invoke(const DataPtr& request) {
    const auto* xml = dynamic_cast<const CXmlData*>(request.get());
    if (!xml) throw std::runtime_error("Invalid invocation request data type");
    std::string text = xml->Serialize();
    std::string answer;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (broken_) throw std::runtime_error(kBroken);
        if (!stream_) throw std::runtime_error("No stream to carry the request");
        try {
            stream_->Write(text);
            // Gone before the answer arrives, so that a large request's
            // memory can take the answer instead of fresh pages.
            std::string().swap(text);
            answer = stream_->Read();
        } catch (...) {
            broken_ = true;
            throw;
        }
    }
    return CXmlData::Unserialize(answer);
}

GeneratorPtr StreamedXmlInvokerImpl::GetExceptionGenerator() const { return generator_; }

bool StreamedXmlInvokerImpl::IsBroken() const {
    std::lock_guard<std::mutex> guard(lock_);
    return broken_;
}

void StreamedXmlInvokerImpl::SetStream(const std::shared_ptr<IApiStream>& stream) {
    std::lock_guard<std::mutex> guard(lock_);
    stream_ = stream;
}

void StreamedXmlInvokerImpl::WriteStopMessage() {
    std::lock_guard<std::mutex> guard(lock_);
    if (broken_ || !stream_) return;
    stream_->Write(std::string());
}

}  // namespace ostrim
