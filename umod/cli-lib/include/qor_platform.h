/*
 * The platform of the array: predicates and counts derived from the
 * system series, the board revision, the system serial number, the
 * processor rate of each node, the system identity (name, serial number,
 * model) from the repository file, the system manager or the kernel, and
 * a node's storage persona profile.
 *
 * Cached values are process-wide words written without a lock; every
 * writer stores the same value.
 */
#ifndef QOR_PLATFORM_H
#define QOR_PLATFORM_H

#include <stddef.h>
#include "qor_types.h"
#include "qor_ioctl.h"
#include "qor_clus.h"
#include "qor_mcall.h"

#ifdef __cplusplus
extern "C" {
#define QOR_PLATFORM_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define QOR_PLATFORM_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#define QOR_SERNUM_TEXT_LEN   12
#define QOR_SYSINFO_VALUE_MAX 31 /* characters of one identity value */
#define QOR_SYSINFO_FILE      "/common/pr_ide/sysinfo"
#define QOR_BOARDREV_FILE     "/proc/bios/boardrevision"
#define QOR_NO_SSD_UNMAP_FILE "/var/opt/qor/touchfiles/no_ssd_unmap"
#define QOR_MAX_NODES         8

/* SCCMD_GETSERNUM buffer. */
typedef struct sernum {
    iohdr_t sernum_hdr;
    qor_u32 sernum_quorum : 3;
    qor_u32 sernum_sernum : 29;
    qor_u16 sernum_write_0; /* 0: read */
    qor_u16 sernum_caller;
    char sernum_text[QOR_SERNUM_TEXT_LEN]; /* empty when the kernel has none */
    qor_u8 sernum_unread[12];
} sernum_t;

QOR_PLATFORM_STATIC_ASSERT(sizeof(sernum_t) == 624, "sernum_t size");
QOR_PLATFORM_STATIC_ASSERT(offsetof(sernum_t, sernum_write_0) == 596, "sernum_write_0");
QOR_PLATFORM_STATIC_ASSERT(offsetof(sernum_t, sernum_caller) == 598, "sernum_caller");
QOR_PLATFORM_STATIC_ASSERT(offsetof(sernum_t, sernum_text) == 600, "sernum_text");

/* SCCMD_GETCINFO buffer. */
typedef struct cinfo {
    iohdr_t ci_hdr;
    cstate_t ci_cstate;
} cinfo_t;

QOR_PLATFORM_STATIC_ASSERT(sizeof(cinfo_t) == 704, "cinfo_t size");
QOR_PLATFORM_STATIC_ASSERT(offsetof(cinfo_t, ci_cstate.cs_mynode) == 592, "cs_mynode");
QOR_PLATFORM_STATIC_ASSERT(offsetof(cinfo_t, ci_cstate.cs_online) == 594, "cs_online");

/* MC_SYSINFO reply of the system manager; only two fields are read. */
#define MC_SYSINFO_SIZE 9488
typedef struct sysinfo {
    mcall_t si_hdr;
    char si_sysname[32];
    qor_u8 si_unread0[8];
    char si_sernum[QOR_SERNUM_TEXT_LEN];
    qor_u8 si_unread1[MC_SYSINFO_SIZE - 1200];
} sysinfo_t;

QOR_PLATFORM_STATIC_ASSERT(sizeof(sysinfo_t) == MC_SYSINFO_SIZE, "sysinfo_t size");
QOR_PLATFORM_STATIC_ASSERT(offsetof(sysinfo_t, si_sysname) == 1148, "si_sysname");
QOR_PLATFORM_STATIC_ASSERT(offsetof(sysinfo_t, si_sernum) == 1188, "si_sernum");

typedef enum qor_profile {
    QOR_PROFILE_FILE_UNKNOWN = -1,
    QOR_PROFILE_BLOCK_ONLY = 0,
    QOR_PROFILE_BLOCK_PREFERRED = 1,
    QOR_PROFILE_FILE_PREFERRED = 2
} qor_profile_e;

/* ---- predicates of the series (1 true, 0 false); cached once the series is known ---- */
int is_varek(void);
int is_dif_node(void);
int is_daisy_chain_sys(void);
int is_zerath(void);
int is_sas_node(void);
int is_varekx(void);
int is_solen(void);
int is_jorvik(void);
int is_pellar(void);
int is_tamsin(void);
int is_kaldur_node(void);
int is_dual_boot_platform(void);
int is_strled_platform(void);
int is_brenna2(void);

qor_u8 get_systemfan_count(void);
int asic_dev_cnt(void);

/* Board revision above 1; the revision is read until a read succeeds. */
bool solen_has_dualbootdisks(void);
/* False while the touch file no_ssd_unmap exists; else series above 21. */
bool spare_unmap_supported_sys(void);

/* ---- serial number and processor rates ---- */
extern char system_serial_number[QOR_SERNUM_TEXT_LEN];
extern int nodecpu_mhz[QOR_MAX_NODES]; /* ticks per microsecond; 0 unread */

const char *get_sernum(void);
/* Node nid's rate; the local rate when the node does not answer one. */
int getnode_ticks(int nid);
void init_nodecpufreq(qor_u32 mask);
qor_u32 ticks_to_milliseconds(qor_u64 ticks);
qor_u32 ticks_to_seconds(qor_u64 ticks);

/* ---- system identity: three buffers of 32 bytes each ---- */
int parse_sysinfo_pr_table(char *sysname, char *serial, char *model);
int get_sysinfo_by_mcall(char *sysname, char *serial, char *model);
status_t get_sysinfo_by_ioctl(char *sysname, char *serial, char *model);
/* 0 and the value (32 bytes) of the entry "key:<field>:<value>", else 1. */
int parse_sysinfo_find_value(const char *buf, const char *key, char *value);

qor_profile_e qor_get_profile_on_node(int nid, const char *filename);

#ifdef __cplusplus
}
#endif

#endif /* QOR_PLATFORM_H */
