#include "ostrim/version.h"

namespace ostrim {

// Compiled into the library, so it reports the library's version even to a
// program built against other headers.
const char* Version() noexcept { return OSTRIM_VERSION_STRING; }

}  // namespace ostrim
