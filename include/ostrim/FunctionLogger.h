// A logger that hands each message to functions of the program: the bridge
// to whatever logging library it already uses. An empty function drops the
// messages of its level (a level filter in its simplest form). The text is
// handed on unchanged: a server's standard error may bring control
// characters, NUL bytes and bytes that are not UTF-8, which the functions
// must escape themselves if their sink cares (CStreamLogger does).
// The logger owns copies of the functions. Info and Error may be called from
// any number of threads; the logger calls the functions one at a time (a
// function may log again through the same logger on its own thread). An
// exception thrown by a function is swallowed: logging never throws into the
// library. SetMinimumLevel drops the messages below a level before any
// function sees them; it may be called at any time, from any thread.
#ifndef OSTRIM_FUNCTIONLOGGER_H
#define OSTRIM_FUNCTIONLOGGER_H

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

#include "ostrim/ILogger.h"
#include "ostrim/export.h"

namespace ostrim {

class OSTRIM_API CFunctionLogger : public ILogger {
public:
    using InfoFunction = std::function<void(const std::string& text)>;
    using ErrorFunction = std::function<void(const std::string& text, const std::exception& e)>;

    CFunctionLogger(InfoFunction info, ErrorFunction error);
    CFunctionLogger(const CFunctionLogger&) = delete;
    CFunctionLogger& operator=(const CFunctionLogger&) = delete;
    ~CFunctionLogger() override;

    void Info(const std::string& text) noexcept override;
    void Error(const std::string& text, const std::exception& e) noexcept override;

    // Messages below `level` are dropped; LogLevel::Info (the default)
    // hands on everything.
    void SetMinimumLevel(LogLevel level) noexcept;
    LogLevel GetMinimumLevel() const noexcept;

private:
    std::recursive_mutex lock_;
    InfoFunction info_;
    ErrorFunction error_;
    std::atomic<LogLevel> minimum_{LogLevel::Info};
};

}  // namespace ostrim

#endif
