// The one way this library makes a system pipe: both ends close-on-exec from
// birth, and never on descriptors 0, 1 or 2. A program that closed its
// standard descriptors (a daemon) would otherwise get a pipe end there, and a
// child's start, which attaches its own pipes to 0, 1 and 2 and then closes
// the originals, would close the very descriptor it had just attached.
#ifndef OSTRIM_SRC_IO_PIPEFDS_H
#define OSTRIM_SRC_IO_PIPEFDS_H

namespace ostrim {
namespace io {

// fds[0] reads, fds[1] writes. Throws std::system_error "Failed to create
// pipe" and then holds nothing.
void CreatePipeFds(int fds[2]);

}  // namespace io
}  // namespace ostrim

#endif
