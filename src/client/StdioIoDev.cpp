#include "ostrim/StdioIoDev.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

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
            if (errno == EINTR) continue;
            sys::ThrowErrno("Failed to write data");
        }
        total += static_cast<std::uint64_t>(count);
    }
    return total;
}

int CStdioIoDev::GetReadFd() const { return readFd_; }

int CStdioIoDev::GetWriteFd() const { return writeFd_; }

}  // namespace ostrim
