// Framed messages over the two descriptors of a CPipe, each message bounded
// by one time limit: every Write and every Read starts a fresh period of the
// full timeout, which covers the whole message. A timeout of 0 means no
// limit. The stream owns both descriptors from construction on (a device for
// each end closes it); the CPipe it was built from is left empty. One thread
// at a time; after an exception the stream may be out of step with its peer.
// A pipe buffer grows once a message larger than it passes (Linux), up to
// 256 KiB per direction.
#ifndef OSTRIM_TIMEDIOSTREAM_H
#define OSTRIM_TIMEDIOSTREAM_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "ostrim/ApiStream.h"
#include "ostrim/InterruptibleIoDev.h"
#include "ostrim/Pipe.h"
#include "ostrim/TimeoutEvent.h"
#include "ostrim/export.h"

namespace ostrim {
namespace io {

class OSTRIM_API CTimedIoStream : public IApiStream {
public:
    // Takes over the pipe's descriptors. If building a device fails, each
    // descriptor still has exactly one owner: the write device closes the
    // write end if it was built (the pipe forgets that end), the pipe keeps
    // the rest. A negative timeout is refused before anything is taken over.
    CTimedIoStream(CPipe&& pipe, std::chrono::seconds timeout);
    // Releases the deadline, then closes the read end, then the write end.
    ~CTimedIoStream() override;

    void Write(const std::string& text) override;
    std::string Read() override;
    // Read into memory that `text` already has (no fresh pages for a
    // message that fits).
    void ReadInto(std::string& text) override;
    // Starts a new period; does nothing without a time limit.
    void ResetEvent();

private:
    CInterruptibleIoDev writeDev_;
    CInterruptibleIoDev readDev_;
    std::shared_ptr<event::CTimeoutEvent> deadline_;
    // Both ends and their pipe buffers' sizes as this stream has seen them
    // (0: not asked yet, -1: left as they are for good).
    int writeFd_;
    int readFd_;
    int writePipeSize_ = 0;
    int readPipeSize_ = 0;
};

}  // namespace io
}  // namespace ostrim

#endif
