#include "ostrim/ProcessExitCode.h"

#include <stdexcept>
#include <utility>

CProcessExitCode::CProcessExitCode(int status, std::string errorText)
    : exitCode_(0), signal_(0), errorText_(std::move(errorText)) {
    // The host's wait-status layout: low 8 bits zero for a normal exit, with
    // the code in bits 8-15; a signal number in the low 7 bits (bit 7 is the
    // core-dump flag) with bits 8-15 zero; anything else is no ending.
    const int low = status & 0xff;
    const int high = (status >> 8) & 0xff;
    if (low == 0) {
        exitCode_ = high;
    } else if (high != 0) {
        throw std::runtime_error("Unexpected exit status");
    } else {
        signal_ = status & 0x7f;
    }
}

CProcessExitCode::operator bool() const { return exitCode_ == 0 && signal_ == 0; }

int CProcessExitCode::GetExitCode() const { return exitCode_; }

int CProcessExitCode::GetSignal() const { return signal_; }

const std::string& CProcessExitCode::GetErrorText() const { return errorText_; }

void CProcessExitCode::GenerateException() const {
    std::string text;
    if (exitCode_ != 0)
        text = "Process exit with code: " + std::to_string(exitCode_) + ".";
    else if (signal_ != 0)
        text = "Process killed by signal: " + std::to_string(signal_) + ".";
    else
        text = "Process exited successfully.";
    if (!errorText_.empty()) text += " Error message: " + errorText_;
    throw std::runtime_error(text);
}
