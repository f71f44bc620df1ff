/* Another minor version than the one the generated code was made for. */
#ifndef OSTRIM_VERSION_H
#define OSTRIM_VERSION_H
#define OSTRIM_VERSION_MAJOR 0
#define OSTRIM_VERSION_MINOR 99
#define OSTRIM_VERSION_PATCH 0
#define OSTRIM_VERSION_STRING "0.99.0"
#endif
