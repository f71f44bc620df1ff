/* Plain C entry points of the test plugins. A plugin carries its own copy of
 * the runtime; everything it shares with its host goes through these
 * functions and the tables and handles they pass. */
#ifndef OSTRIM_TESTS_DLL_PLUGINAPI_H
#define OSTRIM_TESTS_DLL_PLUGINAPI_H

#include "ostrim/ApiDllTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*plugin_notify_t)(void* context, const char* what);

/* The plugin's data table, filled by its own FillVtable. */
typedef const _ostrim_vtable_t* (*plugin_table_t)(void);
/* A new invoker over a new plugin stub; the caller releases it with
 * Invoker_Dtr. */
typedef const _ostrim_handle_t* (*plugin_new_invoker_t)(void);
/* Serves callbacks from a caller whose data table is `callerTable`. */
typedef const _ostrim_handle_t* (*plugin_publish_callback_t)(
    const _ostrim_vtable_t* callerTable, const _ostrim_callback_vtable_t** table);
/* Gives the plugin a forward connection to a peer's invoker (taken over). */
typedef void (*plugin_connect_peer_t)(const _ostrim_vtable_t* table,
                                      const _ostrim_handle_t* invoker);
/* Gives the plugin a callback connection to a peer's dispatcher (taken over). */
typedef void (*plugin_connect_callback_t)(const _ostrim_callback_vtable_t* table,
                                          const _ostrim_handle_t* dispatcher);
/* Drops both connections. */
typedef void (*plugin_disconnect_t)(void);
/* Registers one data tree, one invoker and one callback dispatcher that call
 * `notify` with "data", "invoker" and "callback" when they are destroyed. */
typedef void (*plugin_track_t)(plugin_notify_t notify, void* context);

#ifdef __cplusplus
}
#endif

#endif
