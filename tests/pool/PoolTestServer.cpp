// Server executable for the pool tests. The first argument picks the
// behaviour:
//   serve           serves PoolStub below
//   start-exit FILE appends the time of its start (steady clock, in
//                   nanoseconds) as a line to FILE, writes "refusing to
//                   start" to stderr and exits with code 3
//   deaf            writes a valid handshake and never reads its input
//   serve-if FILE   serves while FILE exists; otherwise writes "refusing to
//                   start" to stderr and exits with code 3
//   slow-exit MS    sleeps MS milliseconds, writes "gave up" to stderr and
//                   exits with code 3, without a handshake
// PoolStub's methods, each answering "pid" (this process's) as well:
//   echo     copies "id" and "value" (those present) into the response
//   root     "result": the dispatcher's root handle
//   work     sleeps "delay_ms", then answers as echo
//   counter  makes a counter object; "result": its handle
//   say      writes the line "said <id>" to stderr, so that the client's log
//            shows the order in which calls reached this server
// A counter's method:
//   add      adds "by" to its value; "result": the new value
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "ostrim/StdioServer.h"
#include "ostrim/ostrim.h"

namespace {

const std::string kPid = std::to_string(::getpid());

void WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t count = ::write(fd, text.data() + done, text.size() - done);
        if (count <= 0) _exit(90);
        done += static_cast<std::size_t>(count);
    }
}

class CounterStub : public ostrim::IStub {
public:
    void Call(const std::string& method, const ostrim::DataPtr& request,
              const ostrim::DataPtr& response, ostrim::InvokeDispatcher*) override {
        if (method != "add") throw std::runtime_error("Unknown method " + method);
        value_ += std::stoll(request->GetAttr("by"));
        response->SetAttr("result", std::to_string(value_));
        response->SetAttr("pid", kPid);
    }

private:
    long long value_ = 0;
};

class PoolStub : public ostrim::IStub {
public:
    void Call(const std::string& method, const ostrim::DataPtr& request,
              const ostrim::DataPtr& response, ostrim::InvokeDispatcher* dispatcher) override {
        response->SetAttr("pid", kPid);
        if (method == "echo" || method == "work") {
            if (method == "work")
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(std::stoll(request->GetAttr("delay_ms"))));
            for (const char* name : {"id", "value"}) {
                if (request->HasAttr(name)) response->SetAttr(name, request->GetAttr(name));
            }
        } else if (method == "say") {
            WriteAll(STDERR_FILENO, "said " + request->GetAttr("id") + "\n");
        } else if (method == "root") {
            response->SetAttr("result", std::to_string(dispatcher->GetRootHandle()));
        } else if (method == "counter") {
            response->SetAttr("result",
                              std::to_string(dispatcher->AddStub(std::make_shared<CounterStub>())));
        } else {
            throw std::runtime_error("Unknown method " + method);
        }
    }
};

class Serializer : public ostrim::IApiExceptionSerializer {
public:
    void SerializeException(const std::exception& e, const ostrim::DataPtr& node) override {
        node->SetAttr("what", e.what());
    }
};

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve")
        return ostrim::ServeOnStdio(std::make_shared<PoolStub>(), std::make_shared<Serializer>());
    if (mode == "start-exit" && argc > 2) {
        const int fd = ::open(argv[2], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd == -1) return 91;
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        WriteAll(fd, std::to_string(std::chrono::nanoseconds(now).count()) + "\n");
        ::close(fd);
        WriteAll(STDERR_FILENO, "refusing to start\n");
        return 3;
    }
    if (mode == "serve-if" && argc > 2) {
        if (::access(argv[2], F_OK) == 0)
            return ostrim::ServeOnStdio(std::make_shared<PoolStub>(),
                                        std::make_shared<Serializer>());
        WriteAll(STDERR_FILENO, "refusing to start\n");
        return 3;
    }
    if (mode == "slow-exit" && argc > 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(argv[2])));
        WriteAll(STDERR_FILENO, "gave up\n");
        return 3;
    }
    if (mode == "deaf") {
        const std::uint64_t handle = 1;
        WriteAll(STDOUT_FILENO, std::string(reinterpret_cast<const char*>(&handle), sizeof handle));
        for (;;) ::pause();
    }
    WriteAll(STDERR_FILENO, "unknown mode\n");
    return 64;
}
