/*
 * Debug memory and call access of a management-call server: a get or set
 * of a variable and a call of a function of the serving process, named
 * in the request.  Off unless the program turns it on.
 *
 * Every request passes, in this order, each refusal being 8 (TE_INVALID)
 * with a text in mc_ertxt and touching nothing:
 *   1. developer mode ("/etc/vorn/DEVELOPER" exists, checked per request);
 *   2. the program has called mcall_debug_enable;
 *   3. the request's verified origin (mcall_request_origin, from the
 *      descriptor) is a privileged process on one of the enabled nodes;
 *   4. the record's length, its name's terminator and, for memory, the
 *      range of size x count (at most GSMV_MAX_BYTES);
 *   5. the name is registered: variables with mcall_debug_register_var
 *      or mcall_debug_register_mkdef, functions with
 *      mcall_debug_register_func.  Names are never looked up among the
 *      program's symbols, and no address text is accepted;
 *   6. for memory, the range lies inside the registered object (writable
 *      for a set) and the operating system confirms it readable or
 *      writable.  The memory engine applies the same check to every range
 *      it touches; a list's further elements need only be readable.
 * Each request, served or refused, gives one audit line (qor_print) and
 * one EVT_MCALL event, without value bytes.
 */
#ifndef QOR_MCALL_DEBUG_H
#define QOR_MCALL_DEBUG_H

#include "qor_mcall.h"
#include "qor_mkdef.h"
#include "ulvipc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CF_FUNCNAME_LEN 64
#define CF_NARGS        16

/* Request and reply of the get and set calls. */
typedef struct mc_getsetmemval {
    mcall_t gmv_hdr;
    qor_u32 gmv_lock_level;
    getset_memval_t gmv_val;
} mc_getsetmemval_t;

QOR_MCALL_STATIC_ASSERT(offsetof(mc_getsetmemval_t, gmv_lock_level) == 1148, "gmv_lock_level");
QOR_MCALL_STATIC_ASSERT(offsetof(mc_getsetmemval_t, gmv_val) == 1152, "gmv_val");
QOR_MCALL_STATIC_ASSERT(offsetof(mc_getsetmemval_t, gmv_val.gsmv_val) == 1240, "gsmv_val");
QOR_MCALL_STATIC_ASSERT(sizeof(mc_getsetmemval_t) == 132312, "mc_getsetmemval_t size");

typedef struct callfunc {
    char cf_funcname[CF_FUNCNAME_LEN];
    qor_u64 cf_args[CF_NARGS];
    qor_u64 cf_retval;
} callfunc_t;

/* Request and reply of the call. */
typedef struct mc_callfunc {
    mcall_t cf_hdr;
    qor_u32 cf_lock_level;
    callfunc_t cf_cf;
} mc_callfunc_t;

QOR_MCALL_STATIC_ASSERT(offsetof(mc_callfunc_t, cf_lock_level) == 1148, "cf_lock_level");
QOR_MCALL_STATIC_ASSERT(offsetof(mc_callfunc_t, cf_cf.cf_funcname) == 1152, "cf_funcname");
QOR_MCALL_STATIC_ASSERT(offsetof(mc_callfunc_t, cf_cf.cf_args) == 1216, "cf_args");
QOR_MCALL_STATIC_ASSERT(offsetof(mc_callfunc_t, cf_cf.cf_retval) == 1344, "cf_retval");
QOR_MCALL_STATIC_ASSERT(sizeof(mc_callfunc_t) == 1352, "mc_callfunc_t size");

/* ---- registry ---- */

/* A variable: mdv_size bytes at mdv_addr.  A list is registered by its
 * head (the first element of a GSMV_LIST, the ulv_dlist_t of a
 * GSMV_ULVDLIST) with the shape its elements have; list dumps are refused
 * on a variable without one. */
typedef struct mcall_debug_var {
    const char *mdv_name; /* at most 63 characters; copied */
    void *mdv_addr;
    qor_u64 mdv_size;
    int mdv_writable;        /* 0: gets only */
    qor_u32 mdv_elem_size;   /* list shape: element bytes, 0 for none */
    qor_u32 mdv_link_offset; /* list shape: the link inside an element */
} mcall_debug_var_t;

/* The call of a registered function: it converts the 16 arguments to the
 * function's own types and its result to 64 bits. */
typedef qor_u64 mcall_debug_adapter_fp(const qor_u64 args[CF_NARGS]);

/* 0; 8 for an empty or too long name, no address or size, a bad list
 * shape, or a name already registered; 19 (TE_NOSPACE) when full. */
status_t mcall_debug_register_var(const mcall_debug_var_t *var);
/* Every row of a tunables table that has an address, as a 32-bit
 * variable (not writable when its set function is qor_mkvar_rdonly);
 * 0, or the first failure after registering the other rows. */
status_t mcall_debug_register_mkdef(mkdef_t *table);
status_t mcall_debug_register_func(const char *name, mcall_debug_adapter_fp *adapter);
/* Registered by default: mcall_log_all, inject_fail_opcode and
 * inject_fail_opcode_count, and the function startfunc_testfunc. */

/* Turns the calls on for callers on the nodes of the mask (0: this node
 * alone) and installs the memory engine's range check.  Programs call it
 * only from an option of their own. */
void mcall_debug_enable(cluster_t nodes);

/* ---- serving ---- */

/* A get (opcodes 378, 488, 544, 559, 587, 700) or any other opcode as a
 * set, in place; msg is the request's descriptor. */
status_t mcall_getsetval_inner(const ulvipc_msg_t *msg, mc_getsetmemval_t *m);
/* Calls the registered function cf_funcname with cf_args; its result in
 * cf_retval. */
status_t mcall_callfunc_inner(const ulvipc_msg_t *msg, mc_callfunc_t *m);

/* The address of a registered variable, or of name+offset (decimal,
 * "0x" hexadecimal or leading-0 octal), after the range checks of len
 * bytes from it; NULL with a text in ertxt (512 bytes).  No gate. */
void *resolve_complex_symbol(const char *symbol, char *ertxt, int is_write, qor_u64 len);

/* A target for trying the call: prints its arguments, returns 42. */
int startfunc_testfunc(qor_u32 first, qor_u64 second, int16_t third, qor_u32 fourth);

#ifdef __cplusplus
}
#endif

#endif /* QOR_MCALL_DEBUG_H */
