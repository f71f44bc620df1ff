// The process transport against its floor. For a small call (handle,
// method, two integers, one result) and a 1 MiB string echoed back:
//   Transport    - CApiClientInvoker to a server executable
//   RawPipe      - the same request and response bytes, framed the same way,
//                  ping-ponged with a child (this binary run with --pong) that
//                  uses plain blocking reads and one write per frame; the
//                  argument is the size of both pipes in KiB (0: as created)
//   RawPipe_64B  - the same with a 64-byte body each way
//   ParsePrint   - tinyxml2 alone: parsing and printing the request and the
//                  response document once each, what both sides do together
//   Xml_Parse, Xml_Attribute, Xml_Print - tinyxml2 alone on the 1 MiB echo
//                  answer: parsing it, reading the attribute into a string,
//                  printing it
// Ratios against the floors are printed at the end. Run with
// --benchmark_repetitions=N --benchmark_enable_random_interleaving to
// alternate them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "RatioReporter.h"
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

// Length and body in one write where the pipe takes them at once.
bool WriteFrame(int fd, const std::string& body) {
    auto length = static_cast<std::uint32_t>(body.size());
    iovec parts[2] = {{&length, sizeof length}, {const_cast<char*>(body.data()), body.size()}};
    const ssize_t count = ::writev(fd, parts, 2);
    if (count < static_cast<ssize_t>(sizeof length)) return false;
    const auto done = static_cast<std::size_t>(count) - sizeof length;
    return WriteAll(fd, body.data() + done, body.size() - done);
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
    if (const auto kib = state.range(0)) {
        const int size = static_cast<int>(kib) * 1024;
        if (::fcntl(in, F_SETPIPE_SZ, size) < size || ::fcntl(out, F_SETPIPE_SZ, size) < size)
            state.SkipWithError("pipes cannot grow");
    }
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

void BM_RawPipe_64B(benchmark::State& state) {
    RawPingPong(state, std::string(64, 'q'), std::string(64, 'a'));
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

// tinyxml2's own three steps on the echo's answer, one benchmark each.
const std::string& EchoAnswer() {
    static const std::string text = Result(MiB())->Serialize();
    return text;
}

void BM_Xml_Parse1MiB(benchmark::State& state) {
    for (auto _ : state) {
        tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
        document.Parse(EchoAnswer().c_str());
        benchmark::DoNotOptimize(document.RootElement());
    }
}

void BM_Xml_Attribute1MiB(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
        document.Parse(EchoAnswer().c_str());
        state.ResumeTiming();
        std::string value = document.RootElement()->Attribute("result");
        benchmark::DoNotOptimize(value.data());
    }
}

void BM_Xml_Print1MiB(benchmark::State& state) {
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    document.Parse(EchoAnswer().c_str());
    document.RootElement()->Attribute("result");  // values decoded once, as after a read
    for (auto _ : state) {
        tinyxml2::XMLPrinter printer(nullptr, false, 0);
        document.Print(&printer);
        benchmark::DoNotOptimize(printer.CStr());
    }
}

BENCHMARK(BM_Transport_SmallCall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawPipe_SmallCall)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawPipe_64B)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParsePrint_SmallCall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Transport_Echo1MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawPipe_Echo1MiB)->Arg(0)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParsePrint_Echo1MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Xml_Parse1MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Xml_Attribute1MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Xml_Print1MiB)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--pong") return RunPong();
    std::signal(SIGPIPE, SIG_IGN);
    const ostrim_bench::RatioReporter::Pairs pairs = {
        {"BM_Transport_SmallCall", "BM_RawPipe_64B/0"},
        {"BM_Transport_SmallCall", "BM_RawPipe_SmallCall/0"},
        {"BM_Transport_Echo1MiB", "BM_RawPipe_Echo1MiB/0"},
        {"BM_Transport_Echo1MiB", "BM_RawPipe_Echo1MiB/256"},
        {"BM_Transport_Echo1MiB", "BM_RawPipe_Echo1MiB/1024"},
        {"BM_RawPipe_Echo1MiB/256", "BM_RawPipe_Echo1MiB/1024"},
        {"BM_RawPipe_Echo1MiB/0", "BM_RawPipe_Echo1MiB/1024"},
        {"BM_Transport_Echo1MiB", "BM_ParsePrint_Echo1MiB"}};
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ostrim_bench::RatioReporter reporter("ratio (transport / floor, real time):", pairs, {1.25});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
