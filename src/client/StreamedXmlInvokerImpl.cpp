#include "ostrim/StreamedXmlInvokerImpl.h"

#include <stdexcept>
#include <string>

#include "ostrim/XmlData.h"

namespace ostrim {

namespace {

constexpr const char* kBroken =
    "The connection to the server is broken: an earlier exchange failed";

// Past this a buffer is given back to the system after its call.
constexpr std::size_t kKeptBuffer = 64u << 20;

}  // namespace

StreamedXmlInvokerImpl::StreamedXmlInvokerImpl(const std::shared_ptr<IApiStream>& stream,
                                               const GeneratorPtr& generator)
    : stream_(stream), generator_(generator) {}

StreamedXmlInvokerImpl::~StreamedXmlInvokerImpl() = default;

DataPtr StreamedXmlInvokerImpl::CreateContainer() { return CXmlData::CreateNew(); }

DataPtr StreamedXmlInvokerImpl::Invoke(const DataPtr& request) {
    const auto* xml = dynamic_cast<const CXmlData*>(request.get());
    if (!xml) throw std::runtime_error("Invalid invocation request data type");
    // One buffer carries the request and then the answer; it comes from the
    // spare that an earlier call gave back, so that a large message finds
    // memory already mapped instead of fresh pages.
    std::string text = TakeSpare();
    xml->SerializeInto(text);
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (broken_) throw std::runtime_error(kBroken);
        if (!stream_) throw std::runtime_error("No stream to carry the request");
        try {
            stream_->Write(text);
            stream_->ReadInto(text);
        } catch (...) {
            broken_ = true;
            throw;
        }
    }
    DataPtr answer = CXmlData::Unserialize(text);
    GiveBackSpare(std::move(text));
    return answer;
}

std::string StreamedXmlInvokerImpl::TakeSpare() {
    std::lock_guard<std::mutex> guard(lock_);
    return std::move(spare_);
}

void StreamedXmlInvokerImpl::GiveBackSpare(std::string&& text) noexcept {
    // Keep no more than an ordinary message's worth between calls.
    if (text.capacity() > kKeptBuffer) return;
    std::lock_guard<std::mutex> guard(lock_);
    if (text.capacity() > spare_.capacity()) spare_.swap(text);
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
