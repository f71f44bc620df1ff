// The cost of the shared-library bridge: one echo call through an
// InvokerDllWrap into a plugin with its own runtime copy, against the same
// call through an InProcInvokerImpl in this process. "Call" builds the
// request, invokes and reads the result, as generated proxies do; "Invoke"
// reuses one request and measures Invoke plus the read alone.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "ostrim/ApiDllWrap.h"
#include "ostrim/IApiExceptionSerializer.h"
#include "dll_echo_stub.h"
#include "ostrim/IStub.h"
#include "ostrim/InProcInvokerImpl.h"

namespace {

using bench::EchoStub;
using bench::Serializer;

// Opened once for the whole run; closed at exit after the wrappers are gone.
class Plugin {
public:
    Plugin() : handle_(dlopen(OSTRIM_BENCH_PLUGIN, RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ == nullptr) throw std::runtime_error(dlerror());
        table_ =
            reinterpret_cast<const _ostrim_vtable_t* (*)()>(dlsym(handle_, "bench_plugin_table"))();
        newInvoker_ = reinterpret_cast<const _ostrim_handle_t* (*)()>(
            dlsym(handle_, "bench_plugin_new_invoker"));
    }
    ~Plugin() { dlclose(handle_); }
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    std::shared_ptr<ostrim::IInvoker> Connect() const {
        return std::make_shared<ostrim::InvokerDllWrap>(table_, newInvoker_(), nullptr);
    }

private:
    void* handle_;
    const _ostrim_vtable_t* table_;
    const _ostrim_handle_t* (*newInvoker_)();
};

const Plugin& ThePlugin() {
    static const Plugin plugin;
    return plugin;
}

ostrim::DataPtr Fill(ostrim::IInvoker& invoker, std::uint64_t root) {
    ostrim::DataPtr request = invoker.CreateContainer();
    request->SetAttr("__handle", std::to_string(root));
    request->SetAttr("__method", "echo");
    request->SetAttr("x", "payload");
    return request;
}

template <class Make>
void Call(benchmark::State& state, Make make) {
    auto [invoker, root] = make();
    for (auto _ : state) {
        ostrim::DataPtr response = invoker->Invoke(Fill(*invoker, root));
        benchmark::DoNotOptimize(response->GetAttr("x"));
    }
}

template <class Make>
void InvokeOnly(benchmark::State& state, Make make) {
    auto [invoker, root] = make();
    ostrim::DataPtr request = Fill(*invoker, root);
    for (auto _ : state) {
        ostrim::DataPtr response = invoker->Invoke(request);
        benchmark::DoNotOptimize(response->GetAttr("x"));
    }
}

std::pair<std::shared_ptr<ostrim::IInvoker>, std::uint64_t> InProc() {
    auto invoker = std::make_shared<ostrim::InProcInvokerImpl>(
        std::make_shared<EchoStub>(), std::make_shared<Serializer>(), nullptr);
    return {invoker, invoker->GetRootHandle()};
}

std::pair<std::shared_ptr<ostrim::IInvoker>, std::uint64_t> AcrossPlugin() {
    auto invoker = ThePlugin().Connect();
    return {invoker, static_cast<ostrim::InvokerDllWrap&>(*invoker).GetRootHandle()};
}

void BM_Call_InProcInvokerImpl(benchmark::State& state) { Call(state, InProc); }
void BM_Call_InvokerDllWrap(benchmark::State& state) { Call(state, AcrossPlugin); }
void BM_Invoke_InProcInvokerImpl(benchmark::State& state) { InvokeOnly(state, InProc); }
void BM_Invoke_InvokerDllWrap(benchmark::State& state) { InvokeOnly(state, AcrossPlugin); }

}  // namespace

BENCHMARK(BM_Call_InProcInvokerImpl);
BENCHMARK(BM_Call_InvokerDllWrap);
BENCHMARK(BM_Invoke_InProcInvokerImpl);
BENCHMARK(BM_Invoke_InvokerDllWrap);

BENCHMARK_MAIN();
