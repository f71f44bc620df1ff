#include "ostrim/Event.h"

namespace ostrim {
namespace io {
namespace event {

IEvent::~IEvent() = default;

}  // namespace event
}  // namespace io
}  // namespace ostrim
