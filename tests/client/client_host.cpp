// A client program for the cases that need a process of their own: one that
// has closed its standard descriptors, and one whose memory high-water mark
// must not be disturbed by other tests. The first argument picks the case,
// the second is the test server's path:
//   closed-stdio SERVER   closes 0, 1 and 2, starts SERVER, makes one call;
//                         exits 0 on success, 10 + the failed step otherwise
//   lying-length SERVER   starts SERVER with a limit of 1 s and no limit on the
//                         message length, calls its "lie"
//                         method; prints "<VmHWM growth in KiB> <seconds the
//                         call took> <exception text>" and exits 0 when the
//                         call ended in the time limit
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "ostrim/ostrim.h"

namespace {

class Generator : public ostrim::IApiExceptionGenerator {
public:
    void Generate(const ostrim::DataPtr&) const override { throw std::runtime_error("error"); }
};

std::shared_ptr<CApiClientInvoker> Start(const std::string& server, int timeout) {
    return CApiClientInvoker::CreateByProcess(server, {"serve"}, std::make_shared<Generator>(),
                                              std::chrono::seconds(timeout), nullptr);
}

ostrim::DataPtr Call(CApiClientInvoker& invoker, const std::string& method) {
    ostrim::DataPtr request = invoker.CreateContainer();
    request->SetAttr("__handle", std::to_string(invoker.GetRootHandle()));
    request->SetAttr("__method", method);
    request->SetAttr("id", "7");
    request->SetAttr("value", "closed");
    return invoker.Invoke(request);
}

int ClosedStdio(const std::string& server) {
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    std::shared_ptr<CApiClientInvoker> invoker;
    try {
        invoker = Start(server, 10);
    } catch (const std::exception&) {
        return 11;
    }
    try {
        if (Call(*invoker, "echo")->GetAttr("value") != "closed") return 12;
    } catch (const std::exception&) {
        return 13;
    }
    return 0;
}

long HighWaterKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

int LyingLength(const std::string& server) {
    // No limit on the length, so that the lie is believed.
    CApiClientInvoker::Options options;
    options.timeout = std::chrono::seconds(1);
    options.maxMessageBytes = 0;
    auto invoker = CApiClientInvoker::CreateByProcess(server, {"serve"},
                                                      std::make_shared<Generator>(), options);
    Call(*invoker, "echo");  // everything a call needs is in place
    const long before = HighWaterKiB();
    const auto start = std::chrono::steady_clock::now();
    std::string what = "no exception";
    bool timedOut = false;
    try {
        Call(*invoker, "lie");
    } catch (const ostrim::io::event::CTimeoutException& e) {
        what = e.what();
        timedOut = true;
    } catch (const std::exception& e) {
        what = e.what();
    }
    const auto took =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    std::printf("%ld %lld %s", HighWaterKiB() - before, static_cast<long long>(took.count()),
                what.c_str());
    return timedOut ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 2 ? argv[1] : "";
    if (mode == "closed-stdio") return ClosedStdio(argv[2]);
    if (mode == "lying-length") return LyingLength(argv[2]);
    std::fprintf(stderr, "client_host: unknown mode\n");
    return 64;
}
