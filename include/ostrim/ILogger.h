// Receives the library's diagnostics: Info for one line per step, Error for a
// caught exception with a line of context. The library may call a logger from
// any thread it runs on; CApiEmptyLogger, used where none is given, does
// nothing and is safe from any number of threads.
#ifndef OSTRIM_ILOGGER_H
#define OSTRIM_ILOGGER_H

#include <exception>
#include <memory>
#include <string>

#include "ostrim/export.h"

namespace ostrim {

class OSTRIM_API ILogger {
public:
    virtual ~ILogger();
    virtual void Info(const std::string& text) = 0;
    virtual void Error(const std::string& text, const std::exception& e) = 0;
};

class OSTRIM_API CApiEmptyLogger : public ILogger {
public:
    ~CApiEmptyLogger() override;
    void Info(const std::string& text) noexcept override;
    void Error(const std::string& text, const std::exception& e) noexcept override;
};

using LoggerPtr = std::shared_ptr<ILogger>;

// The levels of the library's messages, least severe first; a logger with a
// minimum level drops what is below it (CStreamLogger, CFunctionLogger).
enum class LogLevel { Info, Error };

}  // namespace ostrim

#endif
