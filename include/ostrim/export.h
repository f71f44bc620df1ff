/* Marks the library's interface. The shared object is built with hidden
 * visibility, so only what carries OSTRIM_API is exported from it. Plain C
 * (C89 too): the C table header includes it. */
#ifndef OSTRIM_EXPORT_H
#define OSTRIM_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define OSTRIM_API __attribute__((visibility("default")))
#else
#define OSTRIM_API
#endif

#endif
