/* The table header also compiles as strict C99, where the layout checks fall
 * back to array typedefs. */
#include "ostrim/ApiDllTypes.h"

int ostrim_c99_table_size(void) { return (int)sizeof(_ostrim_vtable_t); }
