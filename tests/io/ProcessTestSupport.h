// Helpers shared by the io tests: the helper child's path, the child's pid
// from the log, a logger that refuses one line and a descriptor budget.
#ifndef OSTRIM_TESTS_IO_PROCESSTESTSUPPORT_H
#define OSTRIM_TESTS_IO_PROCESSTESTSUPPORT_H

#include <sys/resource.h>

#include <string>
#include <vector>

#include "RecordingLogger.h"

namespace ostrim_test {

inline const std::string kHelper = OSTRIM_CHILD_HELPER;

// The pid from the "A child process has been created with pid " line; -1 if
// there is none.
int PidFromLog(const RecordingLogger& logger);

// Throws std::runtime_error("logger refused") for the first Info line that
// starts with `prefix`; records everything else.
class RefusingLogger : public RecordingLogger {
public:
    explicit RefusingLogger(std::string prefix);
    void Info(const std::string& text) override;

private:
    std::string prefix_;
    bool refused_ = false;
};

// Leaves exactly `free` descriptors that this process can still open, by
// lowering RLIMIT_NOFILE and filling the slots below it; undone on
// destruction.
class FdBudget {
public:
    explicit FdBudget(int free);
    ~FdBudget();
    FdBudget(const FdBudget&) = delete;
    FdBudget& operator=(const FdBudget&) = delete;

private:
    rlimit saved_{};
    std::vector<int> fillers_;
};

// Runs, before a FdBudget, what the budgeted code will meet: a pipe through
// `logger`, a caught std::system_error and an Error line on a second logger
// of the same type. UBSan checks a dynamic type the first time it meets it
// and needs a pipe of its own for that; afterwards the answer is cached.
void WarmUpWithoutBudget(const ostrim::LoggerPtr& logger);

}  // namespace ostrim_test

#endif
