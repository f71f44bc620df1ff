// Framed messages over the two descriptors of a CPipe, each message bounded
// by one time limit: every Write and every Read starts a fresh period of the
// full timeout, which covers the whole message. A timeout of 0 means no
// limit. The stream owns both descriptors from construction on (a device for
// each end closes it); the CPipe it was built from is left empty. One thread
// at a time, except Cancel and ClearCancel; after an exception from Write or
// Read the stream may be out of step with its peer.
//
// Exchange carries a request and its answer and keeps the stream aligned
// across exchanges that end early (the late-answer rule of IExchangeStream):
// the stream remembers whether an answer is owed and how much of it, its
// length included, has been read. The drain, the write and the read of an
// exchange without a deadline get a full period each; an exchange with a
// deadline is bounded by it alone, to within a few milliseconds. A Cancel
// wakes the waits at once through a wake-up descriptor that the stream
// owns beside the pipe's two; Cancel is async-signal-safe. Before a request
// is written, no byte may be waiting beyond an owed answer: one there (a
// peer that answered a request twice) breaks the stream with
// std::runtime_error "The stream is out of step with its peer: bytes
// arrived while no answer was owed", rather than have every later answer
// read one exchange late. An exchange made inside a CCallScope is bounded
// by the scope as well: it ends by the scope's deadline if that comes first
// (the own limit or the exchange's deadline still applying), and within
// milliseconds of a cancel of one of its tokens, with the same late-answer
// rule.
//
// A pipe buffer grows once a message larger than it passes (Linux), up to
// 256 KiB per direction; a refusal leaves it as it is.
#ifndef OSTRIM_TIMEDIOSTREAM_H
#define OSTRIM_TIMEDIOSTREAM_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ostrim/CancelEvent.h"
#include "ostrim/ExchangeStream.h"
#include "ostrim/InterruptibleIoDev.h"
#include "ostrim/Pipe.h"
#include "ostrim/TimeoutEvent.h"
#include "ostrim/export.h"

namespace ostrim {
namespace io {

class CFrameCursor;

class OSTRIM_API CTimedIoStream : public IExchangeStream {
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
    // Starts a new period; does nothing without a time limit.
    void ResetEvent();
    // Writes `text` as one message before `deadline` (none: within the
    // stream's own limit) and says whether it went out whole. It is tried
    // once without waiting first: a pipe reports room only while a whole
    // page is free, though a small message may fit all the same. False, with
    // nothing written, when the deadline passes first or the reader has
    // gone; a message cut inside its frame breaks the stream. Not for a
    // request: it takes no part in the late-answer bookkeeping.
    bool WriteBefore(const std::string& text, std::optional<Clock::time_point> deadline);

    std::string Exchange(std::string request, std::optional<Clock::time_point> deadline) override;
    void Cancel() override;
    void ClearCancel() override;
    bool IsBroken() const override;
    bool IsAnswerOwed() const override;

    // The longest message Read and Exchange accept; 0, the default, sets no
    // limit. A longer announced length fails at once with std::runtime_error
    // "Frame length <n> exceeds the limit of <max> bytes", and in Exchange
    // breaks the stream: such a length mostly means the peer's output is out
    // of step (text where a length should be). Set before the first message.
    void SetMaxMessageBytes(std::uint64_t maxBytes);

private:
    class OwnLimit;
    class DeadlineScope;

    void Drain();
    void RefuseStrayInput();
    void WriteRequest(const std::string& request);
    void FitAnswerPipe(const std::string& text) noexcept;

    CInterruptibleIoDev writeDev_;
    CInterruptibleIoDev readDev_;
    std::shared_ptr<event::CTimeoutEvent> deadline_;
    // The devices ask deadline_ through this switch, which an exchange with
    // a deadline of its own turns off.
    std::shared_ptr<OwnLimit> ownLimit_;
    std::shared_ptr<event::CCancelEvent> cancel_;
    std::unique_ptr<CFrameCursor> answer_;
    bool owed_ = false;
    bool broken_ = false;
    std::uint64_t maxMessageBytes_ = 0;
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
