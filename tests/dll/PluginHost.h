// A test plugin loaded into this process with its own runtime instance, its
// entry points resolved by name.
#ifndef OSTRIM_TESTS_DLL_PLUGINHOST_H
#define OSTRIM_TESTS_DLL_PLUGINHOST_H

#include <memory>
#include <string>

#include "DllTestUtil.h"
#include "ostrim/IInvoker.h"
#include "plugin/PluginApi.h"

namespace ostrim_test {

struct Plugin {
    explicit Plugin(const std::string& path);

    LoadedLibrary library;
    const _ostrim_vtable_t* table;
    plugin_new_invoker_t newInvoker;
    plugin_publish_callback_t publishCallback;
    plugin_connect_peer_t connectPeer;
    plugin_connect_callback_t connectCallback;
    plugin_disconnect_t disconnect;
    plugin_track_t track;
};

// A request for `method` on the object `root`, carrying the argument "x".
inline ostrim::DataPtr Request(ostrim::IInvoker& invoker, std::uint64_t root,
                               const std::string& method, const std::string& x) {
    ostrim::DataPtr request = invoker.CreateContainer();
    request->SetAttr("__handle", std::to_string(root));
    request->SetAttr("__method", method);
    request->SetAttr("x", x);
    return request;
}

}  // namespace ostrim_test

#endif
