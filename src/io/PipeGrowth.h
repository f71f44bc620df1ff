// Growing a pipe's buffer for large messages. A message larger than the
// buffer crosses in several rounds of write, wake-up and read; a larger
// buffer lets it cross in fewer. Pipe memory counts against a per-user limit
// (/proc/sys/fs/pipe-user-pages-soft), past which the kernel gives every new
// pipe of that user a single page, so a buffer grows only once a message
// larger than it comes along, and never past kMaxPipeBuffer.
#ifndef OSTRIM_SRC_IO_PIPEGROWTH_H
#define OSTRIM_SRC_IO_PIPEGROWTH_H

#include <cstdint>

namespace ostrim {
namespace io {

// The largest buffer asked for. Measured with 1 MiB frames, 256 KiB gives
// about the gain of 1 MiB over the default 64 KiB, at a quarter of the
// memory: a server whose two message pipes are grown holds 256 + 256 KiB
// plus its 64 KiB error pipe, so 341 such servers fit under the default
// limit of 192 MiB (93 at 1 MiB).
constexpr int kMaxPipeBuffer = 256 * 1024;

// Grows the buffer of the pipe `fd` towards `frameSize` bytes (a power of
// two, at most kMaxPipeBuffer) when it is smaller. `size` carries what is
// known between calls: 0 before the first, then the buffer's size, or -1
// once nothing more will be asked (not a pipe, no such call on this system,
// a refusal such as the user's limit, the largest size reached): the buffer
// then stays as it is. Never throws.
void FitPipeBuffer(int fd, std::uint64_t frameSize, int& size) noexcept;

}  // namespace io
}  // namespace ostrim

#endif
