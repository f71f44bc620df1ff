/*
 * Swaps a signal's action on construction and back on destruction, so objects for the same signal
 * must end in reverse order.
 */
#include "SignalDisposition.h"

namespace ostrim_test {

SignalDisposition::SignalDisposition(int signal, void (*handler)(int), int flags)
    : signal_(signal) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(signal_, &action, &saved_);
}

SignalDisposition::~SignalDisposition() { sigaction(signal_, &saved_, nullptr); }

}  // namespace ostrim_test
