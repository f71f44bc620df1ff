/*
 * Discards everything logged through it, and defines the logger interface's destructor out of
 * line.
 */
#include "ostrim/ILogger.h"

namespace ostrim {

ILogger::~ILogger() = default;

CApiEmptyLogger::~CApiEmptyLogger() = default;

void CApiEmptyLogger::Info(const std::string&) noexcept {}

void CApiEmptyLogger::Error(const std::string&, const std::exception&) noexcept {}

}  // namespace ostrim
