// Sets one signal's handler for the scope of a test and restores the earlier
// disposition afterwards (SIGPIPE ignored, SIGCHLD ignored, ...).
#ifndef OSTRIM_TESTS_SIGNALDISPOSITION_H
#define OSTRIM_TESTS_SIGNALDISPOSITION_H

#include <signal.h>

namespace ostrim_test {

class SignalDisposition {
public:
    // `flags` go to sa_flags (SA_RESTART, SA_SIGINFO, ...).
    SignalDisposition(int signal, void (*handler)(int), int flags = 0);
    ~SignalDisposition();
    SignalDisposition(const SignalDisposition&) = delete;
    SignalDisposition& operator=(const SignalDisposition&) = delete;

private:
    int signal_;
    struct sigaction saved_ {};
};

// SIGPIPE ignored, so that a write to a closed pipe fails with EPIPE instead
// of ending the test, as embedding programs are told to arrange.
class IgnoreSigpipe : public SignalDisposition {
public:
    IgnoreSigpipe() : SignalDisposition(SIGPIPE, SIG_IGN) {}
};

}  // namespace ostrim_test

#endif
