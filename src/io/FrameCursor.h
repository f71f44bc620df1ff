// Where the reading of one framed message stands (4-byte length, then the
// body), kept between calls: a read cut short by a time limit or a cancel
// keeps what arrived, and a later call continues it or skips its rest. It
// reads one system call at a time (CInterruptibleIoDev::ReadSome) and
// records every step before the next, so no byte is ever lost or read
// twice. The body grows as bytes arrive instead of trusting the announced
// length up front. One thread at a time.
// ReadRest is for a frame that nothing may follow (an answer, before the
// next request goes out): its first read takes the length and up to 4 KiB
// of the body at once, so a small frame costs one system call, and bytes
// that come beyond the frame are dropped and noted (Overran).
#ifndef OSTRIM_SRC_IO_FRAMECURSOR_H
#define OSTRIM_SRC_IO_FRAMECURSOR_H

#include <cstdint>
#include <string>

#include "ostrim/InterruptibleIoDev.h"

namespace ostrim {
namespace io {

class CFrameCursor {
public:
    // True while part of a frame, possibly only part of its length, has been
    // read and the rest has not.
    bool InFrame() const;
    // Reads the rest of the frame in progress, or a whole new one, and
    // returns its body; the cursor then stands before the next frame. Not
    // for a frame whose start SkipRest has already dropped.
    std::string ReadRest(CInterruptibleIoDev& device);
    // The same, but the body is dropped as it arrives.
    void SkipRest(CInterruptibleIoDev& device);
    // True once bytes beyond a frame came with it; it stays so.
    bool Overran() const;
    // Offers memory for the next body (a request already written, say), so
    // that a large answer need not map fresh pages; kept only between
    // frames and only when larger than what the cursor holds.
    void Reuse(std::string&& buffer) noexcept;
    // Frames announcing more than `maxBytes` (0, the default: no limit) are
    // refused once their length is read (frame::CheckLength).
    void SetMaxBytes(std::uint64_t maxBytes) noexcept;

    // Both throw what the device throws, keeping what has arrived; at the
    // end of the stream "Failed to read string length" (inside the length)
    // or "Failed to read string" (inside the body).

private:
    void ReadStart(CInterruptibleIoDev& device);
    void ReadLength(CInterruptibleIoDev& device);
    void Restart();

    unsigned char header_[4] = {};
    std::size_t headerRead_ = 0;
    std::uint32_t length_ = 0;
    std::uint64_t bodyRead_ = 0;
    std::string body_;  // the body so far, unless it is being skipped
    bool skipping_ = false;
    std::uint64_t maxBytes_ = 0;
    bool overran_ = false;
};

}  // namespace io
}  // namespace ostrim

#endif
