/*
 * Fixed-width aliases and the small scalar types that every interface of
 * the system uses. Shared with C code, so plain C only.
 */
#ifndef QOR_TYPES_H
#define QOR_TYPES_H

#include <stdint.h>
#include <stddef.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef bool qor_bool;
typedef uint8_t qor_u8;
typedef uint16_t qor_u16;
typedef uint32_t qor_u32;
typedef uint64_t qor_u64;
typedef int32_t qor_i32;

/* System-wide result code; 0 is success. */
typedef qor_i32 status_t;

/* Packed time: seconds since the epoch << 32 | microseconds. */
typedef qor_u64 usec_time_t;

/* Node number 0..7 (253: no particular node) and a mask of nodes. */
typedef qor_u8 node_t;
typedef qor_u16 cluster_t;

/* Thread identifier: a kernel thread id or a POSIX handle; 0 = none. */
typedef qor_u64 qor_thread_t;

#if defined(__GNUC__)
#define QOR_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#define QOR_NORETURN          __attribute__((noreturn))
#else
#define QOR_PRINTF(fmt, args)
#define QOR_NORETURN
#endif

#ifdef __cplusplus
}
#endif

#endif /* QOR_TYPES_H */
