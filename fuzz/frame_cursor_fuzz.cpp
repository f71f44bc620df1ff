// The client's answer reader (CFrameCursor) over a real socket, the input
// cut at every point: the bytes up to the cut are there at first, and a
// read that would wait for more ends the call as a time limit would; then
// the rest arrives and the stream ends. Whatever the cut, the reader must
// come to the same result as a plain parse of the whole input: the same
// body, the same failure, and bytes past the frame noted exactly when its
// first read took them. Input: one byte of mode (bit 0: skip the first
// frame after the cut, as a late answer is, and read the next), two bytes
// of frame limit (little-endian, 0: none), then the stream.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "io/FrameCursor.h"
#include "ostrim/Event.h"
#include "ostrim/InterruptibleIoDev.h"
#include "ostrim/TimeoutException.h"

namespace {

using ostrim::io::CFrameCursor;

// The most a first read takes (the cursor's own figure).
constexpr std::size_t kFirstRead = 4096;
// Enough for every cut of an input to stay quick.
constexpr std::size_t kMaxStream = 2048;

// Set whenever the socket has nothing to read and has not ended: the read
// would wait, so the call ends there, as at its deadline.
class WouldWait : public ostrim::io::event::IEvent {
public:
    explicit WouldWait(int fd) : fd_(fd) {}
    bool IsSet() const override {
        pollfd record{fd_, POLLIN, 0};
        return ::poll(&record, 1, 0) == 0;
    }
    void Check() const override {
        if (IsSet()) throw ostrim::io::event::CTimeoutException("Timeout exceeded.");
    }

private:
    int fd_;
};

void Check(bool holds, const char* what, std::size_t cut) {
    if (holds) return;
    std::fprintf(stderr, "frame cursor: %s (cut at %zu)\n", what, cut);
    std::abort();
}

// What reading one answer from `stream` gives: its body, or the failure.
struct Result {
    std::string body;
    std::string failure;  // empty: the body is the answer
    bool overran = false;
};

std::uint32_t LengthAt(const std::string& stream, std::size_t at) {
    std::uint32_t length = 0;
    std::memcpy(&length, stream.data() + at, sizeof length);
    return length;
}

// The plain parse of one frame at `at`; `firstRead` is how many bytes the
// cursor's first read of it found there.
Result Expected(const std::string& stream, std::size_t at, std::uint64_t max,
                std::size_t firstRead) {
    Result result;
    if (stream.size() - at < 4) {
        result.failure = "Failed to read string length";
        return result;
    }
    const std::uint32_t length = LengthAt(stream, at);
    if (max != 0 && length > max) {
        result.failure = "Frame length " + std::to_string(length) + " exceeds the limit of " +
                         std::to_string(max) + " bytes";
        return result;
    }
    if (stream.size() - at - 4 < length) {
        result.failure = "Failed to read string";
        return result;
    }
    result.body = stream.substr(at + 4, length);
    result.overran = std::min(firstRead, kFirstRead) > 4 + static_cast<std::size_t>(length);
    return result;
}

// Runs `read`; nothing when it ended as a time limit.
template <typename F>
std::optional<Result> Attempt(F&& read, const CFrameCursor& cursor) {
    Result result;
    try {
        result.body = read();
    } catch (const ostrim::io::event::CTimeoutException&) {
        return std::nullopt;
    } catch (const std::runtime_error& e) {
        result.failure = e.what();
    }
    result.overran = cursor.Overran();
    return result;
}

bool Same(const Result& a, const Result& b) {
    return a.failure == b.failure && (!a.failure.empty() || a.body == b.body) &&
           (!a.failure.empty() || a.overran == b.overran);
}

void WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0) std::abort();  // far below the socket's buffer
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void RunCut(const std::string& stream, std::uint64_t max, bool skipFirst, std::size_t cut) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    ostrim::CInterruptibleIoDev device(fds[0]);  // owns it from here on
    device.AddEvent(std::make_shared<WouldWait>(fds[0]));
    const int writer = fds[1];
    WriteAll(writer, stream.data(), cut);

    CFrameCursor cursor;
    cursor.SetMaxBytes(max);
    const auto readRest = [&] { return cursor.ReadRest(device); };
    // With nothing there the first read waits; it happens after the cut.
    const std::size_t firstRead = cut > 0 ? cut : stream.size();
    const Result whole = Expected(stream, 0, max, firstRead);

    const std::optional<Result> early = Attempt(readRest, cursor);
    WriteAll(writer, stream.data() + cut, stream.size() - cut);
    ::shutdown(writer, SHUT_WR);
    if (early) {
        // Done before the cut's end: the frame was there whole, or its
        // failure was known.
        Check(Same(*early, whole), "a result before the cut differs from the plain parse", cut);
    } else if (!skipFirst) {
        const std::optional<Result> late = Attempt(readRest, cursor);
        Check(late.has_value(), "a complete stream still waits", cut);
        Check(Same(*late, whole), "the continued read differs from the plain parse", cut);
    } else {
        std::string failure;
        try {
            cursor.SkipRest(device);
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        if (!whole.failure.empty()) {
            Check(failure == whole.failure, "skipping fails otherwise than reading", cut);
        } else {
            Check(failure.empty(), "skipping a whole frame failed", cut);
            Check(!cursor.InFrame(), "skipping left the cursor inside a frame", cut);
            const std::size_t next = 4 + whole.body.size();
            const Result second = Expected(stream, next, max, stream.size() - next);
            const std::optional<Result> got = Attempt(readRest, cursor);
            Check(got.has_value(), "a complete stream still waits", cut);
            Check(Same(*got, second), "the frame after a skipped one differs", cut);
        }
    }
    ::close(writer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const bool skipFirst = (data[0] & 1) != 0;
    const std::uint64_t max = static_cast<std::uint64_t>(data[1]) | (std::uint64_t(data[2]) << 8);
    const std::string stream(reinterpret_cast<const char*>(data + 3),
                             std::min(size - 3, kMaxStream));
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) RunCut(stream, max, skipFirst, cut);
    return 0;
}
