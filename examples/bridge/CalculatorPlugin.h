/* The C interface of the Calculator plugin: what a host resolves with dlsym.
 * Only C types cross: the tables and opaque handles of ostrim/ApiDllTypes.h. */
#ifndef OSTRIM_EXAMPLE_CALCULATORPLUGIN_H
#define OSTRIM_EXAMPLE_CALCULATORPLUGIN_H

#include "ostrim/ApiDllTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the plugin's data table and a new invoker handle over its
 * Calculator; the host releases the handle through the table. 0 or 1. */
typedef int (*calculator_plugin_open_t)(const _ostrim_vtable_t** table,
                                        const _ostrim_handle_t** invoker);
/* Calls the host's listener "Tick" once for each n from `from` down to 1,
 * through the host's callback table; takes over the dispatcher handle. */
typedef int (*calculator_plugin_count_down_t)(const _ostrim_callback_vtable_t* table,
                                              const _ostrim_handle_t* listener, int from);

#ifdef __cplusplus
}
#endif

#endif
