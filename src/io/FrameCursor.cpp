#include "io/FrameCursor.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "io/Frame.h"

namespace ostrim {
namespace io {

namespace {

// A body up to this size gets its whole buffer at once, as a plain read
// does; a longer one grows by doubling, so a false length costs no more
// than the bytes that really come.
constexpr std::uint64_t kFirstBuffer = 1u << 20;
// The first read of a new frame takes up to this much: the length and the
// start of the body (all of a small one) in one system call.
constexpr std::size_t kFirstRead = 4096;

}  // namespace

bool CFrameCursor::InFrame() const { return headerRead_ > 0; }

void CFrameCursor::Restart() {
    headerRead_ = 0;
    length_ = 0;
    bodyRead_ = 0;
    skipping_ = false;
}

void CFrameCursor::ReadLength(CInterruptibleIoDev& device) {
    while (headerRead_ < sizeof header_) {
        const std::uint64_t count =
            device.ReadSome(header_ + headerRead_, sizeof header_ - headerRead_);
        if (count == 0) throw std::runtime_error("Failed to read string length");
        headerRead_ += static_cast<std::size_t>(count);
    }
    std::memcpy(&length_, header_, sizeof length_);
    frame::CheckLength(length_, maxBytes_);
}

void CFrameCursor::SetMaxBytes(std::uint64_t maxBytes) noexcept { maxBytes_ = maxBytes; }

bool CFrameCursor::Overran() const { return overran_; }

void CFrameCursor::ReadStart(CInterruptibleIoDev& device) {
    unsigned char first[kFirstRead];
    const std::uint64_t count = device.ReadSome(first, sizeof first);
    if (count == 0) throw std::runtime_error("Failed to read string length");
    headerRead_ = static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof header_));
    std::memcpy(header_, first, headerRead_);
    if (headerRead_ < sizeof header_) return;
    ReadLength(device);  // reads nothing more: the header is complete
    std::uint64_t body = count - sizeof header_;
    if (body > length_) {
        overran_ = true;  // what follows the frame is dropped
        body = length_;
    }
    if (body == 0) return;
    body_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length_, kFirstBuffer)));
    std::memcpy(&body_[0], first + sizeof header_, static_cast<std::size_t>(body));
    bodyRead_ = body;
}

std::string CFrameCursor::ReadRest(CInterruptibleIoDev& device) {
    if (skipping_ && InFrame()) throw std::logic_error("The frame's start has been skipped");
    if (!InFrame()) {
        skipping_ = false;
        body_.clear();
        ReadStart(device);
    }
    ReadLength(device);
    while (bodyRead_ < length_) {
        if (body_.size() == bodyRead_) {
            const std::uint64_t grown = std::max(kFirstBuffer, 2 * bodyRead_);
            body_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length_, grown)));
        }
        auto* buffer = reinterpret_cast<unsigned char*>(&body_[0]);
        const std::uint64_t count = device.ReadSome(buffer + bodyRead_, body_.size() - bodyRead_);
        if (count == 0) throw std::runtime_error("Failed to read string");
        bodyRead_ += count;
    }
    body_.resize(length_);
    Restart();
    return std::exchange(body_, std::string());
}

void CFrameCursor::Reuse(std::string&& buffer) noexcept {
    if (InFrame() || buffer.capacity() <= body_.capacity()) return;
    body_.swap(buffer);
    body_.clear();
}

void CFrameCursor::SkipRest(CInterruptibleIoDev& device) {
    if (!skipping_) std::string().swap(body_);
    skipping_ = true;
    ReadLength(device);
    unsigned char sink[16384];
    while (bodyRead_ < length_) {
        const std::uint64_t count =
            device.ReadSome(sink, std::min<std::uint64_t>(sizeof sink, length_ - bodyRead_));
        if (count == 0) throw std::runtime_error("Failed to read string");
        bodyRead_ += count;
    }
    Restart();
}

}  // namespace io
}  // namespace ostrim
