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

#ifdef __cplusplus
extern "C" {
#endif

#define SPN_LEN 12          /* 11 characters and the NUL */
#define SPN_SYS_MN_LEN 32   /* the system model: 31 characters */
#define SPN_NULL "(NULL)"
#define SPN_UNKNOWN "UNKNOWN"

#define SPN_DIR "/opt/qor/spn"
#define SPN_NODE_FILE "node.cfg"
#define SPN_CAGE_FILE "cage.cfg"
#define SPN_DRIVE_FILE "drive.cfg"
#define SPN_SFP_FILE "sfp.cfg"

/* The number of the event's first component (see em_emit.h). */
void get_comp_spn(evt_t *e, char *comp_spn, int len);
/* The number of a node whose first detail state is cstate. */
void get_node_sc_spn(int cstate, char *comp_spn, int len);
/* Looks key_in up under the heading comp of the section of model sys_mn
 * in fname; on a match copies the entry's number (at most len - 1
 * characters, terminated), else prints why and leaves comp_spn alone. */
void get_comp_spn_table(const char *fname, const char *comp, const char *key_in, const char *sys_mn, char *comp_spn,
                        int len);
/* Dispatch by the kind of the event's first component. */
void get_comp_spn_switch(evt_t *e, evt_component_info_t *c, const char *sys_mn, char *comp_spn, int len);

#ifdef __cplusplus
}
#endif

#endif /* EM_SPN_H */
