/*
 * Spare-part numbers of the components that hardware-tier events name.
 * Only the two platforms that install spare-part files look numbers up;
 * every other platform, and every event of another tier, gives "(NULL)".
 * A lookup that fails leaves "UNKNOWN" and prints one line through
 * qor_print beginning with the function's name; none stops a post.
 */
#ifndef EM_SPN_H
#define EM_SPN_H

#include "em_comp.h"
#include "em_evt.h"
#include "qor_mcall_spn.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SPN_LEN        12 /* 11 characters and the NUL */
#define SPN_SYS_MN_LEN 32 /* the system model: 31 characters */
#define SPN_NULL       "(NULL)"
#define SPN_UNKNOWN    "UNKNOWN"

#define SPN_DIR        "/opt/qor/spn"
#define SPN_NODE_FILE  "node.cfg"
#define SPN_CAGE_FILE  "cage.cfg"
#define SPN_DRIVE_FILE "drive.cfg"
#define SPN_SFP_FILE   "sfp.cfg"

/* The number of the event's first component (see em_emit.h). */
void get_comp_spn(evt_t *e, char *comp_spn, int len);
/* The number of a node whose first detail state is cstate. */
void get_node_sc_spn(int cstate, char *comp_spn, int len);
/* Looks key_in up under the heading comp of the section of model sys_mn
 * in fname; on a match copies the entry's number (at most len - 1
 * characters, terminated), else prints why and leaves comp_spn alone. */
void get_comp_spn_table(const char *fname, const char *comp, const char *key_in, const char *sys_mn,
                        char *comp_spn, int len);
/* Dispatch by the kind of the event's first component. */
void get_comp_spn_switch(evt_t *e, evt_component_info_t *c, const char *sys_mn, char *comp_spn, int len);

/* The in-process lookups of the system manager, taken only from the main
 * program; without one the lookup is a management call.  Each returns its
 * record, or none, or (netc_get_eth_sfp) 0 on success; the two call hooks
 * perform the call in *hdr as qormcall does. */
typedef jbod_t *(*em_find_jbod_fn)(qor_u32 cage_id);
typedef disk_t *(*em_find_disk_fn)(qor_u32 pd_id);
typedef disk_t *(*em_find_disk_by_wwn_fn)(qor_u64 wwn);
typedef fcloop_t *(*em_find_loop_fn)(qor_u32 lpid);
typedef int (*netc_get_eth_sfp_fn)(int slot, int port, char *sfp_pn, int sfp_len, char *model, int model_len);
typedef status_t (*mcall_hook_fn)(mcall_t **hdr);

/* The detail lookups: 1 on success, 0 on failure.  find_jbod_in_halvex
 * gives 1 when the system manager's hook is there (*jbod its answer,
 * maybe none); cage_mcall_show gives the reply (free it with mcall_free)
 * holding one whole record, or none. */
int find_jbod_in_halvex(qor_u32 id, jbod_t **jbod);
showjbod_t *cage_mcall_show(qor_u32 cage_id);
int cage_mcall_jmfg(qor_u32 cage_id, jbod_mfg_halvex_infos_t *mfg_data);
/* ff_type: the enclosure kind; cage_model: its model text (32 bytes). */
int get_cage_info(qor_u32 id, int *ff_type, char *cage_model);
/* sfp_pn: 17 bytes. */
int get_cage_sfp_pn(qor_u32 id, qor_u32 cage_ifc, qor_u32 sfp_id, char *sfp_pn);
int get_disk_info(qor_u64 wwn, qor_u32 pd_id, disk_t *disk_data);
/* model: 65 bytes, sfp_pn: 17 bytes. */
int get_hba_model(qor_u64 nsp, char *model, char *sfp_pn);

#ifdef __cplusplus
}
#endif

#endif /* EM_SPN_H */
