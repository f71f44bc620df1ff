#include "ostrim/StreamLogger.h"

#include <unistd.h>

#include "io/Platform.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <thread>

namespace ostrim {
namespace {

std::string UtcNow() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(millis));
    return text;
}

std::string ThreadId() {
#if OSTRIM_HAS_GETTID
    return std::to_string(static_cast<long>(::syscall(SYS_gettid)));
#else
    std::ostringstream id;
    id << std::this_thread::get_id();
    return id.str();
#endif
}

// The length of the well-formed UTF-8 sequence at the start of `p` (n bytes
// there) that encodes a character other than a C1 control (U+0080 to
// U+009F, which some terminals obey as escape sequences); 0 when there is
// none.
std::size_t PrintableUtf8Length(const unsigned char* p, std::size_t n) {
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (p[0] >= 0xC2 && p[0] <= 0xDF) {
        length = 2;
        if (p[0] == 0xC2) low = 0xA0;  // past the C1 controls
    } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
        length = 3;
        if (p[0] == 0xE0) low = 0xA0;   // no overlong forms
        if (p[0] == 0xED) high = 0x9F;  // no surrogates
    } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
        length = 4;
        if (p[0] == 0xF0) low = 0x90;   // no overlong forms
        if (p[0] == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (n < length || p[1] < low || p[1] > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    }
    return length;
}

// Line breaks as "\n" and "\r", so that a message stays one line; a
// backslash doubled, so that what looks like an escape always is one; other
// control characters but TAB, and bytes that are not UTF-8, as "\x1b" and
// the like, so that what a server writes to its standard error can neither
// drive the terminal nor spoil the log's encoding.
void AppendOneLine(std::string& line, const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size;) {
        const unsigned char c = bytes[i];
        const std::size_t utf8 = c >= 0x80 ? PrintableUtf8Length(bytes + i, size - i) : 0;
        if (utf8 > 0) {
            line.append(text, i, utf8);
            i += utf8;
            continue;
        }
        if (c == '\\') {
            line += "\\\\";
        } else if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else if (c == '\t' || (c >= 0x20 && c < 0x7F)) {
            line += static_cast<char>(c);
        } else {
            line += "\\x";
            line += kHex[c >> 4];
            line += kHex[c & 0xF];
        }
        ++i;
    }
}

void WriteAll(int fd, const std::string& line) {
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

CStreamLogger::CStreamLogger(std::ostream& stream) : stream_(&stream), fd_(-1) {}

CStreamLogger::CStreamLogger(int fd) : stream_(nullptr), fd_(fd) {}

CStreamLogger::~CStreamLogger() = default;

void CStreamLogger::Info(const std::string& text) noexcept {
    if (minimum_.load(std::memory_order_relaxed) > LogLevel::Info) return;
    Write("INFO", text, nullptr);
}

void CStreamLogger::Error(const std::string& text, const std::exception& e) noexcept {
    if (minimum_.load(std::memory_order_relaxed) > LogLevel::Error) return;
    Write("ERROR", text, e.what());
}

void CStreamLogger::SetMinimumLevel(LogLevel level) noexcept { minimum_.store(level); }

LogLevel CStreamLogger::GetMinimumLevel() const noexcept { return minimum_.load(); }

void CStreamLogger::Write(const char* level, const std::string& text, const char* what) noexcept {
    try {
        std::string line = UtcNow() + " " + level + " [" + ThreadId() + "] ";
        AppendOneLine(line, text);
        if (what) {
            line += ": ";
            AppendOneLine(line, what);
        }
        line += '\n';
        std::lock_guard<std::mutex> hold(lock_);
        if (stream_) {
            stream_->write(line.data(), static_cast<std::streamsize>(line.size()));
            stream_->flush();
        } else {
            WriteAll(fd_, line);
        }
    } catch (...) {
        // Out of memory or a stream set to throw: the message is lost.
    }
}

}  // namespace ostrim
