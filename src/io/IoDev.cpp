#include "ostrim/IoDev.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "io/Frame.h"

IIoDev::~IIoDev() = default;

void IIoDev::WriteString(const std::string& text) {
    const auto header = ostrim::frame::Header(text.size());
    if (Write(header.data(), header.size()) != header.size())
        throw std::runtime_error("Failed to write string length");
    const auto* body = reinterpret_cast<const unsigned char*>(text.data());
    if (Write(body, text.size()) != text.size()) throw std::runtime_error("Failed to write string");
}

std::string IIoDev::ReadString() {
    std::string body;
    ostrim::frame::ReadInto(*this, body);
    return body;
}

namespace ostrim {
namespace frame {

namespace {

constexpr std::size_t kFirstStep = 64u << 10;

}  // namespace

std::array<unsigned char, 4> Header(std::size_t size) {
    if (size > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("String too long for one frame");
    const auto length = static_cast<std::uint32_t>(size);
    std::array<unsigned char, 4> header;
    std::memcpy(header.data(), &length, header.size());
    return header;
}

void CheckLength(std::uint64_t length, std::uint64_t maxBytes) {
    if (maxBytes == 0 || length <= maxBytes) return;
    throw std::runtime_error("Frame length " + std::to_string(length) + " exceeds the limit of " +
                             std::to_string(maxBytes) + " bytes");
}

void ReadInto(IIoDev& device, std::string& body, std::uint64_t maxBytes) {
    unsigned char header[4];
    if (device.Read(header, sizeof header) != sizeof header)
        throw std::runtime_error("Failed to read string length");
    std::uint32_t length = 0;
    std::memcpy(&length, header, sizeof length);
    CheckLength(length, maxBytes);
    // The announced length is the peer's word, not a promise: the buffer
    // grows only as far as bytes have come, doubling from kFirstStep, so a
    // lie costs at most twice what was really sent and a large message still
    // takes few reads. Bytes kept from an earlier message are not cleared:
    // the reads overwrite them, or fail and the body is not used.
    std::size_t received = 0;
    while (received < length) {
        const std::size_t step =
            std::min<std::size_t>(length - received, std::max(received, kFirstStep));
        body.resize(received + step);
        auto* buffer = reinterpret_cast<unsigned char*>(&body[0]) + received;
        if (device.Read(buffer, step) != step) throw std::runtime_error("Failed to read string");
        received += step;
    }
    body.resize(length);
}

}  // namespace frame
}  // namespace ostrim

std::string IIoDev::ReadRawText(std::uint64_t max, bool& eof) {
    std::string result;
    unsigned char chunk[1024];
    do {
        const std::uint64_t count = Read(chunk, sizeof chunk);
        if (count == 0) {
            eof = true;
            return result;
        }
        result.append(reinterpret_cast<const char*>(chunk), count);
    } while (max == 0 || result.size() < max);
    return result;
}
