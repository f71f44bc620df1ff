/*
 * Loads a test plugin and looks up its entry points by name.
 */
#include "PluginHost.h"

namespace ostrim_test {

// Members are initialised in declaration order, so the library is open before any lookup. A
// missing symbol throws, and the library is closed again.
Plugin::Plugin(const std::string& path)
    : library(path),
      table(library.Symbol<plugin_table_t>("plugin_table")()),
      newInvoker(library.Symbol<plugin_new_invoker_t>("plugin_new_invoker")),
      publishCallback(library.Symbol<plugin_publish_callback_t>("plugin_publish_callback")),
      connectPeer(library.Symbol<plugin_connect_peer_t>("plugin_connect_peer")),
      connectCallback(library.Symbol<plugin_connect_callback_t>("plugin_connect_callback")),
      disconnect(library.Symbol<plugin_disconnect_t>("plugin_disconnect")),
      track(library.Symbol<plugin_track_t>("plugin_track")) {}

}  // namespace ostrim_test
