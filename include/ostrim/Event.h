// Something a wait can be interrupted by: asked whether it has happened, and
// able to throw its own exception once it has. Devices hold events through
// shared pointers, so one event may sit in several devices. Whether an event
// may be touched from several threads is up to the implementation.
#ifndef OSTRIM_EVENT_H
#define OSTRIM_EVENT_H

#include "ostrim/export.h"

namespace ostrim {
namespace io {
namespace event {

class OSTRIM_API IEvent {
public:
    virtual bool IsSet() const = 0;
    // Returns normally while the event has not happened; throws once it has.
    virtual void Check() const = 0;
    virtual ~IEvent();
};

}  // namespace event
}  // namespace io
}  // namespace ostrim

#endif
