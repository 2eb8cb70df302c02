/*
 * The updater's services for a kit's update script (`update --lib …`): the
 * two management-call records it sends the system manager, the shutdown
 * services and the update history table "update_history".
 *
 * Each service call is a short-lived process of its own; several may run at
 * once, and the repository's read-write transaction serialises their
 * appends.
 */
#ifndef UPDATE_LIB_H
#define UPDATE_LIB_H

#include <stddef.h>
#include <time.h>

#include "qor_mcall.h"
#include "qor_pr.h"

#ifdef __cplusplus
extern "C" {
#define UPD_LIB_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define UPD_LIB_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* Interface versions this updater speaks. */
#define UPD_MCALL_VERSION     1220
#define UPD_IOCTL_VERSION     804
#define UPD_KERNELINT_VERSION 50

#define UPD_ALL_NODES        255 /* ndid of a whole-system shutdown */
#define CL_SYS_REBOOT        2
#define UPD_PRESERVED_TOCVER 25   /* downgrades to this TOC format or older */
#define UPD_HALVEX_ERTXT     256  /* error text of a system shutdown */
#define UPD_NODE_ERTXT       1024 /* error text of a node shutdown */

/* MC_NODESHUTDOWN request. */
typedef struct nodedown {
    mcall_t nd_hdr;
    qor_u32 ndid;    /* the node; UPD_ALL_NODES for the system */
    qor_u32 type;    /* cl_sys_e: CL_SYS_REBOOT */
    qor_u32 toc_ver; /* the TOC version to convert to; 0 none */
    qor_u32 is_update;
    qor_u32 nd_switch_root; /* 1 boots the other root partition */
    qor_u32 ignore_task_checks;
} nodedown_t;

UPD_LIB_STATIC_ASSERT(sizeof(nodedown_t) == 1172, "nodedown_t size");
UPD_LIB_STATIC_ASSERT(offsetof(nodedown_t, ndid) == 1148, "ndid");
UPD_LIB_STATIC_ASSERT(offsetof(nodedown_t, type) == 1152, "type");
UPD_LIB_STATIC_ASSERT(offsetof(nodedown_t, toc_ver) == 1156, "toc_ver");
UPD_LIB_STATIC_ASSERT(offsetof(nodedown_t, is_update) == 1160, "is_update");
UPD_LIB_STATIC_ASSERT(offsetof(nodedown_t, nd_switch_root) == 1164, "nd_switch_root");
UPD_LIB_STATIC_ASSERT(offsetof(nodedown_t, ignore_task_checks) == 1168, "ignore_task_checks");

/* MCLD_PSHOW request and reply as the updater uses it: only the count of
 * logical disks with preserved data is read, not the elements after it. */
typedef struct pshow_ld {
    mcall_t pshow_hdr;
    qor_u32 pshow_ld_count;
} pshow_t;

UPD_LIB_STATIC_ASSERT(sizeof(pshow_t) == 1152, "pshow_t size");
UPD_LIB_STATIC_ASSERT(offsetof(pshow_t, pshow_ld_count) == 1148, "pshow_ld_count");

/* Shutdown services (update_lib_shutdown.cpp); each returns the status. */
int lib_shutdown_halvex(int old_tocver, int tocver);
int mangler_shutdown(int old_tocver, int tocver);
int lib_shutdown_node(int node, int switch_root);
int mcall_shutdown(int node, int toc_ver, int switch_root, char *ertxt, size_t len);
void display_halvex_failure(const char *ertxt, int status);

/* The update history (update_history.cpp). */
#define UPD_HISTORY_TABLE "update_history"
#define UPD_HISTORY_FLAGS 3 /* PRFLG_CREATE | PRFLG_REPLICATE */

/* 0 after a committed entry; 1 when the repository cannot replicate. */
int lib_append_pr_entry(const char *pkgname, const char *version, const char *relver, int do_pivot,
                        time_t current_time);
int add_update_history_entry(pr_tableid table, pr_transid transaction, time_t current_time, int *current_id,
                             const char *pkgname, const char *version, const char *releaseversion,
                             int did_pivot);
int write_key(pr_tableid table, pr_transid transaction, const char *key, const void *value, qor_u32 size);
int read_int_key(pr_tableid table, pr_transid transaction, const char *key, int *value);
/* Whether the text with its NUL fits a repository value. */
int upd_history_text_fits(const char *text);

#ifdef __cplusplus
}
#endif

#endif /* UPDATE_LIB_H */
