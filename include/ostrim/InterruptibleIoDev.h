// A byte device over one descriptor, used for both reading and writing, that
// waits for readiness with poll in slices of 5 seconds and asks its events
// before every slice; a set event ends the wait with that event's exception.
// The device owns its descriptor from construction on and closes it when
// destroyed; the events are shared with whoever else holds them.
// One thread at a time performs Read, Write or a wait; only the events
// themselves may be set from elsewhere (see CAtomicEvent, CCancelEvent).
//
// Two bounds come on top of the events: a cancel event whose wake-up
// descriptor sits in the same poll, so that a Set from another thread ends
// a wait at once, and a deadline on the steady clock, which no poll
// outlasts (it waits for whichever comes first: readiness, the end of the
// slice, the deadline). Both are set by the thread that uses the device,
// and so are the tokens of a call scope (CCancelToken), whose descriptors
// are polled as well.
#ifndef OSTRIM_INTERRUPTIBLEIODEV_H
#define OSTRIM_INTERRUPTIBLEIODEV_H

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "ostrim/CancelEvent.h"
#include "ostrim/CancelToken.h"
#include "ostrim/Event.h"
#include "ostrim/IoDev.h"
#include "ostrim/export.h"

namespace ostrim {

class OSTRIM_API CInterruptibleIoDev : public IIoDev {
public:
    // Switches `fd` to non-blocking mode, keeping its other status flags. If
    // that fails it throws and does not take the descriptor: the caller
    // still owns it.
    explicit CInterruptibleIoDev(int fd);
    // A descriptor has exactly one owner.
    CInterruptibleIoDev(const CInterruptibleIoDev&) = delete;
    CInterruptibleIoDev& operator=(const CInterruptibleIoDev&) = delete;
    // Closes the descriptor, ignoring the result.
    ~CInterruptibleIoDev() override;

    // Repeat until `size` bytes are transferred (or, for Read, the stream
    // ends), asking the events before every system call. Read tries the
    // read first and waits only when it would block; Write waits for
    // readiness before every write. Interrupted calls (EINTR) are retried.
    // A size of 0 returns 0 at once, without waiting and without asking the
    // events.
    std::uint64_t Read(unsigned char* buffer, std::uint64_t size) override;
    std::uint64_t Write(const unsigned char* data, std::uint64_t size) override;
    // One step of Read or Write, for a caller that must know how far a
    // transfer got when a later step throws: asks the events, waits as
    // needed, and returns after the first system call that moved bytes
    // (1..size of them; for ReadSome 0 means the stream has ended). A
    // size of 0 returns 0 at once, like Read and Write.
    std::uint64_t ReadSome(unsigned char* buffer, std::uint64_t size);
    std::uint64_t WriteSome(const unsigned char* data, std::uint64_t size);

    // Events are asked in the order added; there is no removal. Not to be
    // called while another thread waits on this device.
    void AddEvent(std::shared_ptr<io::event::IEvent> event);
    // Asked after the added events, and its wake-up descriptor is polled
    // beside the device's own. One per device: a second call replaces the
    // first, an empty pointer removes it. Not while another thread waits.
    void SetCancelEvent(std::shared_ptr<io::event::CCancelEvent> event);
    // Tokens asked after the cancel event, their descriptors polled beside
    // it; nullptr removes them. The caller keeps the vector and its tokens
    // alive until it removes them. Not while another thread waits.
    void SetCancelTokens(const std::vector<std::shared_ptr<CCancelToken>>* tokens);
    // Once the steady clock has reached `deadline`, every wait and every
    // transfer step throws CTimeoutException "Timeout exceeded."; polls
    // last no longer than what remains. An empty value removes the bound.
    // Not while another thread waits.
    void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);

    void WaitForRead();
    void WaitForWrite();
    void WaitForAny();
    // Returns once the descriptor is ready for one of `events` or has hung
    // up. Events are asked at the start and after every 5-second slice
    // without readiness (a slice ends early at the deadline or when the
    // cancel event is set); readiness within a slice wins. A poll
    // interrupted by a signal is repeated for what remains of its slice.
    void Wait(short events);
    // Check() on every event in order, then on the cancel event, then on
    // the tokens, then the deadline; the first one set throws.
    void CheckEvents() const;
    // Turns POLLERR on `fd` into an exception; never returns.
    [[noreturn]] static void HandleError(int fd);

private:
    // Wait without the first CheckEvents, for a caller that has just asked.
    void WaitAfterCheck(short events);

    // How long the next poll may last: a slice, or less before the deadline.
    int SliceMilliseconds() const;

    int fd_;
    std::vector<std::shared_ptr<io::event::IEvent>> events_;
    std::shared_ptr<io::event::CCancelEvent> cancel_;
    const std::vector<std::shared_ptr<CCancelToken>>* tokens_ = nullptr;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace ostrim

#endif
