#include "ostrim/TimedIoStream.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "io/Frame.h"
#include "io/FrameCursor.h"
#include "io/PipeGrowth.h"
#include "io/SystemError.h"
#include "ostrim/CallScope.h"

namespace ostrim {
namespace io {

namespace {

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

constexpr std::uint64_t kFrameHeader = 4;  // the length field

// A request up to this size goes out as one write of length and body, so
// that while the pipe has room nothing can cut it; a longer one is written
// as the framing does it, and a limit or a cancel may cut it in the middle.
constexpr std::size_t kWholeFrameBytes = 64 * 1024;

// Counts what has gone out, also when a later step throws, so that a
// request cut inside its frame can be told from one that never started.
class CountingWriter : public IIoDev {
public:
    explicit CountingWriter(CInterruptibleIoDev& device) : device_(device) {}
    std::uint64_t Read(unsigned char*, std::uint64_t) override {
        throw std::logic_error("CountingWriter only writes");
    }
    std::uint64_t Write(const unsigned char* data, std::uint64_t size) override {
        std::uint64_t total = 0;
        while (total < size) {
            const std::uint64_t count = device_.WriteSome(data + total, size - total);
            total += count;
            written_ += count;
        }
        return total;
    }
    std::uint64_t Written() const { return written_; }

private:
    CInterruptibleIoDev& device_;
    std::uint64_t written_ = 0;
};

}  // namespace

// The stream's own limit as the devices see it: off while an exchange
// with a deadline runs.
class CTimedIoStream::OwnLimit : public event::IEvent {
public:
    explicit OwnLimit(std::shared_ptr<event::CTimeoutEvent> limit) : limit_(std::move(limit)) {}
    bool IsSet() const override { return on_ && limit_->IsSet(); }
    void Check() const override {
        if (on_) limit_->Check();
    }
    void Switch(bool on) { on_ = on; }

private:
    std::shared_ptr<event::CTimeoutEvent> limit_;
    bool on_ = true;
};

// Puts an exchange's deadline on both devices in place of the own limit,
// and the calling thread's call scope on top of either (its deadline, its
// tokens), and takes them off again however the exchange ends.
class CTimedIoStream::DeadlineScope {
public:
    DeadlineScope(CTimedIoStream& stream, std::optional<Clock::time_point> deadline)
        : stream_(stream), replacesOwnLimit_(deadline.has_value()) {
        if (replacesOwnLimit_ && stream_.ownLimit_) stream_.ownLimit_->Switch(false);
        const std::optional<Clock::time_point> bound = CCallScope::DeadlineFor(deadline);
        if (bound) {
            bounded_ = true;
            stream_.writeDev_.SetDeadline(bound);
            stream_.readDev_.SetDeadline(bound);
        }
        if (const CCallScope* scope = CCallScope::Current()) {
            tokens_ = true;
            stream_.writeDev_.SetCancelTokens(&scope->GetTokens());
            stream_.readDev_.SetCancelTokens(&scope->GetTokens());
        }
    }
    ~DeadlineScope() {
        if (replacesOwnLimit_ && stream_.ownLimit_) stream_.ownLimit_->Switch(true);
        if (bounded_) {
            stream_.writeDev_.SetDeadline(std::nullopt);
            stream_.readDev_.SetDeadline(std::nullopt);
        }
        if (tokens_) {
            stream_.writeDev_.SetCancelTokens(nullptr);
            stream_.readDev_.SetCancelTokens(nullptr);
        }
    }
    DeadlineScope(const DeadlineScope&) = delete;
    DeadlineScope& operator=(const DeadlineScope&) = delete;

private:
    CTimedIoStream& stream_;
    bool replacesOwnLimit_;
    bool bounded_ = false;
    bool tokens_ = false;
};

CTimedIoStream::CTimedIoStream(CPipe&& pipe, std::chrono::seconds timeout)
    : writeDev_(WriteFdOf(pipe, timeout)),
      readDev_(AdoptReadEnd(pipe)),
      writeFd_(pipe.GetWriteFd()),
      readFd_(pipe.GetReadFd()) {
    pipe.Detach();
    if (timeout.count() != 0) {
        deadline_ = std::make_shared<event::CTimeoutEvent>(timeout);
        ownLimit_ = std::make_shared<OwnLimit>(deadline_);
        writeDev_.AddEvent(ownLimit_);
        readDev_.AddEvent(ownLimit_);
    }
    cancel_ = std::make_shared<event::CCancelEvent>();
    writeDev_.SetCancelEvent(cancel_);
    readDev_.SetCancelEvent(cancel_);
    answer_ = std::make_unique<CFrameCursor>();
}

CTimedIoStream::~CTimedIoStream() {
    // Members go in reverse order: the read device closes the read end
    // before the write device closes the write end.
    deadline_.reset();
    ownLimit_.reset();
}

void CTimedIoStream::Write(const std::string& text) {
    ResetEvent();
    FitPipeBuffer(writeFd_, kFrameHeader + text.size(), writePipeSize_);
    writeDev_.WriteString(text);
}

std::string CTimedIoStream::Read() {
    ResetEvent();
    std::string text;
    frame::ReadInto(readDev_, text, maxMessageBytes_);
    FitAnswerPipe(text);
    return text;
}

void CTimedIoStream::SetMaxMessageBytes(std::uint64_t maxBytes) {
    maxMessageBytes_ = maxBytes;
    answer_->SetMaxBytes(maxBytes);
}

void CTimedIoStream::FitAnswerPipe(const std::string& text) noexcept {
    // The length is known only once the message is here: the next one of
    // that size finds the larger buffer.
    FitPipeBuffer(readFd_, kFrameHeader + text.size(), readPipeSize_);
}

void CTimedIoStream::ResetEvent() {
    if (deadline_) deadline_->Reset();
}

std::string CTimedIoStream::Exchange(std::string request,
                                     std::optional<Clock::time_point> deadline) {
    const DeadlineScope scope(*this, deadline);
    try {
        if (owed_) Drain();
        RefuseStrayInput();
        WriteRequest(request);
        answer_->Reuse(std::move(request));  // its memory takes the answer
        ResetEvent();
        // The server has yet to read the request, so a read now would only
        // find the pipe empty: wait first, saving that call.
        readDev_.WaitForRead();
        std::string answer = answer_->ReadRest(readDev_);
        owed_ = false;
        FitAnswerPipe(answer);
        return answer;
    } catch (const event::CTimeoutException&) {
        throw;  // a limit or a cancel: whatever is owed stays owed
    } catch (const std::length_error&) {
        throw;  // a request too long for a frame, refused before writing
    } catch (...) {
        broken_ = true;
        throw;
    }
}

void CTimedIoStream::Drain() {
    ResetEvent();
    answer_->SkipRest(readDev_);
    owed_ = false;
}

void CTimedIoStream::RefuseStrayInput() {
    // Frames carry no request number: a byte that came while no answer was
    // owed (a second answer to one request) would be read as the answer to
    // this one, and every later answer would be one call late. Bytes that
    // came right behind the last answer were found as it was read.
    constexpr const char* kOutOfStep =
        "The stream is out of step with its peer: bytes arrived while no answer was owed";
    if (answer_->Overran()) throw std::runtime_error(kOutOfStep);
    unsigned char byte = 0;
    for (;;) {
        const ssize_t count = ::read(readFd_, &byte, 1);
        if (count > 0) throw std::runtime_error(kOutOfStep);
        // Nothing there, or the end of the stream or an error, which the
        // read of the answer meets again.
        if (count == 0 || errno != EINTR) return;
    }
}

void CTimedIoStream::WriteRequest(const std::string& request) {
    ResetEvent();
    FitPipeBuffer(writeFd_, kFrameHeader + request.size(), writePipeSize_);
    CountingWriter writer(writeDev_);
    try {
        if (request.size() <= kWholeFrameBytes) {
            // Length and body in one write: a limit or a cancel asked between
            // two writes would cut even a small request.
            const auto header = frame::Header(request.size());
            std::string whole;
            whole.reserve(header.size() + request.size());
            whole.append(header.begin(), header.end()).append(request);
            writer.Write(reinterpret_cast<const unsigned char*>(whole.data()), whole.size());
        } else {
            writer.WriteString(request);
        }
    } catch (const event::CTimeoutException&) {
        if (writer.Written() > 0) broken_ = true;  // the peer holds half a frame
        throw;
    }
    owed_ = true;
}

bool CTimedIoStream::WriteBefore(const std::string& text,
                                 std::optional<Clock::time_point> deadline) {
    const DeadlineScope scope(*this, deadline);
    ResetEvent();
    const auto header = frame::Header(text.size());
    std::string whole(header.begin(), header.end());
    whole += text;
    // A reader that has gone shows as an error here, before a write could
    // raise SIGPIPE.
    pollfd record{writeFd_, POLLOUT, 0};
    while (::poll(&record, 1, 0) == -1) {
        if (errno != EINTR) sys::ThrowErrno("Failed to call poll");
    }
    if (record.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
    std::size_t written = 0;
    for (;;) {
        const ssize_t count = ::write(writeFd_, whole.data(), whole.size());
        if (count >= 0) {
            written = static_cast<std::size_t>(count);
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        broken_ = true;
        sys::ThrowErrno("Failed to write data");
    }
    if (written == whole.size()) return true;
    CountingWriter writer(writeDev_);
    try {
        writer.Write(reinterpret_cast<const unsigned char*>(whole.data()) + written,
                     whole.size() - written);
    } catch (const event::CTimeoutException&) {
        if (written + writer.Written() > 0) broken_ = true;  // the peer holds half a frame
        return false;
    } catch (...) {
        broken_ = true;
        throw;
    }
    return true;
}

void CTimedIoStream::Cancel() { cancel_->Set(); }

void CTimedIoStream::ClearCancel() { cancel_->Clear(); }

bool CTimedIoStream::IsBroken() const { return broken_; }

bool CTimedIoStream::IsAnswerOwed() const { return owed_; }

}  // namespace io
}  // namespace ostrim
