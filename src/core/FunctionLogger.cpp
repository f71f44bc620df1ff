/*
 * Forwards log messages to two optional functions, one at a time under a shared lock, and lets
 * none of their exceptions out.
 */
#include "ostrim/FunctionLogger.h"

#include <utility>

namespace ostrim {

CFunctionLogger::CFunctionLogger(InfoFunction info, ErrorFunction error)
    : info_(std::move(info)), error_(std::move(error)) {}

CFunctionLogger::~CFunctionLogger() = default;

void CFunctionLogger::Info(const std::string& text) noexcept {
    if (!info_) return;
    try {
        // Recursive, so that a function which logs again on the same thread does not deadlock.
        std::lock_guard<std::recursive_mutex> hold(lock_);
        info_(text);
    } catch (...) {
        // The library logs from destructors and error paths.
    }
}

void CFunctionLogger::Error(const std::string& text, const std::exception& e) noexcept {
    if (!error_) return;
    try {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        error_(text, e);
    } catch (...) {
    }
}

}  // namespace ostrim
