// The process transport against its floor. For a small call (handle,
// method, two integers, one result) and a 1 MiB string echoed back:
//   Transport  - CApiClientInvoker to a server executable
//   RawPipe    - the same request and response bytes, framed the same way,
//                ping-ponged with a child (this binary run with --pong) that
//                uses plain blocking reads and writes
//   ParsePrint - tinyxml2 alone: parsing and printing the request and the
//                response document once each, what both sides do together
// Run with --benchmark_repetitions=N --benchmark_enable_random_interleaving
// to alternate them.
#include <benchmark/benchmark.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "ostrim/ApiClientInvoker.h"
#include "ostrim/Process.h"
#include "ostrim/XmlData.h"
#include "ostrim/ostrim.h"

namespace {

class NoGenerator : public ostrim::IApiExceptionGenerator {
public:
    void Generate(const ostrim::DataPtr& node) const override {
        throw std::runtime_error(node->GetAttr("what"));
    }
};

// --- plain framed I/O, for the floor -------------------------------------

bool ReadAll(int fd, void* buffer, std::size_t size) {
    auto* bytes = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t count = ::read(fd, bytes, size);
        if (count <= 0) return false;
        bytes += count;
        size -= static_cast<std::size_t>(count);
    }
    return true;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t count = ::write(fd, bytes, size);
        if (count <= 0) return false;
        bytes += count;
        size -= static_cast<std::size_t>(count);
    }
    return true;
}

// Length and body in two writes, as the library's framing does.
bool WriteFrame(int fd, const std::string& body) {
    const auto length = static_cast<std::uint32_t>(body.size());
    return WriteAll(fd, &length, sizeof length) && WriteAll(fd, body.data(), body.size());
}

bool ReadFrame(int fd, std::string& body) {
    std::uint32_t length = 0;
    if (!ReadAll(fd, &length, sizeof length)) return false;
    body.resize(length);
    return ReadAll(fd, &body[0], length);
}

// The child side of the floor: the first frame is the answer to give to
// every later frame; an empty frame ends it.
int RunPong() {
    std::string answer, request;
    if (!ReadFrame(STDIN_FILENO, answer)) return 1;
    while (ReadFrame(STDIN_FILENO, request)) {
        if (request.empty()) return 0;
        if (!WriteFrame(STDOUT_FILENO, answer)) return 1;
    }
    return 1;
}

// --- the documents -------------------------------------------------------

const std::uint64_t kHandle = 140737488355328ull;  // a typical address

std::shared_ptr<ostrim::CXmlData> SmallRequest(std::uint64_t handle) {
    auto request = ostrim::CXmlData::CreateNew();
    request->SetAttr("__handle", std::to_string(handle));
    request->SetAttr("__method", "Add");
    request->SetAttr("a", "123456");
    request->SetAttr("b", "654321");
    return request;
}

std::shared_ptr<ostrim::CXmlData> Result(const std::string& value) {
    auto response = ostrim::CXmlData::CreateNew();
    response->SetAttr("result", value);
    return response;
}

const std::string& MiB() {
    static const std::string text = [] {
        std::string s(1u << 20, '\0');
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
        return s;
    }();
    return text;
}

std::shared_ptr<ostrim::CXmlData> EchoRequest(std::uint64_t handle) {
    auto request = ostrim::CXmlData::CreateNew();
    request->SetAttr("__handle", std::to_string(handle));
    request->SetAttr("__method", "Echo");
    request->SetAttr("text", MiB());
    return request;
}

// --- the three measurements ---------------------------------------------

std::shared_ptr<CApiClientInvoker> StartServer() {
    return CApiClientInvoker::CreateByProcess(
        BENCH_SERVER_PATH, {}, std::make_shared<NoGenerator>(), std::chrono::seconds(60), nullptr);
}

void BM_Transport_SmallCall(benchmark::State& state) {
    auto invoker = StartServer();
    for (auto _ : state) {
        ostrim::DataPtr request = invoker->CreateContainer();
        request->SetAttr("__handle", std::to_string(invoker->GetRootHandle()));
        request->SetAttr("__method", "Add");
        request->SetAttr("a", "123456");
        request->SetAttr("b", "654321");
        ostrim::DataPtr response = invoker->Invoke(request);
        if (response->GetAttr("result") != "777777") state.SkipWithError("wrong result");
    }
}

void BM_Transport_Echo1MiB(benchmark::State& state) {
    auto invoker = StartServer();
    for (auto _ : state) {
        ostrim::DataPtr request = invoker->CreateContainer();
        request->SetAttr("__handle", std::to_string(invoker->GetRootHandle()));
        request->SetAttr("__method", "Echo");
        request->SetAttr("text", MiB());
        ostrim::DataPtr response = invoker->Invoke(request);
        if (response->GetAttr("result").size() != MiB().size()) state.SkipWithError("wrong echo");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * MiB().size());
}

void RawPingPong(benchmark::State& state, const std::string& request, const std::string& answer) {
    CProcess child("/proc/self/exe", {"--pong"}, {}, nullptr);
    const int in = child.GetIoDev()->GetReadFd(), out = child.GetIoDev()->GetWriteFd();
    if (!WriteFrame(out, answer)) state.SkipWithError("child gone");
    std::string got;
    for (auto _ : state) {
        if (!WriteFrame(out, request) || !ReadFrame(in, got)) {
            state.SkipWithError("child gone");
            break;
        }
        benchmark::DoNotOptimize(got.data());
    }
    WriteFrame(out, "");
    child.Wait();
}

void BM_RawPipe_SmallCall(benchmark::State& state) {
    RawPingPong(state, SmallRequest(kHandle)->Serialize(), Result("777777")->Serialize());
}

void BM_RawPipe_Echo1MiB(benchmark::State& state) {
    RawPingPong(state, EchoRequest(kHandle)->Serialize(), Result(MiB())->Serialize());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * MiB().size());
}

void ParsePrint(benchmark::State& state, const std::string& request, const std::string& answer) {
    for (auto _ : state) {
        for (const std::string* text : {&request, &answer}) {
            tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
            document.Parse(text->c_str());
            tinyxml2::XMLPrinter printer(nullptr, false, 0);
            document.Print(&printer);
            benchmark::DoNotOptimize(printer.CStr());
        }
    }
}

void BM_ParsePrint_SmallCall(benchmark::State& state) {
    ParsePrint(state, SmallRequest(kHandle)->Serialize(), Result("777777")->Serialize());
}

void BM_ParsePrint_Echo1MiB(benchmark::State& state) {
    ParsePrint(state, EchoRequest(kHandle)->Serialize(), Result(MiB())->Serialize());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * MiB().size());
}

BENCHMARK(BM_Transport_SmallCall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawPipe_SmallCall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParsePrint_SmallCall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Transport_Echo1MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawPipe_Echo1MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParsePrint_Echo1MiB)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--pong") return RunPong();
    std::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
