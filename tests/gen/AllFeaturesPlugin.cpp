// The all-features server in a shared library, published through the
// library's C table for the bridge case of the transports test.
#include "AllFeaturesPlugin.h"

#include "AllFeaturesImpl.h"
#include "ostrim/ApiDllExport.h"

extern "C" OSTRIM_API int allfeatures_plugin_open(const _ostrim_vtable_t** table,
                                                  const _ostrim_handle_t** invoker) {
    static _ostrim_vtable_t vtable;  // filled once, lives as long as the library
    try {
        ostrim::FillVtable(&vtable);
        *invoker = ostrim::AddInvoker(std::make_shared<ostrim::InProcInvokerImpl>(
            gentest_impl::MakeRoot(), gentest_impl::Serializer(), nullptr));
        *table = &vtable;
        return 0;
    } catch (const std::exception& e) {
        return ostrim::impl::HandleErr(e);  // nothing may cross the C boundary
    }
}
