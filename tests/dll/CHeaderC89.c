/* The table header compiles as strict C89 (no line comments, no
 * _Static_assert), and its layout-check macros stay out of the includer. */
#include "ostrim/ApiDllTypes.h"

#if defined(OSTRIM_LAYOUT_ASSERT) || defined(OSTRIM_LAYOUT_CAT) || defined(OSTRIM_LAYOUT_CAT2)
#error "ApiDllTypes.h leaks its layout-check macros"
#endif

int ostrim_c89_table_size(void) { return (int)sizeof(_ostrim_vtable_t); }
