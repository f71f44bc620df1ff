// An event that another thread sets to stop a wait, with the message that the
// interrupted operation then throws as a std::runtime_error. All operations
// may run on several threads at once: a recursive mutex guards flag and
// message.
#ifndef OSTRIM_ATOMICEVENT_H
#define OSTRIM_ATOMICEVENT_H

#include <mutex>
#include <string>

#include "ostrim/Event.h"
#include "ostrim/export.h"

namespace ostrim {
namespace io {
namespace event {

class OSTRIM_API CAtomicEvent : public IEvent {
public:
    CAtomicEvent();
    ~CAtomicEvent() override;
    // The mutex cannot be copied, and a copy would not be the event a waiting
    // device holds.
    CAtomicEvent(const CAtomicEvent&) = delete;
    CAtomicEvent& operator=(const CAtomicEvent&) = delete;

    // Sets the event for good; a later call only replaces the message.
    void Set(std::string message);
    bool IsSet() const override;
    // Throws std::runtime_error with the stored message once set.
    void Check() const override;

private:
    // Recursive: Check holds it while calling IsSet.
    mutable std::recursive_mutex lock_;
    bool set_;
    std::string message_;
};

}  // namespace event
}  // namespace io
}  // namespace ostrim

#endif
