// Which system-specific paths this build takes. Each has a portable fallback
// for the POSIX systems that lack it; a build with OSTRIM_PORTABLE defined
// (the CMake option of that name) takes every fallback, so that they can be
// built and tested on Linux as well.
//   OSTRIM_SHARED_START  the child shares this process's memory until exec
//                        (Linux x86-64); otherwise it is forked
//   OSTRIM_HAS_EVENTFD   a wake-up descriptor is an eventfd; otherwise a pipe
//   OSTRIM_HAS_PIDFD     the end of a child is waited for on a process
//                        descriptor; otherwise by polling in short steps
//   OSTRIM_HAS_PIPE_SIZE pipe buffers grow for large messages; otherwise they
//                        keep the system's default size
//   OSTRIM_HAS_GETTID    the logger shows the kernel's thread id; otherwise
//                        the standard library's
#ifndef OSTRIM_SRC_IO_PLATFORM_H
#define OSTRIM_SRC_IO_PLATFORM_H

#include <fcntl.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#if defined(OSTRIM_PORTABLE)
#define OSTRIM_SHARED_START 0
#define OSTRIM_HAS_EVENTFD 0
#define OSTRIM_HAS_PIDFD 0
#define OSTRIM_HAS_PIPE_SIZE 0
#define OSTRIM_HAS_GETTID 0
#else
#if defined(__linux__) && defined(__x86_64__)
#define OSTRIM_SHARED_START 1
#else
#define OSTRIM_SHARED_START 0
#endif
#if __has_include(<sys/eventfd.h>)
#define OSTRIM_HAS_EVENTFD 1
#else
#define OSTRIM_HAS_EVENTFD 0
#endif
#if defined(SYS_pidfd_open)
#define OSTRIM_HAS_PIDFD 1
#else
#define OSTRIM_HAS_PIDFD 0
#endif
#if defined(F_GETPIPE_SZ) && defined(F_SETPIPE_SZ)
#define OSTRIM_HAS_PIPE_SIZE 1
#else
#define OSTRIM_HAS_PIPE_SIZE 0
#endif
#if defined(__linux__) && defined(SYS_gettid)
#define OSTRIM_HAS_GETTID 1
#else
#define OSTRIM_HAS_GETTID 0
#endif
#endif

#endif
