/*
 * Serves reads from a fixed string and collects writes in another, each going through Allowed
 * first, which numbers the call and may throw or shorten it. Both directions then cut the count
 * again by their own end.
 */
#include "FaultyIoDev.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace ostrim_test {

FaultyIoDev::FaultyIoDev(std::string input) : input_(std::move(input)) {}

FaultyIoDev::FaultyIoDev(std::string input, Faults faults)
    : input_(std::move(input)), faults_(std::move(faults)) {}

std::uint64_t FaultyIoDev::Allowed(std::uint64_t size) {
    // Numbered before the throw, so the failing call counts too and a retry gets the next number.
    const std::uint64_t call = calls_++;
    if (call == faults_.throwAtCall) throw std::runtime_error("Injected device fault");
    if (faults_.caps.empty()) return size;
    // With caps {1, 0, 4}, calls 0 to 3 move at most 1, all, 4 and 1 bytes.
    const std::uint64_t cap = faults_.caps[call % faults_.caps.size()];
    return cap == 0 ? size : std::min(size, cap);
}

std::uint64_t FaultyIoDev::Read(unsigned char* buffer, std::uint64_t size) {
    std::uint64_t count = Allowed(size);
    const std::uint64_t end = std::min<std::uint64_t>(input_.size(), faults_.readEnd);
    // Input of 10 bytes, readEnd 6 and position 4 leave 2.
    count = std::min(count, end > position_ ? end - position_ : 0);
    if (count > 0) std::memcpy(buffer, input_.data() + position_, count);
    position_ += count;
    return count;
}

std::uint64_t FaultyIoDev::Write(const unsigned char* data, std::uint64_t size) {
    std::uint64_t count = Allowed(size);
    const std::uint64_t room =
        faults_.writeEnd > written_.size() ? faults_.writeEnd - written_.size() : 0;
    count = std::min(count, room);
    written_.append(reinterpret_cast<const char*>(data), count);
    return count;
}

std::string Frames(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& text : texts) {
        const auto length = static_cast<std::uint32_t>(text.size());
        // Length prefix: four bytes in the host's byte order, not counting themselves.
        out.append(reinterpret_cast<const char*>(&length), sizeof length);
        out += text;
    }
    return out;
}

}  // namespace ostrim_test
