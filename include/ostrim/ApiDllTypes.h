/* The C tables through which two shared libraries, each with its own copy of
 * this runtime, reach each other's data trees, invokers and callback
 * dispatchers. Usable from C and C++.
 *
 * Conventions:
 * - Objects are named by opaque handles (const _ostrim_handle_t*). A handle
 *   means something only to the table that produced it; the receiver stores
 *   it and passes it back, and never dereferences it.
 * - Every slot returns an int status: 0 for success, 1 for any failure. No
 *   exception, message or error number crosses the table. Out-parameters are
 *   written only when the status is 0.
 * - Strings and variable numbers of handles are delivered through a sink that
 *   the caller supplies, with a context pointer passed through unchanged. A
 *   string handed to a sink lives only until the sink returns.
 * - Ownership: each handle received from a table (containers, responses,
 *   sub-objects, invokers, dispatchers) is released once per delivery by its
 *   receiver, through the table's destroy slot: listing one child twice
 *   gives the same handle twice, to be released twice. The registration goes
 *   with the last release; the table side holds one reference to the object
 *   meanwhile, and objects die with their last reference.
 * - Threads: every slot may be called from any thread and at the same time;
 *   a slot may be called again from inside a sink or a stub on the same
 *   thread. A data tree itself is used by one thread at a time.
 * - Layout (LP64): one 8-byte pointer per slot, slot n at offset 8*n.
 * The header is C89 as well as C99, C11 and C++; its layout-check macros are
 * undefined again at its end.
 */
#ifndef OSTRIM_APIDLLTYPES_H
#define OSTRIM_APIDLLTYPES_H

#include <stddef.h>

#include "ostrim/export.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__cplusplus)
#define OSTRIM_LAYOUT_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define OSTRIM_LAYOUT_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
#define OSTRIM_LAYOUT_CAT2(a, b) a##b
#define OSTRIM_LAYOUT_CAT(a, b) OSTRIM_LAYOUT_CAT2(a, b)
#define OSTRIM_LAYOUT_ASSERT(cond, msg) \
    typedef char OSTRIM_LAYOUT_CAT(ostrim_layout_assert_, __LINE__)[(cond) ? 1 : -1]
#endif

/* Never defined: a handle's value is the address of the registered object. */
typedef struct _ostrim_handle_t _ostrim_handle_t;

typedef void (*_ostrim_string_sink_t)(void* context, const char* value);
typedef void (*_ostrim_handle_sink_t)(void* context, const _ostrim_handle_t* handle);

/* Root handles travel through unsigned long, which must hold 64 bits. */
OSTRIM_LAYOUT_ASSERT(sizeof(unsigned long) == 8, "unsigned long must be 64 bits wide");
OSTRIM_LAYOUT_ASSERT(sizeof(int) == 4, "the status is a 32-bit int");

typedef struct _ostrim_vtable_t {
    int (*Data_Dtr)(const _ostrim_handle_t* data);
    int (*Data_AddSubObj)(const _ostrim_handle_t* data, const char* name, void* context,
                          _ostrim_handle_sink_t sink);
    int (*Data_GetSubObjs)(const _ostrim_handle_t* data, const char* name, void* context,
                           _ostrim_handle_sink_t sink);
    int (*Data_HasSubObj)(const _ostrim_handle_t* data, const char* name, int* result);
    int (*Data_SetAttr)(const _ostrim_handle_t* data, const char* name, const char* value);
    int (*Data_GetAttr)(const _ostrim_handle_t* data, const char* name, void* context,
                        _ostrim_string_sink_t sink);
    int (*Data_HasAttr)(const _ostrim_handle_t* data, const char* name, int* result);
    int (*Invoker_Dtr)(const _ostrim_handle_t* invoker);
    int (*Invoker_CreateContainer)(const _ostrim_handle_t* invoker,
                                   const _ostrim_handle_t** container);
    int (*Invoker_GetRootHandle)(const _ostrim_handle_t* invoker, unsigned long* root);
    int (*Invoker_Invoke)(const _ostrim_handle_t* invoker, const _ostrim_handle_t* request,
                          const _ostrim_handle_t** response);
} _ostrim_vtable_t;

OSTRIM_LAYOUT_ASSERT(sizeof(_ostrim_vtable_t) == 88, "_ostrim_vtable_t holds 11 pointers");
OSTRIM_LAYOUT_ASSERT(offsetof(_ostrim_vtable_t, Data_Dtr) == 0, "slot 0");
OSTRIM_LAYOUT_ASSERT(offsetof(_ostrim_vtable_t, Data_AddSubObj) == 8, "slot 1");
OSTRIM_LAYOUT_ASSERT(offsetof(_ostrim_vtable_t, Data_GetSubObjs) == 16, "slot 2");
OSTRIM_LAYOUT_ASSERT(offsetof(_ostrim_vtable_t, Data_HasSubObj) == 24, "slot 3");
OSTRIM_LAYOUT_ASSERT(offsetof(_ostrim_vtable_t, Data_SetAttr) == 32, "slot 4");
OSTRIM_LAYOUT_ASSERT(offsetof(_ostrim_vtable_t, Data_GetAttr) == 40, "slot 5");
OSTRIM_LAYOUT_ASSERT(offsetof(_ostrim_vtable_t, Data_HasAttr) == 48, "slot 6");
OSTRIM_LAYOUT_ASSERT(offsetof(_ostrim_vtable_t, Invoker_Dtr) == 56, "slot 7");
OSTRIM_LAYOUT_ASSERT(offsetof(_ostrim_vtable_t, Invoker_CreateContainer) == 64, "slot 8");
OSTRIM_LAYOUT_ASSERT(offsetof(_ostrim_vtable_t, Invoker_GetRootHandle) == 72, "slot 9");
OSTRIM_LAYOUT_ASSERT(offsetof(_ostrim_vtable_t, Invoker_Invoke) == 80, "slot 10");

/* The request and response of CallbackDispatcher_Dispatch are handles of the
 * calling side's own data table, not of the table holding this slot. */
typedef struct _ostrim_callback_vtable_t {
    int (*CallbackDispatcher_Dtr)(const _ostrim_handle_t* dispatcher);
    int (*CallbackDispatcher_GetRootHandle)(const _ostrim_handle_t* dispatcher,
                                            unsigned long* root);
    int (*CallbackDispatcher_Dispatch)(const _ostrim_handle_t* dispatcher,
                                       const _ostrim_handle_t* request,
                                       const _ostrim_handle_t* response);
} _ostrim_callback_vtable_t;

OSTRIM_LAYOUT_ASSERT(sizeof(_ostrim_callback_vtable_t) == 24,
                     "_ostrim_callback_vtable_t holds 3 pointers");
OSTRIM_LAYOUT_ASSERT(offsetof(_ostrim_callback_vtable_t, CallbackDispatcher_Dtr) == 0, "slot 0");
OSTRIM_LAYOUT_ASSERT(offsetof(_ostrim_callback_vtable_t, CallbackDispatcher_GetRootHandle) == 8,
                     "slot 1");
OSTRIM_LAYOUT_ASSERT(offsetof(_ostrim_callback_vtable_t, CallbackDispatcher_Dispatch) == 16,
                     "slot 2");

/* C entry points to ostrim::FillVtable and ostrim::FillCallbackVtable: they
 * write the same functions, operating on this library instance's registries.
 * The table's memory stays the caller's. */
OSTRIM_API void Ostrim_FillVtable(_ostrim_vtable_t* table);
OSTRIM_API void Ostrim_FillCallbackVtable(_ostrim_callback_vtable_t* table);

#undef OSTRIM_LAYOUT_ASSERT
#undef OSTRIM_LAYOUT_CAT
#undef OSTRIM_LAYOUT_CAT2

#ifdef __cplusplus
}
#endif

#endif
