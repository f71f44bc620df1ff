// The server pool: how calls of 2 ms of work scale over servers, and what
// the pool itself costs a call.
//   Pool_Busy/N   - 8 threads calling a pool of N local servers, each call
//                   keeping a server's core busy for 2 ms (the case a pool is
//                   for: work spread over cores); one iteration is 8 x 16
//                   calls, and items/s is calls per second
//   Pool_Sleep/N  - the same with a 2 ms sleep instead: scaling without the
//                   cores being the limit, so the pool's own concurrency
//   SmallCall_Pool / SmallCall_Bare - one thread, a small call (two integers
//                   added) through a pool of one server against the same
//                   call on a bare CApiClientInvoker
//   IdlePool/N    - a pool of N servers left alone for a second per
//                   iteration; core_percent is the CPU time this process
//                   spent meanwhile, in percent of one core (goal for 1,000
//                   servers: under 1)
// The ratios printed at the end are times: Pool_X/N over Pool_X/1 (the
// goal, near-linear scaling, is at most 1 / (0.8 x N)), and the pool's small
// call over the bare one (goal at most 1.1).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RatioReporter.h"
#include "ostrim/ApiClientInvoker.h"
#include "ostrim/ServerPool.h"
#include "ostrim/ostrim.h"

namespace {

constexpr int kThreads = 8;
constexpr int kCallsPerThread = 16;

class NoGenerator : public ostrim::IApiExceptionGenerator {
public:
    void Generate(const ostrim::DataPtr& node) const override {
        throw std::runtime_error(node->GetAttr("what"));
    }
};

std::shared_ptr<ostrim::CServerPool> MakePool(std::size_t servers) {
    ostrim::CServerPool::Options options;
    ostrim::CServerPool::Endpoint endpoint;
    endpoint.name = "local";
    endpoint.path = POOL_BENCH_SERVER_PATH;
    endpoint.servers = servers;
    options.endpoints = {endpoint};
    options.generator = std::make_shared<NoGenerator>();
    auto pool = ostrim::CServerPool::Create(options);
    // Measure with every server up, not while the last ones start.
    for (;;) {
        std::size_t alive = 0;
        for (const auto& entry : pool->GetStats()) alive += entry.alive;
        if (alive == servers) return pool;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Check(const ostrim::DataPtr& response, benchmark::State& state) {
    if (response->HasSubObj("__api_internal_err") || response->HasSubObj("__exception_obj"))
        state.SkipWithError("the server failed a call");
}

void RunPool(benchmark::State& state, const char* kind) {
    auto pool = MakePool(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < kCallsPerThread; ++i) {
                    auto request = pool->CreateContainer();
                    request->SetAttr("__handle", std::to_string(pool->GetRootHandle()));
                    request->SetAttr("__method", "Work");
                    request->SetAttr("kind", kind);
                    request->SetAttr("us", "2000");
                    Check(pool->Invoke(request), state);
                }
            });
        }
        for (auto& thread : threads) thread.join();
    }
    state.SetItemsProcessed(state.iterations() * kThreads * kCallsPerThread);
}

void BM_Pool_Busy(benchmark::State& state) { RunPool(state, "busy"); }
void BM_Pool_Sleep(benchmark::State& state) { RunPool(state, "sleep"); }

ostrim::DataPtr AddRequest(ostrim::IInvoker& invoker, std::uint64_t handle) {
    auto request = invoker.CreateContainer();
    request->SetAttr("__handle", std::to_string(handle));
    request->SetAttr("__method", "Add");
    request->SetAttr("a", "2");
    request->SetAttr("b", "3");
    return request;
}

void BM_SmallCall_Pool(benchmark::State& state) {
    auto pool = MakePool(1);
    for (auto _ : state) Check(pool->Invoke(AddRequest(*pool, pool->GetRootHandle())), state);
}

void BM_SmallCall_Bare(benchmark::State& state) {
    auto invoker = CApiClientInvoker::CreateByProcess(POOL_BENCH_SERVER_PATH, {},
                                                      std::make_shared<NoGenerator>(),
                                                      std::chrono::seconds(30), nullptr);
    for (auto _ : state)
        Check(invoker->Invoke(AddRequest(*invoker, invoker->GetRootHandle())), state);
}

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_IdlePool(benchmark::State& state) {
    // Each server holds a few descriptors of this process.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    auto pool = MakePool(static_cast<std::size_t>(state.range(0)));
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        const double before = CpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu += CpuSeconds() - before;
    }
    state.counters["core_percent"] = 100.0 * cpu / wall;
}

}  // namespace

BENCHMARK(BM_IdlePool)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Pool_Busy)
    ->RangeMultiplier(2)
    ->Range(1, 8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Pool_Sleep)
    ->RangeMultiplier(2)
    ->Range(1, 8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SmallCall_Pool)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SmallCall_Bare)->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    ostrim_bench::RatioReporter::Pairs pairs;
    std::vector<double> goals;
    for (const char* kind : {"Busy", "Sleep"}) {
        for (int n : {2, 4, 8}) {
            const std::string base = std::string("BM_Pool_") + kind + "/";
            pairs.emplace_back(base + std::to_string(n) + "/real_time", base + "1/real_time");
            goals.push_back(1.0 / (0.8 * n));
        }
    }
    pairs.emplace_back("BM_SmallCall_Pool/real_time", "BM_SmallCall_Bare/real_time");
    goals.push_back(1.1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ostrim_bench::RatioReporter reporter("ratio (times, real time):", pairs, goals);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
