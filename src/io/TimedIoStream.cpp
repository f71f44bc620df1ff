#include "ostrim/TimedIoStream.h"

#include <stdexcept>
#include <utility>

#include "io/Frame.h"
#include "io/PipeGrowth.h"

namespace ostrim {
namespace io {

namespace {

constexpr std::uint64_t kFrameHeader = 4;

// Refuses a negative timeout while the pipe still owns both descriptors.
int WriteFdOf(const CPipe& pipe, std::chrono::seconds timeout) {
    if (timeout.count() < 0) throw std::invalid_argument("Negative timeout");
    return pipe.GetWriteFd();
}

// Makes the pipe forget its write end, which the write device already owns,
// while it keeps the read end.
void ForgetWriteEnd(CPipe& pipe) noexcept {
    try {
        CPipe readEndOnly(pipe.GetReadFd(), -1, nullptr);
        pipe.Detach();
        pipe = std::move(readEndOnly);  // swaps: the temporary ends up empty
    } catch (...) {
        // Could not build the replacement: better leak the read end than
        // let the pipe close the write end a second time.
        pipe.Detach();
    }
}

CInterruptibleIoDev AdoptReadEnd(CPipe& pipe) {
    try {
        return CInterruptibleIoDev(pipe.GetReadFd());
    } catch (...) {
        ForgetWriteEnd(pipe);
        throw;
    }
}

}  // namespace

CTimedIoStream::CTimedIoStream(CPipe&& pipe, std::chrono::seconds timeout)
    : writeDev_(WriteFdOf(pipe, timeout)),
      readDev_(AdoptReadEnd(pipe)),
      writeFd_(pipe.GetWriteFd()),
      readFd_(pipe.GetReadFd()) {
    pipe.Detach();
    if (timeout.count() != 0) {
        deadline_ = std::make_shared<event::CTimeoutEvent>(timeout);
        writeDev_.AddEvent(deadline_);
        readDev_.AddEvent(deadline_);
    }
}

CTimedIoStream::~CTimedIoStream() {
    // Members go in reverse order: the read device closes the read end
    // before the write device closes the write end.
    deadline_.reset();
}

void CTimedIoStream::Write(const std::string& text) {
    ResetEvent();
    FitPipeBuffer(writeFd_, kFrameHeader + text.size(), writePipeSize_);
    writeDev_.WriteString(text);
}

std::string CTimedIoStream::Read() {
    std::string text;
    ReadInto(text);
    return text;
}

void CTimedIoStream::ReadInto(std::string& text) {
    ResetEvent();
    frame::ReadInto(readDev_, text);
    // The length is known only once the message is here: the next one of
    // that size finds the larger buffer.
    FitPipeBuffer(readFd_, kFrameHeader + text.size(), readPipeSize_);
}

void CTimedIoStream::ResetEvent() {
    if (deadline_) deadline_->Reset();
}

}  // namespace io
}  // namespace ostrim
