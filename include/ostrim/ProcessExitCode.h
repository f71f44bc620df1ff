// How a child process ended: the exit code or the signal decoded from a raw
// wait status, together with the child's collected standard error output.
// A plain value (copied and moved as a whole, holds no system resources); one
// thread at a time, like any other value.
#ifndef OSTRIM_PROCESSEXITCODE_H
#define OSTRIM_PROCESSEXITCODE_H

#include <string>

#include "ostrim/export.h"

class OSTRIM_API CProcessExitCode {
public:
    // Decodes a status as waitpid stores it. Throws std::runtime_error
    // "Unexpected exit status" for a status that is not an ending (stopped,
    // continued).
    CProcessExitCode(int status, std::string errorText);

    // True exactly for a normal exit with code 0.
    explicit operator bool() const;

    // 0 unless the process exited normally.
    int GetExitCode() const;
    // 0 unless a signal ended the process.
    int GetSignal() const;
    // The child's standard error, byte for byte.
    const std::string& GetErrorText() const;

    // Throws std::runtime_error describing the ending; never returns, also
    // not for a successful ending.
    [[noreturn]] void GenerateException() const;

private:
    int exitCode_;
    int signal_;
    std::string errorText_;
};

#endif
