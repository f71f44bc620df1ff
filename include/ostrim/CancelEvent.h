// An event that any thread sets to stop a wait at once. Besides its flag it
// has a wake-up descriptor that is readable exactly while the event is set:
// a device polls it beside its own descriptor (see
// CInterruptibleIoDev::SetCancelEvent), so a Set ends the wait within
// milliseconds instead of at the next 5-second slice. The descriptor is an
// eventfd, or a pipe where the system has none; the event owns it and
// closes it when destroyed. Every operation may run on several threads at
// once.
#ifndef OSTRIM_CANCELEVENT_H
#define OSTRIM_CANCELEVENT_H

#include <atomic>
#include <mutex>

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
    void Set() noexcept;
    // Unsets the event and makes the descriptor unreadable again.
    void Clear() noexcept;
    bool IsSet() const override;
    // Throws CCancelException "Call cancelled." once set.
    void Check() const override;
    // Readable while the event is set; the event keeps owning it.
    int GetWakeFd() const;

private:
    // Serialises Set and Clear, so that the descriptor is readable only
    // while the flag is set and a poll never wakes for nothing.
    std::mutex lock_;
    std::atomic<bool> set_{false};
    int readFd_ = -1;
    int writeFd_ = -1;  // the same as readFd_ for an eventfd
};

}  // namespace event
}  // namespace io
}  // namespace ostrim

#endif
