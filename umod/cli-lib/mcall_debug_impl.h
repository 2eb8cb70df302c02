/*
 * Inside debug memory and call access: the registry's entries, the range
 * checks, the name resolving and the request context that the memory
 * engine's check reads.
 */
#ifndef MCALL_DEBUG_IMPL_H
#define MCALL_DEBUG_IMPL_H

#include <string_view>

#include "mcall_debug_seam.h"
#include "qor_mcall_debug.h"

struct dbg_var {
    char name[GSMV_SYMBOL_LEN];
    char *addr;
    qor_u64 size;
    bool writable;
    qor_u32 elem_size; /* list shape; 0: none */
    qor_u32 link_offset;
};

struct dbg_func {
    char name[CF_FUNCNAME_LEN];
    mcall_debug_adapter_fp *adapter;
};

/* ---- registry (mcall_debug_registry.cpp) ---- */

const dbg_var *dbg_find_var(std::string_view name);
/* A variable holding the len bytes at addr (writable ones for a write). */
const dbg_var *dbg_var_holding(const void *addr, qor_u64 len, bool is_write);
const dbg_func *dbg_find_func(std::string_view name);
/* Whether the calls are on, and for which nodes. */
bool dbg_enabled(cluster_t *nodes);

/* ---- ranges (mcall_debug_range.cpp) ---- */

/* The len bytes at p lie inside v (and v is writable, for a write). */
bool dbg_in_object(const dbg_var &v, const void *p, qor_u64 len, bool is_write);
/* The operating system confirms the len bytes at p readable or writable;
 * the memory is not changed. */
bool dbg_os_range_ok(const void *p, qor_u64 len, bool is_write);
/* The NUL that ends the string at p inside v, each page checked readable
 * before it is read; NULL when there is none inside v. */
const char *dbg_string_end(const dbg_var &v, const char *p);
/* "Given address range is not in %s address space": 8. */
status_t dbg_range_refused(char *ertxt, bool is_write);

/* What the engine's check admits while one request is served on this
 * thread: ranges inside var; for a list dump also any readable range; for
 * a string get any range starting between the string and its NUL. */
struct dbg_request_ctx {
    const dbg_var *var;
    bool list;
    const char *string;
    const char *string_nul;
};

/* Sets the calling thread's context for the engine's check (NULL: none). */
void dbg_set_context(const dbg_request_ctx *ctx);

/* ---- resolving (mcall_debug_resolve.cpp) ---- */

/* The registered variable that symbol names and the offset into it; NULL
 * with a text in ertxt. */
const dbg_var *dbg_lookup_var(const char *symbol, qor_u64 *offset, char *ertxt);
/* Both layers of the range check for len bytes at offset into v. */
bool dbg_check_range(const dbg_var &v, qor_u64 offset, qor_u64 len, bool is_write, char *ertxt);
const dbg_func *dbg_lookup_func(const char *name, char *ertxt);

/* ---- audit (mcall_debug_audit.cpp) ---- */

/* What a request asked for, as its audit line shows it; no value bytes. */
struct dbg_audit {
    bool detail; /* the record was complete: the fields below are set */
    bool memory; /* a get or set; else a call */
    char name[GSMV_SYMBOL_LEN];
    qor_u32 style, offset, size, count;
};

/* The request's fields, read only when its record is complete, before it
 * is served. */
void dbg_audit_memory(dbg_audit *a, const mc_getsetmemval_t *m);
void dbg_audit_call(dbg_audit *a, const mc_callfunc_t *m);
/* One line and one EVT_MCALL event for a request served or refused. */
void dbg_audit_record(const ulvipc_msg_t *msg, const mcall_t *hdr, const dbg_audit &a, status_t status);

#endif /* MCALL_DEBUG_IMPL_H */
