// Access, inside one library instance, to the callback-dispatcher registry,
// which lives beside the other two so that the three are destroyed at unload
// in a fixed order (callbacks, invokers, data).
#ifndef OSTRIM_SRC_DLL_REGISTRIES_H
#define OSTRIM_SRC_DLL_REGISTRIES_H

#include "ostrim/ApiDllCallback.h"
#include "ostrim/ApiDllExport.h"

namespace ostrim {
namespace impl {

ObjContainer<DllCallbackDispatcher>& CallbackRegistry();

}  // namespace impl
}  // namespace ostrim

#endif
