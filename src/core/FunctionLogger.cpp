/*
 * Passes log messages to two caller-supplied functions, either of which may be empty. Both run
 * under the same recursive lock, so calls from different threads take turns while a function may
 * itself log here again.
 */
#include "ostrim/FunctionLogger.h"

#include <utility>

namespace ostrim {

CFunctionLogger::CFunctionLogger(InfoFunction info, ErrorFunction error)
    : info_(std::move(info)), error_(std::move(error)) {}

CFunctionLogger::~CFunctionLogger() = default;

void CFunctionLogger::Info(const std::string& text) noexcept {
    // Tested before the lock is taken, so a message that is filtered out never waits for another
    // thread's logging.
    if (!info_ || minimum_.load(std::memory_order_relaxed) > LogLevel::Info) return;
    try {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        info_(text);
    } catch (...) {
        // The library logs from destructors and error paths.
    }
}

void CFunctionLogger::Error(const std::string& text, const std::exception& e) noexcept {
    if (!error_ || minimum_.load(std::memory_order_relaxed) > LogLevel::Error) return;
    try {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        error_(text, e);
    } catch (...) {
    }
}

void CFunctionLogger::SetMinimumLevel(LogLevel level) noexcept { minimum_.store(level); }

LogLevel CFunctionLogger::GetMinimumLevel() const noexcept { return minimum_.load(); }

}  // namespace ostrim
