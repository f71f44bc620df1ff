// Server executable for the client tests. The first argument picks the
// behaviour:
//   serve [FD] serves TestStub below with ServeOnStdio; with FD, the methods
//              "sleep" and "tag" write one byte to descriptor FD as they
//              start, so a test knows its call has reached the server
//   deaf       writes a valid handshake and never reads its input
//   nothing    writes "no handshake" to stderr and exits with code 3
//   short4     writes 4 of the 8 handshake bytes and keeps running
//   short4-exit  writes 4 of the 8 handshake bytes, "short handshake" on
//              stderr, and exits with code 4
//   split      writes the handshake as 4 bytes, then 4 more 20 ms later,
//              then serves as "serve" does
//   serve-limit N  serves as "serve" does, accepting requests of N bytes at most
//   serve-remove PATH  serves, then removes PATH once ServeOnStdio returned
//   silent     neither writes nor ends
//   handshake-exit  writes a valid handshake and exits at once
//   read-exit  writes a valid handshake, reads a request's length and 5
//              bytes of its body, and exits
//   no-input   closes its standard input, writes a valid handshake and
//              never ends
//   crash-start  is killed by SIGKILL before writing anything
//   garbage    writes a valid handshake and answers every request with a
//              frame that is not an XML document, until the stop message
//   early-exit HOLD  starts a process that keeps the server's standard
//              error (HOLD "stderr") or its standard output and error
//              ("both") open until its standard input ends, writes "early
//              exit" to stderr and exits with code 5 without a handshake
//   double     writes a valid handshake and answers request n (from 1) with
//              the document <XmlData n="n"/> twice, in one write, until the
//              stop message
//   record FD  writes a valid handshake; a forked child copies everything
//              that arrives on stdin to descriptor FD until stdin ends, so
//              the copy outlives the server being killed
// TestStub's methods:
//   echo       copies "id" and "value" into the response
//   root       "result": the dispatcher's root handle
//   fail       throws std::runtime_error("stub failed")
//   exit       exits with code 7 before answering
//   crash      is killed by SIGKILL before answering
//   stall      never answers
//   late       after "delay_ms", writes a frame length but no body, then
//              never answers
//   short      writes a frame announcing 100 bytes, only 10 of them, exits
//   length-exit  writes a frame length of 100 and exits
//   sleep      answers after "delay_ms"
//   tag        after "delay_ms", answers "tag" as "reply to " and
//              the request's "tag", so that content shows whose answer it is
//   log        writes 4 KiB to stderr in 64 lines "call <id> line <n> ..."
//              and answers
//   print      prints "printed <id>" with printf and "raw <id>" with write to
//              descriptor 1, then answers
//   print-crash  prints "printed <id>" with printf, then is killed by SIGKILL
//              before answering
//   die        writes "noise" bytes of 'n' and then the line "reason: <id>"
//              to stderr, and exits with code 3 before answering
//   lie        writes a frame announcing 0xFFFFFFFF bytes, 10 of them, and
//              never answers
//   stray      writes the line "hello from a foreign server" to the protocol
//              output, as a server not built on this library might, then
//              answers "id"
//   deep       answers a chain of "levels" nested elements, root included
//   pid        answers the server's own pid as "pid"
//   orphan     starts a process that keeps the server's standard output and
//              error open until killed, and answers its pid as "pid"
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "ostrim/ApiService.h"
#include "ostrim/StdioIoDev.h"
#include "ostrim/StdioServer.h"
#include "ostrim/ostrim.h"

namespace {

void WriteAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t count = ::write(fd, bytes, size);
        if (count <= 0) _exit(90);
        bytes += count;
        size -= static_cast<std::size_t>(count);
    }
}

// A root handle of 1, for modes that do not serve.
void WriteHandshake() {
    const std::uint64_t handle = 1;
    WriteAll(STDOUT_FILENO, &handle, sizeof handle);
}

int notifyFd = -1;  // see "serve FD"

void NotifyStart() {
    if (notifyFd != -1) WriteAll(notifyFd, "!", 1);
}
// The server's original standard output, for the methods that write raw
// protocol bytes: ServeOnStdio points descriptor 1 at standard error.
int protocolOut = STDOUT_FILENO;

[[noreturn]] void Forever() {
    for (;;) pause();
}

void Delay(const ostrim::DataPtr& request) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::stoll(request->GetAttr("delay_ms"))));
}

// 64 lines of 64 bytes each.
void Log(const std::string& id) {
    std::string text;
    for (int n = 0; n < 64; ++n) {
        std::string line = "call " + id + " line " + std::to_string(n) + " ";
        line.resize(63, 'x');
        text += line + "\n";
    }
    WriteAll(STDERR_FILENO, text.data(), text.size());
}

// Hands the 8 handshake bytes over in two writes, 20 ms apart.
class SplitHandshakeDev : public ostrim::CStdioIoDev {
public:
    std::uint64_t Write(const unsigned char* data, std::uint64_t size) override {
        if (!handshakeDone_ && size == 8) {
            handshakeDone_ = true;
            CStdioIoDev::Write(data, 4);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return 4 + CStdioIoDev::Write(data + 4, 4);
        }
        return CStdioIoDev::Write(data, size);
    }

private:
    bool handshakeDone_ = false;
};

// A process of the server's own that keeps its standard error, and its
// standard output if `keepStdout`, open (nothing else of the server's):
// with `untilStdinEnds` until its standard input ends, otherwise until
// killed. Returns its pid.
pid_t StartHolder(bool keepStdout, bool untilStdinEnds) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (!keepStdout) ::close(STDOUT_FILENO);
    ::close(protocolOut);
    if (notifyFd != -1) ::close(notifyFd);
    if (!untilStdinEnds) {
        ::close(STDIN_FILENO);
        Forever();
    }
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    _exit(0);
}

class TestStub : public ostrim::IStub {
public:
    void Call(const std::string& method, const ostrim::DataPtr& request,
              const ostrim::DataPtr& response, ostrim::InvokeDispatcher* dispatcher) override {
        if (method == "echo") {
            response->SetAttr("id", request->GetAttr("id"));
            response->SetAttr("value", request->GetAttr("value"));
        } else if (method == "root") {
            response->SetAttr("result", std::to_string(dispatcher->GetRootHandle()));
        } else if (method == "fail") {
            throw std::runtime_error("stub failed");
        } else if (method == "exit") {
            WriteAll(STDERR_FILENO, "exiting mid-call", 16);
            _exit(7);
        } else if (method == "crash") {
            kill(getpid(), SIGKILL);
            Forever();
        } else if (method == "stall") {
            Forever();
        } else if (method == "late") {
            Delay(request);
            const std::uint32_t length = 100;
            WriteAll(protocolOut, &length, sizeof length);
            Forever();
        } else if (method == "short") {
            const std::uint32_t length = 100;
            WriteAll(protocolOut, &length, sizeof length);
            WriteAll(protocolOut, "0123456789", 10);
            _exit(0);
        } else if (method == "length-exit") {
            const std::uint32_t length = 100;
            WriteAll(protocolOut, &length, sizeof length);
            _exit(0);
        } else if (method == "sleep") {
            NotifyStart();
            Delay(request);
            response->SetAttr("result", "awake");
        } else if (method == "log") {
            Log(request->GetAttr("id"));
            response->SetAttr("id", request->GetAttr("id"));
        } else if (method == "print") {
            std::printf("printed %s\n", request->GetAttr("id").c_str());
            const std::string raw = "raw " + request->GetAttr("id") + "\n";
            WriteAll(STDOUT_FILENO, raw.data(), raw.size());
            response->SetAttr("id", request->GetAttr("id"));
        } else if (method == "print-crash") {
            std::printf("printed %s\n", request->GetAttr("id").c_str());
            kill(getpid(), SIGKILL);
            Forever();
        } else if (method == "die") {
            const std::string noise(std::stoul(request->GetAttr("noise")), 'n');
            WriteAll(STDERR_FILENO, noise.data(), noise.size());
            const std::string reason = "\nreason: " + request->GetAttr("id") + "\n";
            WriteAll(STDERR_FILENO, reason.data(), reason.size());
            _exit(3);
        } else if (method == "lie") {
            const std::uint32_t length = 0xFFFFFFFFu;
            WriteAll(protocolOut, &length, sizeof length);
            WriteAll(protocolOut, "0123456789", 10);
            Forever();
        } else if (method == "stray") {
            const char line[] = "hello from a foreign server\n";
            WriteAll(protocolOut, line, sizeof line - 1);
            response->SetAttr("id", request->GetAttr("id"));
        } else if (method == "deep") {
            ostrim::DataPtr node = response;
            for (int level = std::stoi(request->GetAttr("levels")); level > 1; --level)
                node = node->AddSubObj("n");
        } else if (method == "pid") {
            response->SetAttr("pid", std::to_string(getpid()));
        } else if (method == "orphan") {
            response->SetAttr("pid", std::to_string(StartHolder(true, false)));
        } else if (method == "tag") {
            NotifyStart();
            Delay(request);
            response->SetAttr("tag", "reply to " + request->GetAttr("tag"));
        } else {
            throw std::runtime_error("Unknown method " + method);
        }
    }
};

class TestSerializer : public ostrim::IApiExceptionSerializer {
public:
    void SerializeException(const std::exception& e, const ostrim::DataPtr& node) override {
        node->SetAttr("what", e.what());
    }
};

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    protocolOut = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (mode == "serve") {
        if (argc > 2) notifyFd = std::stoi(argv[2]);
        return ostrim::ServeOnStdio(std::make_shared<TestStub>(),
                                    std::make_shared<TestSerializer>());
    }
    if (mode == "deaf") {
        WriteHandshake();
        Forever();
    }
    if (mode == "serve-limit" && argc > 2) {
        ostrim::ServeOptions options;
        options.maxMessageBytes = std::stoull(argv[2]);
        return ostrim::ServeOnStdio(std::make_shared<TestStub>(),
                                    std::make_shared<TestSerializer>(), options);
    }
    if (mode == "serve-remove" && argc > 2) {
        const int status =
            ostrim::ServeOnStdio(std::make_shared<TestStub>(), std::make_shared<TestSerializer>());
        ::unlink(argv[2]);
        return status;
    }
    if (mode == "split") {
        CApiService service(std::make_shared<TestStub>(), std::make_shared<TestSerializer>());
        service.Listen(std::make_shared<SplitHandshakeDev>());
        return 0;
    }
    if (mode == "short4-exit") {
        WriteAll(STDOUT_FILENO, "1234", 4);
        WriteAll(STDERR_FILENO, "short handshake", 15);
        return 4;
    }
    if (mode == "nothing") {
        WriteAll(STDERR_FILENO, "no handshake", 12);
        return 3;
    }
    if (mode == "short4") {
        WriteAll(STDOUT_FILENO, "1234", 4);
        Forever();
    }
    if (mode == "silent") Forever();
    if (mode == "handshake-exit") {
        WriteHandshake();
        return 0;
    }
    if (mode == "garbage") {
        ostrim::CStdioIoDev wire;
        WriteHandshake();
        try {
            while (!wire.ReadString().empty()) wire.WriteString("\x01 not a document <<");
        } catch (const std::exception&) {
            return 92;
        }
        return 0;
    }
    if (mode == "early-exit" && argc > 2) {
        StartHolder(std::string(argv[2]) == "both", true);
        ::close(STDIN_FILENO);
        WriteAll(STDERR_FILENO, "early exit", 10);
        return 5;
    }
    if (mode == "double") {
        ostrim::CStdioIoDev wire;
        WriteHandshake();
        try {
            for (int n = 1; !wire.ReadString().empty(); ++n) {
                const std::string answer = "<XmlData n=\"" + std::to_string(n) + "\"/>";
                const auto length = static_cast<std::uint32_t>(answer.size());
                std::string twice;
                for (int copy = 0; copy < 2; ++copy)
                    twice.append(reinterpret_cast<const char*>(&length), sizeof length)
                        .append(answer);
                WriteAll(STDOUT_FILENO, twice.data(), twice.size());
            }
        } catch (const std::exception&) {
            return 92;
        }
        return 0;
    }
    if (mode == "read-exit") {
        WriteHandshake();
        unsigned char start[9];
        return ostrim::CStdioIoDev().Read(start, sizeof start) == sizeof start ? 0 : 92;
    }
    if (mode == "no-input") {
        ::close(STDIN_FILENO);
        WriteHandshake();
        Forever();
    }
    if (mode == "crash-start") {
        kill(getpid(), SIGKILL);
        Forever();
    }
    if (mode == "record" && argc > 2) {
        const int out = std::stoi(argv[2]);
        const pid_t pid = fork();
        if (pid == -1) return 91;
        if (pid == 0) {
            ::close(STDOUT_FILENO);
            ::close(STDERR_FILENO);
            ::close(protocolOut);
            char buffer[4096];
            for (;;) {
                const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
                if (count <= 0) _exit(0);
                WriteAll(out, buffer, static_cast<std::size_t>(count));
            }
        }
        ::close(out);
        ::close(STDIN_FILENO);
        WriteHandshake();
        Forever();
    }
    WriteAll(STDERR_FILENO, "unknown mode", 12);
    return 64;
}
