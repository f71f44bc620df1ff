/* The C entry point of the all-features plugin, resolved with dlsym. */
#ifndef OSTRIM_TESTS_GEN_ALLFEATURESPLUGIN_H
#define OSTRIM_TESTS_GEN_ALLFEATURESPLUGIN_H

#include "ostrim/ApiDllTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the plugin's data table and a new invoker handle over its root;
 * the host releases the handle through the table. 0 or 1. */
typedef int (*allfeatures_plugin_open_t)(const _ostrim_vtable_t** table,
                                         const _ostrim_handle_t** invoker);

#ifdef __cplusplus
}
#endif

#endif
