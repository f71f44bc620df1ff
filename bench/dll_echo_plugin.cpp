// The plugin behind bench_dll: its own runtime copy and one echo stub.
#include <memory>
#include <string>

#include "ostrim/ApiDllExport.h"
#include "ostrim/IApiExceptionSerializer.h"
#include "dll_echo_stub.h"
#include "ostrim/IStub.h"
#include "ostrim/InProcInvokerImpl.h"

namespace {

using bench::EchoStub;
using bench::Serializer;

}  // namespace

// The static's initializer fills the table on the first call; later calls return the same address,
// so a host may keep the pointer while the library stays loaded.
extern "C" __attribute__((visibility("default"))) const _ostrim_vtable_t* bench_plugin_table() {
    static const _ostrim_vtable_t table = [] {
        _ostrim_vtable_t t;
        ostrim::FillVtable(&t);
        return t;
    }();
    return &table;
}

extern "C" __attribute__((visibility("default"))) const _ostrim_handle_t*
bench_plugin_new_invoker() {
    // Each call builds its own stub and serializer, so two handles share neither.
    return ostrim::AddInvoker(std::make_shared<ostrim::InProcInvokerImpl>(
        std::make_shared<EchoStub>(), std::make_shared<Serializer>(), nullptr));
}
