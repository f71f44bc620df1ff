// A logger that writes one line per message to a std::ostream or a file
// descriptor:
//   2026-01-31T12:34:56.789Z INFO [4242] text
//   2026-01-31T12:34:56.789Z ERROR [4242] text: what()
// with the time in UTC to the millisecond and the thread's id (the kernel's
// thread id on Linux). Line breaks inside a text are written as "\n" and
// "\r", so that a message stays one line; other control characters but TAB,
// C1 controls and bytes that are not well-formed UTF-8 as "\x" and two hex
// digits ("\x1b" for ESC), so that what a server writes to its standard
// error can neither drive a terminal nor spoil the log's encoding. A
// backslash is written as "\\", so that an escaped byte and the same
// text in a message can be told apart.
// The logger neither owns nor closes the stream or the descriptor; they must
// outlive it. Info and Error may be called from any number of threads: each
// line is written whole under the logger's lock (to a descriptor, in one
// write(2) where the system allows), so lines never interleave; share one
// logger per stream rather than making several. A failed write is dropped:
// logging never throws into the library.
// SetMinimumLevel(LogLevel::Error) keeps the Info lines (the library's
// steps, a server's standard error) out of the log; the lines written are
// the same. It may be called at any time, from any thread.
#ifndef OSTRIM_STREAMLOGGER_H
#define OSTRIM_STREAMLOGGER_H

#include <atomic>
#include <exception>
#include <mutex>
#include <ostream>
#include <string>

#include "ostrim/ILogger.h"
#include "ostrim/export.h"

namespace ostrim {

class OSTRIM_API CStreamLogger : public ILogger {
public:
    explicit CStreamLogger(std::ostream& stream);
    explicit CStreamLogger(int fd);
    CStreamLogger(const CStreamLogger&) = delete;
    CStreamLogger& operator=(const CStreamLogger&) = delete;
    ~CStreamLogger() override;

    void Info(const std::string& text) noexcept override;
    void Error(const std::string& text, const std::exception& e) noexcept override;

    // Messages below `level` are dropped; LogLevel::Info (the default)
    // writes everything.
    void SetMinimumLevel(LogLevel level) noexcept;
    LogLevel GetMinimumLevel() const noexcept;

private:
    void Write(const char* level, const std::string& text, const char* what) noexcept;

    std::mutex lock_;
    std::ostream* stream_;  // null when writing to fd_
    int fd_;
    std::atomic<LogLevel> minimum_{LogLevel::Info};
};

}  // namespace ostrim

#endif
