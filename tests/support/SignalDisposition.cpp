#include "SignalDisposition.h"

namespace ostrim_test {

SignalDisposition::SignalDisposition(int signal, void (*handler)(int)) : signal_(signal) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal_, &action, &saved_);
}

SignalDisposition::~SignalDisposition() { sigaction(signal_, &saved_, nullptr); }

}  // namespace ostrim_test
