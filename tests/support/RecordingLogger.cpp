/*
 * Formats each message into one line and appends it under the lock; the queries work on a copy.
 */
#include "RecordingLogger.h"

#include <algorithm>

namespace ostrim_test {

void RecordingLogger::Info(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.push_back("I " + text);
}

void RecordingLogger::Error(const std::string& text, const std::exception& e) {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.push_back("E " + text + " | " + e.what());
}

std::vector<std::string> RecordingLogger::Lines() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
}

bool RecordingLogger::Has(const std::string& line) const {
    // Lines() takes the lock itself. Holding it here as well would deadlock, since std::mutex is
    // not recursive.
    auto lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool RecordingLogger::HasPrefix(const std::string& prefix) const {
    auto lines = Lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        // compare stops at the line's end, so a line shorter than the prefix is merely unequal.
        return l.compare(0, prefix.size(), prefix) == 0;
    });
}

}  // namespace ostrim_test
