/* The C walk over the data table, callable from the C++ test. */
#ifndef OSTRIM_TESTS_DLL_CTABLEWALK_H
#define OSTRIM_TESTS_DLL_CTABLEWALK_H

#include "ostrim/ApiDllTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

int ostrim_c_table_walk(const _ostrim_handle_t* invoker);

#ifdef __cplusplus
}
#endif

#endif
