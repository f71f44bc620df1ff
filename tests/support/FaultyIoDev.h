// An in-memory byte device that misbehaves on request: short counts, an end
// after a number of bytes, an exception at a chosen call. Reads come from a
// fixed input, writes are collected. Used by one thread at a time.
#ifndef OSTRIM_TESTS_FAULTYIODEV_H
#define OSTRIM_TESTS_FAULTYIODEV_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ostrim/IoDev.h"

namespace ostrim_test {

class FaultyIoDev : public IIoDev {
public:
    static constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

    struct Faults {
        // Call n (reads and writes counted together) moves at most
        // caps[n % caps.size()] bytes; 0 there, or no caps, moves all asked.
        std::vector<std::uint64_t> caps;
        // Reads report the end (0) once this many bytes have been read.
        std::uint64_t readEnd = kNever;
        // Writes accept this many bytes in all, then 0.
        std::uint64_t writeEnd = kNever;
        // This call (0-based, as for caps) throws "Injected device fault".
        std::uint64_t throwAtCall = kNever;
    };

    explicit FaultyIoDev(std::string input);
    FaultyIoDev(std::string input, Faults faults);

    std::uint64_t Read(unsigned char* buffer, std::uint64_t size) override;
    std::uint64_t Write(const unsigned char* data, std::uint64_t size) override;

    const std::string& Written() const { return written_; }
    std::uint64_t Calls() const { return calls_; }
    std::uint64_t BytesRead() const { return position_; }

private:
    // Counts the call, throws if it is the chosen one, applies the cap.
    std::uint64_t Allowed(std::uint64_t size);

    std::string input_;
    Faults faults_;
    std::string written_;
    std::uint64_t position_ = 0;
    std::uint64_t calls_ = 0;
};

// The healthy byte stream of a client's side: each text as one frame.
std::string Frames(const std::vector<std::string>& texts);

}  // namespace ostrim_test

#endif
