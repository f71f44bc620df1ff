// A logger for tests: keeps every line, "I " + text for Info and
// "E " + text + " | " + what() for Error. Safe from several threads.
#ifndef OSTRIM_TESTS_RECORDINGLOGGER_H
#define OSTRIM_TESTS_RECORDINGLOGGER_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostrim/ILogger.h"

namespace ostrim_test {

class RecordingLogger : public ostrim::ILogger {
public:
    void Info(const std::string& text) override;
    void Error(const std::string& text, const std::exception& e) override;
    std::vector<std::string> Lines() const;
    // Whether some line equals `line` exactly / starts with `prefix`.
    bool Has(const std::string& line) const;
    bool HasPrefix(const std::string& prefix) const;

private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

}  // namespace ostrim_test

#endif
