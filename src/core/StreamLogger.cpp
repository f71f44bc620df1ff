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

void AppendOneLine(std::string& line, const std::string& text) {
    for (char c : text) {
        if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else {
            line += c;
        }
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

void CStreamLogger::Info(const std::string& text) noexcept { Write("INFO", text, nullptr); }

void CStreamLogger::Error(const std::string& text, const std::exception& e) noexcept {
    Write("ERROR", text, e.what());
}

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
