// Helpers shared by the io tests: the helper child's path, the child's pid
// from the log, a logger that refuses one line, a descriptor budget and a
// SIGCHLD disposition that is restored when the test ends.
#ifndef OSTRIM_TESTS_IO_PROCESSTESTSUPPORT_H
#define OSTRIM_TESTS_IO_PROCESSTESTSUPPORT_H

#include <signal.h>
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

// Sets the SIGCHLD handler for the scope of one test.
class SigchldDisposition {
public:
    explicit SigchldDisposition(void (*handler)(int));
    ~SigchldDisposition();
    SigchldDisposition(const SigchldDisposition&) = delete;
    SigchldDisposition& operator=(const SigchldDisposition&) = delete;

private:
    struct sigaction saved_ {};
};

}  // namespace ostrim_test

#endif
