// The cost of one in-process call beside a plain virtual call doing the same
// attribute reads and write on a prepared tree: the difference is what the
// request tree, the dispatcher and the response cost.
#include <benchmark/benchmark.h>

#include <ostrim/ostrim.h>

#include "RatioReporter.h"

namespace {

struct AddStub : ostrim::IStub {
    void Call(const std::string&, const ostrim::DataPtr& request, const ostrim::DataPtr& response,
              ostrim::InvokeDispatcher*) override {
        response->SetAttr("result", std::to_string(std::stoll(request->GetAttr("a")) +
                                                   std::stoll(request->GetAttr("b"))));
    }
};

struct NullSerializer : ostrim::IApiExceptionSerializer {
    void SerializeException(const std::exception&, const ostrim::DataPtr&) override {}
};

void BM_InProcCall(benchmark::State& state) {
    ostrim::InProcInvokerImpl invoker(std::make_shared<AddStub>(),
                                      std::make_shared<NullSerializer>(), nullptr);
    const std::string handle = std::to_string(invoker.GetRootHandle());
    for (auto _ : state) {
        ostrim::DataPtr request = invoker.CreateContainer();
        request->SetAttr("__handle", handle);
        request->SetAttr("__method", "Add");
        request->SetAttr("a", "40");
        request->SetAttr("b", "2");
        std::string result = invoker.Invoke(request)->GetAttr("result");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_InProcCall);

// The floor: the stub's own work, called virtually on trees built once.
void BM_PlainVirtualCall(benchmark::State& state) {
    std::shared_ptr<ostrim::IStub> stub = std::make_shared<AddStub>();
    ostrim::DataPtr request = std::make_shared<ostrim::SimpleMapData>();
    request->SetAttr("a", "40");
    request->SetAttr("b", "2");
    ostrim::DataPtr response = std::make_shared<ostrim::SimpleMapData>();
    for (auto _ : state) {
        stub->Call("Add", request, response, nullptr);
        std::string result = response->GetAttr("result");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_PlainVirtualCall);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    ostrim_bench::RatioReporter reporter("ratio (in-process call / plain virtual call):",
                                         {{"BM_InProcCall", "BM_PlainVirtualCall"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
