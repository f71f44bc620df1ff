// A byte device over one descriptor, used for both reading and writing, that
// waits for readiness with poll in slices of 5 seconds and asks its events
// before every slice; a set event ends the wait with that event's exception.
// The device owns its descriptor from construction on and closes it when
// destroyed; the events are shared with whoever else holds them.
// One thread at a time performs Read, Write or a wait; only the events
// themselves may be set from elsewhere (see CAtomicEvent).
#ifndef OSTRIM_INTERRUPTIBLEIODEV_H
#define OSTRIM_INTERRUPTIBLEIODEV_H

#include <memory>
#include <vector>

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

    // Events are asked in the order added; there is no removal. Not to be
    // called while another thread waits on this device.
    void AddEvent(std::shared_ptr<io::event::IEvent> event);

    void WaitForRead();
    void WaitForWrite();
    void WaitForAny();
    // Returns once the descriptor is ready for one of `events` or has hung
    // up. Events are asked at the start and after every 5-second slice
    // without readiness; readiness within a slice wins. A poll interrupted
    // by a signal is repeated for what remains of its slice.
    void Wait(short events);
    // Check() on every event in order; the first one set throws.
    void CheckEvents() const;
    // Turns POLLERR on `fd` into an exception; never returns.
    [[noreturn]] static void HandleError(int fd);

private:
    // Wait without the first CheckEvents, for a caller that has just asked.
    void WaitAfterCheck(short events);

    int fd_;
    std::vector<std::shared_ptr<io::event::IEvent>> events_;
};

}  // namespace ostrim

#endif
