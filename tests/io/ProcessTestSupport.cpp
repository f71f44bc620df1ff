/*
 * Finds a child's pid in recorded log lines, makes a chosen log line throw, and uses up
 * descriptors until opening one more fails. The descriptor limit covers the whole process and
 * lasts until the FdBudget is destroyed. Whatever needs spare descriptors must therefore run
 * first, which is the warm-up's job.
 */
#include "ProcessTestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "FdCount.h"
#include "ostrim/Pipe.h"

namespace ostrim_test {

int PidFromLog(const RecordingLogger& logger) {
    const std::string prefix = "I A child process has been created with pid ";
    for (const auto& line : logger.Lines())
        if (line.compare(0, prefix.size(), prefix) == 0)
            return std::stoi(line.substr(prefix.size()));
    return -1;
}

RefusingLogger::RefusingLogger(std::string prefix) : prefix_(std::move(prefix)) {}

void RefusingLogger::Info(const std::string& text) {
    if (!refused_ && text.compare(0, prefix_.size(), prefix_) == 0) {
        refused_ = true;
        throw std::runtime_error("logger refused");
    }
    RecordingLogger::Info(text);
}

FdBudget::FdBudget(int free) {
    if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error("getrlimit failed");
    rlimit lowered = saved_;
    // Only the soft limit drops, so the destructor can raise it again without privileges. If the
    // last descriptor listed is 9, the limit becomes 73 and the loop can open numbers up to 72.
    lowered.rlim_cur = static_cast<rlim_t>(*OpenFds().rbegin() + 64);
    if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit failed");
    for (;;) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd == -1) break;
        fillers_.push_back(fd);
    }
    // Stops early when there are fewer fillers than `free`.
    for (int i = 0; i < free && !fillers_.empty(); ++i) {
        close(fillers_.back());
        fillers_.pop_back();
    }
}

FdBudget::~FdBudget() {
    for (int fd : fillers_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
}

void WarmUpWithoutBudget(const ostrim::LoggerPtr& logger) {
    CPipe::Create(logger);
    RecordingLogger other;
    try {
        throw std::system_error(EMFILE, std::generic_category(), "warm-up");
    } catch (const std::system_error& e) {
        static_cast<void>(e.code());
        static_cast<void>(e.what());
        other.Error("warm-up", e);
        const std::exception& base = e;
        static_cast<void>(base.what());
    }
}

}  // namespace ostrim_test
