#include "ostrim/StdioServer.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "ostrim/ApiService.h"
#include "ostrim/StdioIoDev.h"

namespace ostrim {

namespace {

// Holds SIGPIPE back from this thread while it lives, and drops one that its
// writes raised, without touching the signal's disposition: a client that
// has gone (a killed ssh closes the server's standard error along with its
// input) must not end the server in the middle of reporting why it stops,
// before the clean-up after ServeOnStdio has run.
class CSigpipeHeld {
public:
    CSigpipeHeld() {
        ::sigemptyset(&pipe_);
        ::sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        wasPending_ = ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE) == 1;
        held_ = ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_) == 0;
    }
    ~CSigpipeHeld() {
        if (!held_) return;
        if (!wasPending_) {
            const timespec now{0, 0};
            while (::sigtimedwait(&pipe_, nullptr, &now) == -1 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    CSigpipeHeld(const CSigpipeHeld&) = delete;
    CSigpipeHeld& operator=(const CSigpipeHeld&) = delete;

private:
    sigset_t pipe_;
    sigset_t previous_;
    bool wasPending_ = false;
    bool held_ = false;
};

void WriteToStderr(const std::string& text) {
    const CSigpipeHeld held;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t count = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (count == -1 && errno == EINTR) continue;
        if (count <= 0) return;  // nowhere left to report
        done += static_cast<std::size_t>(count);
    }
}

void FlushStdout() {
    std::cout.flush();
    std::fflush(stdout);
}

// While it lives, the protocol has standard output to itself: the original
// descriptor 1 is kept as a private duplicate, and descriptor 1 (with stdout
// and std::cout on it) points at standard error, so that whatever the stubs
// or the libraries they use print lands in the server's error output instead
// of in the middle of a frame; stdout is line-buffered from then on, so each
// line reaches standard error as it is printed. Destruction flushes what was
// printed and puts descriptor 1 back.
class CPrivateStdout {
public:
    CPrivateStdout() {
        FlushStdout();
        fd_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (fd_ == -1) return;  // serve on descriptor 1 as it is
        if (::dup2(STDERR_FILENO, STDOUT_FILENO) == -1) {
            // No standard error: stray output goes nowhere rather than into
            // the protocol.
            const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (null != -1) {
                ::dup2(null, STDOUT_FILENO);
                ::close(null);
            }
        }
        // Now on a pipe, stdout would hold whole kilobytes until the end of
        // serving, and lose them in a crash: each line goes out as printed.
        std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    }
    ~CPrivateStdout() {
        if (fd_ == -1) return;
        {
            const CSigpipeHeld held;
            FlushStdout();
        }
        ::dup2(fd_, STDOUT_FILENO);
        ::close(fd_);
    }
    CPrivateStdout(const CPrivateStdout&) = delete;
    CPrivateStdout& operator=(const CPrivateStdout&) = delete;

    int Fd() const { return fd_ == -1 ? STDOUT_FILENO : fd_; }

private:
    int fd_ = -1;
};

}  // namespace

int ServeOnStdio(const StubPtr& root, const SerializerPtr& serializer) {
    return ServeOnStdio(root, serializer, ServeOptions());
}

int ServeOnStdio(const StubPtr& root, const SerializerPtr& serializer,
                 const ServeOptions& options) {
    try {
        CPrivateStdout out;
        CApiService service(root, serializer);
        service.SetMaxMessageBytes(options.maxMessageBytes);
        service.Listen(std::make_shared<CStdioIoDev>(STDIN_FILENO, out.Fd()));
        return 0;
    } catch (const std::exception& e) {
        WriteToStderr(std::string(e.what()) + "\n");
        return 1;
    }
}

}  // namespace ostrim
