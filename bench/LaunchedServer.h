// What the benchmarks of servers started through a launcher share: the
// start of the bench server and one small call, timed by the caller.
#ifndef OSTRIM_BENCH_LAUNCHEDSERVER_H
#define OSTRIM_BENCH_LAUNCHEDSERVER_H

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "ostrim/ApiClientInvoker.h"
#include "ostrim/Launcher.h"

namespace ostrim_bench {

class NoGenerator : public ostrim::IApiExceptionGenerator {
public:
    void Generate(const ostrim::DataPtr&) const override {}
};

// The bench server at `path`, through `launcher` (empty: here).
inline std::shared_ptr<CApiClientInvoker> StartServer(const std::string& path,
                                                      const ostrim::Launcher& launcher) {
    CApiClientInvoker::Options options;
    options.launcher = launcher;
    options.timeout = std::chrono::seconds(30);
    return CApiClientInvoker::CreateByProcess(path, {}, std::make_shared<NoGenerator>(), options);
}

// One Echo call per iteration.
inline void RunCall(benchmark::State& state, const std::shared_ptr<CApiClientInvoker>& invoker) {
    for (auto _ : state) {
        ostrim::DataPtr request = invoker->CreateContainer();
        request->SetAttr("__handle", std::to_string(invoker->GetRootHandle()));
        request->SetAttr("__method", "Echo");
        request->SetAttr("text", "hello");
        benchmark::DoNotOptimize(invoker->Invoke(request));
    }
}

}  // namespace ostrim_bench

#endif
