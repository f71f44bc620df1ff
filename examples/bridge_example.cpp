// The calling side of the shared-library bridge: loads the Calculator plugin,
// calls it through its C table, and lets it call back into this program.
#include <dlfcn.h>

#include <iostream>
#include <memory>
#include <string>

#include "bridge/CalculatorPlugin.h"
#include "calculator/CalculatorApi.h"
#include "ostrim/ApiException.h"

namespace {

// The host's own object that the plugin calls back.
class TickListener : public ostrim::IStub {
public:
    void Call(const std::string& method, const ostrim::DataPtr& request,
              const ostrim::DataPtr& response, ostrim::InvokeDispatcher*) override {
        if (method != "Tick") throw std::runtime_error("Unknown method " + method);
        // Tick is the one method answered here. With countDown called with 3, the requests carry n
        // as 3, 2 and 1, in that order.
        std::cout << "bridge: tick " << request->GetAttr("n") << "\n";
        response->SetAttr("ok", "1");
    }
};

template <class F>
F Resolve(void* library, const char* name) {
    void* symbol = dlsym(library, name);
    if (!symbol) throw std::runtime_error(std::string("missing ") + name);
    // The cast is unchecked: an extern "C" name carries no parameter types, so F has to match the
    // plugin's real signature.
    return reinterpret_cast<F>(symbol);
}

int Run(void* library) {
    auto open = Resolve<calculator_plugin_open_t>(library, "calculator_plugin_open");
    auto countDown =
        Resolve<calculator_plugin_count_down_t>(library, "calculator_plugin_count_down");

    const _ostrim_vtable_t* table = nullptr;
    const _ostrim_handle_t* handle = nullptr;
    // The plugin returns 0 only after setting both pointers, so neither is used before this check.
    if (open(&table, &handle) != 0) throw std::runtime_error("the plugin did not open");
    auto remote = std::make_shared<ostrim::InvokerDllWrap>(
        table, handle, std::make_shared<calculator::CalculatorGenerator>());
    calculator::CalculatorProxy calc(remote, remote->GetRootHandle());
    std::cout << "bridge: 2 + 3 = " << calc.Add(2, 3) << "\n";

    auto listener = std::make_shared<ostrim::DllCallbackDispatcher>(
        table, std::make_shared<TickListener>(),
        std::make_shared<calculator::CalculatorSerializer>());
    // The plugin reaches the listener through this handle and the callback table, and both go into
    // countDown together.
    const _ostrim_handle_t* listenerHandle = ostrim::AddCallbackDispatcher(listener);
    // The ticks run inside this call, one after another, and are finished when it returns 0. A
    // count of zero or less gives no ticks and still returns 0.
    if (countDown(listener->GetCallbackTable(), listenerHandle, 3) != 0) {
        throw std::runtime_error("the plugin's callbacks failed");
    }
    return 0;
}

}  // namespace

int main() {
    std::cout
        << "bridge: the Calculator plugin loaded as a shared library and called through its C "
           "table, calling back into this program"
        << std::endl;
    // RTLD_NOW makes an unresolved function fail here and not at its first call; RTLD_LOCAL keeps
    // the plugin's symbols from resolving those of libraries loaded later.
    void* library = dlopen(CALCULATOR_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::cerr << "bridge: " << dlerror() << "\n";
        return 1;
    }
    // Stays 1 when Run throws, so a failure still reaches dlclose and then the exit code.
    int status = 1;
    try {
        status = Run(library);  // every wrapper is gone before the library goes
    } catch (const std::exception& e) {
        std::cerr << "bridge: " << ostrim::DescribeException(e) << "\n";
    }
    dlclose(library);
    return status;
}
