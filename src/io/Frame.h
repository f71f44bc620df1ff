// The framed read behind IIoDev::ReadString, for a caller that reads many
// messages and keeps one buffer for all of them, and the length field that
// every writer of a frame puts first.
#ifndef OSTRIM_SRC_IO_FRAME_H
#define OSTRIM_SRC_IO_FRAME_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ostrim/IoDev.h"

namespace ostrim {
namespace frame {

// Reads one framed message into `body`, replacing what it held, with the
// reads and failures of ReadString. Memory that `body` already has is used
// again, so a loop over large messages does not need fresh pages for each.
// The body grows as its bytes arrive (from 64 KiB, doubling), never to the
// announced length at once, so a peer that lies about the length cannot make
// the reader allocate more than about twice what it really sent.
// A length above `maxBytes` (0: no limit) is refused with CheckLength's
// error before any of the body is read.
// After a failure `body` holds unspecified bytes.
void ReadInto(IIoDev& device, std::string& body, std::uint64_t maxBytes = 0);

// Throws std::runtime_error "Frame length <length> exceeds the limit of
// <maxBytes> bytes" when a frame announces more than `maxBytes` (0: no
// limit). The stream is then out of step or the peer breaks the limit;
// either way the rest of the frame cannot be skipped safely.
void CheckLength(std::uint64_t length, std::uint64_t maxBytes);

// The 4 length bytes before a body of `size` bytes, in host byte order.
// Throws std::length_error "String too long for one frame" for a size the
// field cannot hold: cut to its low 32 bits it would leave the peer reading
// the rest as further frames.
std::array<unsigned char, 4> Header(std::size_t size);

}  // namespace frame
}  // namespace ostrim

#endif
