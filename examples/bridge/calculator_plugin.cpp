// The serving library of the shared-library bridge: publishes the Calculator
// (its server generated from calculator.oidl) through this runtime's C
// table, and calls back into its host.
#include <memory>
#include <string>

#include "bridge/CalculatorPlugin.h"
#include "calculator/CalculatorApi.h"
#include "calculator/CalculatorServer.h"

extern "C" OSTRIM_API int calculator_plugin_open(const _ostrim_vtable_t** table,
                                                 const _ostrim_handle_t** invoker) {
    static _ostrim_vtable_t vtable;  // filled once, lives as long as the library
    try {
        ostrim::FillVtable(&vtable);
        auto calculator = std::make_shared<ostrim::InProcInvokerImpl>(
            calc::MakeCalculatorStub(std::make_shared<calc::CalculatorImpl>()),
            calc::Calculator::ExceptionSerializer(), nullptr);
        *invoker = ostrim::AddInvoker(calculator);
        *table = &vtable;
        return 0;
    } catch (const std::exception& e) {
        return ostrim::impl::HandleErr(e);  // nothing may cross the C boundary
    }
}

extern "C" OSTRIM_API int calculator_plugin_count_down(const _ostrim_callback_vtable_t* table,
                                                       const _ostrim_handle_t* listener, int from) {
    try {
        auto host = std::make_shared<ostrim::DllCallbackInvoker>(
            table, listener, std::make_shared<calculator::CalculatorGenerator>());
        for (int n = from; n > 0; --n) {
            ostrim::DataPtr request = host->CreateContainer();
            request->SetAttr("__handle", std::to_string(host->GetRootHandle()));
            request->SetAttr("__method", "Tick");
            request->SetAttr("n", std::to_string(n));
            ostrim::ThrowOnErrorEntries(*host->Invoke(request), *host->GetExceptionGenerator());
        }
        return 0;
    } catch (const std::exception& e) {
        return ostrim::impl::HandleErr(e);
    }
}
