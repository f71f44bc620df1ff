// Generated code against what it replaces: a call through the proxy and stub
// generated from calculator.oidl, in process, beside the same call through
// the hand-written proxy and stub of examples/calculator, and beside a plain
// virtual call of the server object; then the generator's own time for a
// description of 1,000 methods, beside a run that only prints its version.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "RatioReporter.h"
#include "calculator.h"
#include "calculator/CalculatorApi.h"
#include "calculator/CalculatorServer.h"
#include "ostrim/InProcInvokerImpl.h"
#include "ostrim/Process.h"

namespace {

std::shared_ptr<ostrim::InProcInvokerImpl> Generated() {
    return std::make_shared<ostrim::InProcInvokerImpl>(
        calc::MakeCalculatorStub(std::make_shared<calc::CalculatorImpl>()),
        calc::Calculator::ExceptionSerializer(), calc::Calculator::ExceptionGenerator());
}

std::shared_ptr<ostrim::InProcInvokerImpl> ByHand() {
    return std::make_shared<ostrim::InProcInvokerImpl>(
        std::make_shared<calculator::CalculatorStub>(),
        std::make_shared<calculator::CalculatorSerializer>(),
        std::make_shared<calculator::CalculatorGenerator>());
}

const std::string kText(1024, 'x');

// The same calls through either kind of proxy over an in-process invoker.
template <class Proxy>
void Adds(benchmark::State& state, const std::shared_ptr<ostrim::InProcInvokerImpl>& invoker) {
    Proxy proxy(invoker, invoker->GetRootHandle());
    std::int64_t a = 40;
    for (auto _ : state) benchmark::DoNotOptimize(a = proxy.Add(a, 2) - 2);
}

template <class Proxy>
void Echoes(benchmark::State& state, const std::shared_ptr<ostrim::InProcInvokerImpl>& invoker) {
    Proxy proxy(invoker, invoker->GetRootHandle());
    for (auto _ : state) benchmark::DoNotOptimize(proxy.Echo(kText));
}

void BM_GeneratedAdd(benchmark::State& state) { Adds<calc::CalculatorProxy>(state, Generated()); }
BENCHMARK(BM_GeneratedAdd);

void BM_HandWrittenAdd(benchmark::State& state) {
    Adds<calculator::CalculatorProxy>(state, ByHand());
}
BENCHMARK(BM_HandWrittenAdd);

// The floor: the server object called through its abstract class.
void BM_DirectVirtualAdd(benchmark::State& state) {
    std::shared_ptr<calc::Calculator> object = std::make_shared<calc::CalculatorImpl>();
    calc::Calculator* target = object.get();
    benchmark::DoNotOptimize(target);  // no devirtualising
    std::int64_t a = 40;
    for (auto _ : state) benchmark::DoNotOptimize(a = target->Add(a, 2) - 2);
}
BENCHMARK(BM_DirectVirtualAdd);

// The generated path copies the text once more than the hand-written stub,
// which answers inline: the implementation returns its string by value. It
// also checks the text for a NUL byte on each side.
void BM_GeneratedEcho1K(benchmark::State& state) {
    Echoes<calc::CalculatorProxy>(state, Generated());
}
BENCHMARK(BM_GeneratedEcho1K);

void BM_HandWrittenEcho1K(benchmark::State& state) {
    Echoes<calculator::CalculatorProxy>(state, ByHand());
}
BENCHMARK(BM_HandWrittenEcho1K);

void RunGenerator(benchmark::State& state, const std::vector<std::string>& args) {
    for (auto _ : state) {
        CProcess tool(OSTRIM_GEN_PATH, args, {}, nullptr);
        if (tool.Wait() != 0) state.SkipWithError("ostrim-gen failed");
    }
}

void BM_GeneratorThousandMethods(benchmark::State& state) {
    RunGenerator(state, {"--out", GEN_OUT_DIR, THOUSAND_METHODS_OIDL});
}
BENCHMARK(BM_GeneratorThousandMethods)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the tool's start and exit alone.
void BM_GeneratorVersion(benchmark::State& state) { RunGenerator(state, {"--version"}); }
BENCHMARK(BM_GeneratorVersion)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    ostrim_bench::RatioReporter reporter(
        "ratios (the goal: generated code no slower than hand-written):",
        {{"BM_GeneratedAdd", "BM_HandWrittenAdd"},
         {"BM_GeneratedEcho1K", "BM_HandWrittenEcho1K"},
         {"BM_GeneratedAdd", "BM_DirectVirtualAdd"},
         {"BM_GeneratorThousandMethods", "BM_GeneratorVersion"}},
        {1.05, 1.05});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
