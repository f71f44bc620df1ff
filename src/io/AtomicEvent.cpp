/*
 * Keeps a flag and its message under one mutex, so Check throws the text that Set stored with the
 * flag.
 */
#include "ostrim/AtomicEvent.h"

#include <stdexcept>
#include <utility>

namespace ostrim {
namespace io {
namespace event {

CAtomicEvent::CAtomicEvent() : set_(false) {}

CAtomicEvent::~CAtomicEvent() = default;

void CAtomicEvent::Set(std::string message) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // A repeated Set replaces the earlier message.
    message_ = std::move(message);
    set_ = true;
}

bool CAtomicEvent::IsSet() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return set_;
}

void CAtomicEvent::Check() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // IsSet locks again on this thread, which only a recursive mutex allows.
    if (IsSet()) throw std::runtime_error(message_);
}

}  // namespace event
}  // namespace io
}  // namespace ostrim
