// An event that any thread sets to stop a wait at once. Besides its flag it
// has a wake-up descriptor that is readable exactly while the event is set:
// a device polls it beside its own descriptor (see
// CInterruptibleIoDev::SetCancelEvent), so a Set ends the wait within
// milliseconds instead of at the next 5-second slice. The descriptor is an
// eventfd, or a pipe where the system has none; the event owns it and
// closes it when destroyed. Every operation may run on several threads at
// once, and Set also in a signal handler (an atomic and one write).
//
// Without a lock between Set and Clear, a Set that overlaps a Clear may be
// lost, and may leave the descriptor readable with the event unset; a wait
// that wakes on it and finds the event unset calls Settle, which makes the
// descriptor unreadable again unless a Set has come meanwhile. The
// descriptor is never left unreadable while the event is set.
#ifndef OSTRIM_CANCELEVENT_H
#define OSTRIM_CANCELEVENT_H

#include <atomic>

#include "ostrim/CancelException.h"
#include "ostrim/Event.h"
#include "ostrim/export.h"

namespace ostrim {
namespace io {
namespace event {

class OSTRIM_API CCancelEvent : public IEvent {
public:
    // Auto takes an eventfd and falls back to a pipe; Pipe always takes the
    // pipe (so both kinds can be tested on one system).
    enum class WakeUp { Auto, Pipe };

    // Throws std::system_error when no descriptor can be had.
    explicit CCancelEvent(WakeUp kind = WakeUp::Auto);
    // The descriptor has one owner, and a copy would not wake the waits
    // that poll the original.
    CCancelEvent(const CCancelEvent&) = delete;
    CCancelEvent& operator=(const CCancelEvent&) = delete;
    ~CCancelEvent() override;

    // Sets the event and makes the descriptor readable; repeating it changes
    // nothing. Never throws: should the wake-up write fail, the flag is set
    // all the same and a waiting device sees it at its next slice.
    // Async-signal-safe; errno is left as it was.
    void Set() noexcept;
    // Unsets the event and makes the descriptor unreadable again.
    void Clear() noexcept;
    // For a wait that woke on the descriptor and found the event unset:
    // drains a wake-up left behind by a Set that overlapped a Clear.
    void Settle() noexcept;
    bool IsSet() const override;
    // Throws CCancelException "Call cancelled." once set.
    void Check() const override;
    // Readable while the event is set; the event keeps owning it.
    int GetWakeFd() const;

private:
    void Wake() noexcept;
    void Drain() noexcept;

    // Comes first in Set and Clear, so that the descriptor is never found
    // unreadable while the flag is set.
    std::atomic<bool> set_{false};
    int readFd_ = -1;
    int writeFd_ = -1;  // the same as readFd_ for an eventfd
};

}  // namespace event
}  // namespace io
}  // namespace ostrim

#endif
