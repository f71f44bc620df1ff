/*
 * Moves bytes over a pair of file descriptors for the stdio transport. Read and Write repeat their
 * system call until the request is complete, and WriteFrame sends a header with its text in one
 * gathered call and leaves any rest to Write. Errors other than an interrupting signal surface as
 * exceptions, and no method here closes a descriptor.
 */
#include "ostrim/StdioIoDev.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

#include "io/Frame.h"
#include "io/SystemError.h"

namespace ostrim {

namespace {

// One system call never moves more than this, whatever the request.
constexpr std::uint64_t kMaxChunk = SSIZE_MAX;

}  // namespace

CStdioIoDev::CStdioIoDev(int readFd, int writeFd) : readFd_(readFd), writeFd_(writeFd) {}

CStdioIoDev::~CStdioIoDev() = default;

std::uint64_t CStdioIoDev::Read(unsigned char* buffer, std::uint64_t size) {
    std::uint64_t total = 0;
    while (total < size) {
        const ssize_t count = ::read(readFd_, buffer + total, std::min(size - total, kMaxChunk));
        // End of input is not an error: asked for 10 bytes and given 6 before the end, this
        // returns 6, so callers must compare the result with size.
        if (count == 0) break;
        if (count == -1) {
            if (errno == EINTR) continue;
            sys::ThrowErrno("Failed to read data");
        }
        total += static_cast<std::uint64_t>(count);
    }
    return total;
}

std::uint64_t CStdioIoDev::Write(const unsigned char* data, std::uint64_t size) {
    std::uint64_t total = 0;
    while (total < size) {
        const ssize_t count = ::write(writeFd_, data + total, std::min(size - total, kMaxChunk));
        if (count == -1) {
            // Nothing was moved when a signal interrupts the call, so repeating it with the same
            // total neither skips nor resends bytes.
            if (errno == EINTR) continue;
            sys::ThrowErrno("Failed to write data");
        }
        total += static_cast<std::uint64_t>(count);
    }
    return total;
}

void CStdioIoDev::WriteFrame(const std::string& text) {
    auto header = frame::Header(text.size());
    iovec parts[2] = {
        {header.data(), header.size()},
        {const_cast<char*>(text.data()), std::min<std::size_t>(text.size(), kMaxChunk)}};
    ssize_t count;
    do {
        count = ::writev(writeFd_, parts, 2);
    } while (count == -1 && errno == EINTR);
    if (count == -1) sys::ThrowErrno("Failed to write data");
    // Whatever the first call left goes through the plain path.
    const auto sent = static_cast<std::size_t>(count);
    if (sent < header.size()) Write(header.data() + sent, header.size() - sent);
    // With a 4-byte header and a 10-byte text, 7 bytes sent means 3 of the text are out and 7
    // remain; 2 bytes sent means none are.
    const std::size_t bodySent = sent > header.size() ? sent - header.size() : 0;
    Write(reinterpret_cast<const unsigned char*>(text.data()) + bodySent, text.size() - bodySent);
}

int CStdioIoDev::GetReadFd() const { return readFd_; }

int CStdioIoDev::GetWriteFd() const { return writeFd_; }

}  // namespace ostrim
