/*
 * Builds raw wait statuses by hand, passes each with an error text to CProcessExitCode, and
 * compares the decoded success flag, exit code, signal and message with a table row. A second test
 * passes statuses of a stopped or continued child and expects the constructor itself to throw.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "ostrim/ProcessExitCode.h"

namespace {

using namespace std::string_literals;

// Raw statuses in the host's wait layout, written out so that the table does
// not depend on the macros under test.
constexpr int Exited(int code) { return code << 8; }
// The low seven bits hold the signal and 0x80 is the core flag. Signal 11 with a core gives 0x8b,
// and the decoder must still answer 11, not 139.
constexpr int Signalled(int signal, bool core = false) { return signal | (core ? 0x80 : 0); }
// A low byte of 0x7f marks a stopped child, with the signal one byte higher: Stopped(19) is
// 0x137f. The decoder must not take that for an exit with code 19 or a death by signal 127.
constexpr int Stopped(int signal) { return (signal << 8) | 0x7f; }
constexpr int kContinued = 0xffff;

struct Case {
    int status;
    std::string errorText;
    bool success;
    int exitCode;
    int signal;
    std::string message;
};

TEST(ProcessExitCode, DecodesStatusesAndDescribesThem) {
    const Case cases[] = {
        {Exited(0), "", true, 0, 0, "Process exited successfully."},
        {Exited(2), "boom", false, 2, 0, "Process exit with code: 2. Error message: boom"},
        {Exited(255), "", false, 255, 0, "Process exit with code: 255."},
        {Signalled(9), "", false, 0, 9, "Process killed by signal: 9."},
        {Signalled(11, true), "", false, 0, 11, "Process killed by signal: 11."},
        {Exited(0), "warning", true, 0, 0, "Process exited successfully. Error message: warning"},
        {Exited(1), "a\0b\n"s, false, 1, 0, "Process exit with code: 1. Error message: a\0b\n"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("status " + std::to_string(c.status));
        const CProcessExitCode code(c.status, c.errorText);
        EXPECT_EQ(static_cast<bool>(code), c.success);
        EXPECT_EQ(code.GetExitCode(), c.exitCode);
        EXPECT_EQ(code.GetSignal(), c.signal);
        EXPECT_EQ(code.GetErrorText(), c.errorText);
        try {
            code.GenerateException();
        } catch (const std::runtime_error& e) {
            // what() stops at a zero byte; compare the full text up to it.
            EXPECT_EQ(std::string(e.what()), std::string(c.message.c_str()));
        }
    }
}

TEST(ProcessExitCode, StatusThatIsNoEndingIsRefused) {
    for (const int status : {Stopped(19), Stopped(5), kContinued}) {
        SCOPED_TRACE(status);
        try {
            CProcessExitCode code(status, "any");
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unexpected exit status");
        }
    }
}

}  // namespace
