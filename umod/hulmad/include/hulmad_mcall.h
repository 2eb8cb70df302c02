/*
 * The node server's management-call service on "MCHDLR" (opcodes 463 to
 * 519): the dispatch table, the request path, the tunable variables, the
 * debug calls, and the records of the clock, time-zone, version, history,
 * user and collector calls.
 *
 * Wire records (little-endian, offsets from the start of the buffer, the
 * 1148-byte mcall_t first):
 *   1. a handler never leaves mc_size above mc_bufsize or below the header;
 *   2. a handler writes only within the bytes the request holds
 *      (mc_size), or first replaces the buffer by a larger reply;
 *   3. a reply's bytes are mc_size rounded up to 64.
 */
#ifndef HULMAD_MCALL_H
#define HULMAD_MCALL_H

#include <stddef.h>

#include "qor_mcall.h"
#include "qor_mcall_log.h"
#include "qor_lock.h"
#include "qor_mkdef.h"
#include "ulvipc.h"

#ifdef __cplusplus
extern "C" {
#define HM_MC_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define HM_MC_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#define MCHDLR_NAME             "MCHDLR"
#define MCHDLR_THREADS          10
#define MDISP_ROWS              (MC_MCALLHDLR_LAST - MC_MCALLHDLR_FIRST + 1)
#define HULMAD_DEBUG_TOUCHFILE  "/var/opt/qor/touchfiles/hulmad_debug_calls"
#define HULMAD_DEVELOPER_MARKER "/etc/vorn/DEVELOPER"

typedef status_t (*mchdlr_fn)(mcall_t **hdr);

typedef struct mchdlr_disp {
    qor_u32 md_opcode;
    mchdlr_fn md_func; /* NULL for the range markers */
} mchdlr_disp_t;

extern mchdlr_disp_t mdisp_table[MDISP_ROWS];

/* ---- tunable variables (472 to 474) ---- */

#define MKV_NAME_LEN 48
typedef struct mkvar {
    qor_u32 mkv_data;
    char mkv_name[MKV_NAME_LEN];
} mkvar_t;

typedef struct mvar {
    mcall_t mvar_hdr;
    mkvar_t mvar_var;
} mvar_t;

HM_MC_STATIC_ASSERT(offsetof(mvar_t, mvar_var.mkv_data) == 1148, "mkv_data");
HM_MC_STATIC_ASSERT(offsetof(mvar_t, mvar_var.mkv_name) == 1152, "mkv_name");
HM_MC_STATIC_ASSERT(sizeof(mvar_t) == 1200, "mvar_t size");

extern qor_u32 sched_systask_pause_start;
extern qor_u32 sched_systask_pause_duration;
#define QOR_NVAR_ROWS 3
extern mkdef_t qor_nvar_table[QOR_NVAR_ROWS];

/* ---- 6.105 records ---- */

#define TZ_NAME_LEN 64
typedef struct mcgettzlist {
    mcall_t gt_hdr;
    qor_u32 gt_count;
    char gt_list[][TZ_NAME_LEN];
} mcgettzlist_t;
HM_MC_STATIC_ASSERT(offsetof(mcgettzlist_t, gt_list) == 1152, "gt_list");

typedef struct mcsettz {
    mcall_t st_hdr;
    char st_tzname[TZ_NAME_LEN];
} mcsettz_t;
HM_MC_STATIC_ASSERT(sizeof(mcsettz_t) == 1212, "mcsettz_t size");

typedef struct sysversion_drec {
    char shortname[32];
    char longname[64];
    char version[32];
    char internal_version[32];
    int showlevel;
    int is_qor_version;
} sysversion_drec_t;
HM_MC_STATIC_ASSERT(sizeof(sysversion_drec_t) == 168, "sysversion_drec_t size");

#define SV_MASTER_NODE 253
typedef struct sysversion {
    mcall_t sv_hdr;
    int sv_node;
    int sv_altroot;
    char sv_releaseversion[32];
    char sv_internal_releaseversion[32];
    char sv_patchlist[396];
    qor_u32 sv_count;
    sysversion_drec_t sv_data[];
} sysversion_t;
HM_MC_STATIC_ASSERT(offsetof(sysversion_t, sv_releaseversion) == 1156, "sv_releaseversion");
HM_MC_STATIC_ASSERT(offsetof(sysversion_t, sv_patchlist) == 1220, "sv_patchlist");
HM_MC_STATIC_ASSERT(offsetof(sysversion_t, sv_count) == 1616, "sv_count");
HM_MC_STATIC_ASSERT(sizeof(sysversion_t) == 1620, "sysversion_t size");

typedef struct dpkgversion {
    mcall_t dv_hdr;
    char dv_data[];
} dpkgversion_t;
HM_MC_STATIC_ASSERT(offsetof(dpkgversion_t, dv_data) == 1148, "dv_data");

typedef struct mc_getpatchdescription {
    mcall_t gpd_hdr;
    char gpd_patchname[32];
    qor_u32 gpd_len;
    char gpd_buf[];
} mc_getpatchdescription_t;
HM_MC_STATIC_ASSERT(offsetof(mc_getpatchdescription_t, gpd_len) == 1180, "gpd_len");
HM_MC_STATIC_ASSERT(offsetof(mc_getpatchdescription_t, gpd_buf) == 1184, "gpd_buf");

typedef struct update_history_entry {
    time_t update_time;
    char package[32];
    char version[32];
    char releaseversion[32];
    int did_pivot;
    int pad;
} update_history_entry_t;
HM_MC_STATIC_ASSERT(sizeof(update_history_entry_t) == 112, "update_history_entry_t size");
HM_MC_STATIC_ASSERT(offsetof(update_history_entry_t, did_pivot) == 104, "did_pivot");

typedef struct mc_update_history {
    mcall_t muh_hdr;
    qor_u32 muh_count;
    update_history_entry_t muh_entries[];
} mc_update_history_t;
HM_MC_STATIC_ASSERT(offsetof(mc_update_history_t, muh_entries) == 1152, "muh_entries");

/* One local user and its domain rights, as the platform's user library
 * gives it. */
#define USER_NAME_LEN 32
#define USER_DOMAINS  32
typedef struct user_info {
    char user[USER_NAME_LEN];
    char privilege[USER_NAME_LEN];
    char domains[USER_DOMAINS][USER_NAME_LEN];
    int domain_ids[USER_DOMAINS];
    char domain_priv[USER_DOMAINS][USER_NAME_LEN];
    int domain_default[USER_DOMAINS];
} user_info;
HM_MC_STATIC_ASSERT(sizeof(user_info) == 2368, "user_info size");
HM_MC_STATIC_ASSERT(offsetof(user_info, domain_ids) == 1088, "domain_ids");
HM_MC_STATIC_ASSERT(offsetof(user_info, domain_priv) == 1216, "domain_priv");
HM_MC_STATIC_ASSERT(offsetof(user_info, domain_default) == 2240, "domain_default");

/* The platform's user library: every local user, or one by name, in a new
 * array the caller frees; NULL with the reason in qor_auth_error_msg. */
user_info *getusers(int *count);
user_info *get_one_user(const char *name);
extern char qor_auth_error_msg[256];

/* No alignment padding: the records start at byte 1153. */
typedef struct __attribute__((packed)) mc_getusers {
    mcall_t mcgu_hdr;
    char mcgu_self_only;
    qor_u32 mcgu_count;
} mc_getusers_t;
HM_MC_STATIC_ASSERT(offsetof(mc_getusers_t, mcgu_count) == 1149, "mcgu_count");
HM_MC_STATIC_ASSERT(sizeof(mc_getusers_t) == 1153, "mc_getusers_t size");
#define MCGU_ADMIN_LEVEL 3 /* a claimed level above it lists every user */

/* ---- 6.106 records ---- */

typedef struct mcem_types_xml {
    mcall_t hdr;
    int count;
    char data[];
} mcem_types_xml_t;
HM_MC_STATIC_ASSERT(offsetof(mcem_types_xml_t, data) == 1152, "data");

typedef struct mcem_log_remove {
    mcall_t hdr;
    int error;
} mcem_log_remove_t;
HM_MC_STATIC_ASSERT(sizeof(mcem_log_remove_t) == 1152, "mcem_log_remove_t size");

#define SPFILTER_CFG        "/var/opt/qor/spfilter.cfg"
#define SP_TYPES            1049
#define EVTLOG_REMOVE_ERROR 6

/* Sets every service-processor flag, then reads spfilter.cfg. */
void mcall_init_sp_filter(void);
/* 0 for a type outside 0 to 1048, else its flag. */
int mcall_event_is_sp(int type);
void mcall_sp_parse_fn(const char *name, const char *value);
/* Whether the caller claims rights in all domains; else the structured
 * error and its text in the header. */
bool hulmad_have_domain_all(mcall_t *hdr, int set_text, int browse_allowed);

#define SHOWVERSION_CFG    "/var/opt/qor/showversion.cfg"
#define PATCH_DESCRIPTIONS "/opt/qor/patch_descriptions"

typedef enum showversion_type {
    SV_RELEASE = 0,
    SV_NORMAL = 1,
    SV_MULTIPLE = 2,
    SV_SNMP = 3
} showversion_type_t;

typedef struct showversion_package {
    char *package;
    char *longname;
    showversion_type_t type;
    int showlevel;
    int is_qor_version;
    struct showversion_package *next;
} showversion_package_t;

/* Guarded by showversion_mutex. */
extern showversion_package_t *showversion_package_list;
extern qor_mutex_t showversion_mutex;
extern qor_mutex_t authlib_mutex;

/* Rereads the version configuration when its modification time changed. */
void reread_showversion_config(void);
void free_showversion_cfg_entry(showversion_package_t *entry);
/* The patch number 1 to 99 of a release version ending in ".Pnn", else 0. */
int find_patch_id(const char *version);

typedef struct mctimezone {
    mcall_t tz_hdr;
    qor_u32 tz_pad;
    long tz_secs;
    char tz_name[100];
} mctimezone_t;
HM_MC_STATIC_ASSERT(offsetof(mctimezone_t, tz_secs) == 1152, "tz_secs");
HM_MC_STATIC_ASSERT(offsetof(mctimezone_t, tz_name) == 1160, "tz_name");
#define MC_TIMEZONE_END 1260 /* the last byte the reply writes, plus one */

typedef struct mcgorvel {
    mcall_t srst_hdr;
    qor_u32 srst_force;
} mcgorvel_t;
HM_MC_STATIC_ASSERT(sizeof(mcgorvel_t) == 1152, "mcgorvel_t size");

/* The time-zone list: region groups of names, an empty slot between
 * groups and two at the end (generated from tz/tz_list.txt). */
#define TZ_LIST_COUNT 571
extern const char *const tz_list[TZ_LIST_COUNT];
extern const int tz_list_count;

/* ---- the service ---- */

int mcall_svr(void *arg);
void mcall_process(ulvipc_msg_t *msg, qor_u32 order, void **msg_data, void *arg);
/* Steps 1 to 3 of the set-up: the table check and what is loaded before
 * the node becomes master. */
void mcall_svr_prepare(void);
/* Registers the debug names; turns the debug calls on for this node when
 * the touch file exists beneath the node root. */
void hulmad_debug_calls_init(void);
/* The received request's descriptor, on the handler's thread. */
const ulvipc_msg_t *hulmad_mcall_msg(void);
/* "Call %u is not built yet." and 8. */

status_t mcall_nvar_set(mcall_t **hdr);
status_t mcall_nvar_get(mcall_t **hdr);
status_t mcall_nvar_reset(mcall_t **hdr);
status_t mcall_ns_getsetval(mcall_t **hdr);
status_t mcall_ns_callfunc(mcall_t **hdr);
status_t mcall_task_read_history(mcall_t **hdr);
status_t mcall_task_del_history(mcall_t **hdr);

status_t mcall_sysversion(mcall_t **hdr);
status_t mcall_dpkgversion(mcall_t **hdr);
status_t mcall_update_history(mcall_t **hdr);
status_t mcall_getpatchdescription(mcall_t **hdr);
status_t mcall_getusers(mcall_t **hdr);
status_t mcall_class_types_xml(mcall_t **hdr);
status_t mcall_evt_types_xml(mcall_t **hdr);
status_t mcall_comp_types_xml(mcall_t **hdr);
status_t mcall_alert_states_xml(mcall_t **hdr);
status_t mcall_log_remove(mcall_t **hdr);
status_t mcall_sysclock(mcall_t **hdr);
status_t mcall_gettzlist(mcall_t **hdr);
status_t mcall_settz(mcall_t **hdr);
status_t mcall_timezone(mcall_t **hdr);
status_t mcall_gorvel_stop(mcall_t **hdr);
status_t mcall_gorvel_start(mcall_t **hdr);

#ifdef __cplusplus
}
#endif

#endif /* HULMAD_MCALL_H */
