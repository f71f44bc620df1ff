/*
 * Sizes a pipe through fcntl, keeping its only state in the caller's `size`.
 */
#include "io/PipeGrowth.h"

#include <fcntl.h>

#include "io/Platform.h"

namespace ostrim {
namespace io {

void FitPipeBuffer(int fd, std::uint64_t frameSize, int& size) noexcept {
#if OSTRIM_HAS_PIPE_SIZE
    if (size == -1) return;
    if (size == 0) size = ::fcntl(fd, F_GETPIPE_SZ);
    if (size <= 0 || size >= kMaxPipeBuffer) {
        size = -1;
        return;
    }
    if (frameSize <= static_cast<std::uint64_t>(size)) return;
    // A 100000-byte frame on a 65536-byte buffer asks for 131072; the cap also stops the doubling
    // before int overflows.
    int wanted = size;
    while (wanted < kMaxPipeBuffer && static_cast<std::uint64_t>(wanted) < frameSize) wanted *= 2;
    if (wanted > kMaxPipeBuffer) wanted = kMaxPipeBuffer;
    const int granted = ::fcntl(fd, F_SETPIPE_SZ, wanted);
    // The kernel may round the request up, so its answer is kept.
    size = granted == -1 || granted >= kMaxPipeBuffer ? -1 : granted;
#else
    (void)fd;
    (void)frameSize;
    size = -1;
#endif
}

}  // namespace io
}  // namespace ostrim
