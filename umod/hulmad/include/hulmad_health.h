/*
 * The node health threads beside the monitors: the boot mirror
 * (check_mdstat_thread), the master's settings copied once after start-up
 * (match_idefiles), the daemon watcher with its pingers (watcher,
 * pinger_func) and the core analyser of "housekeeper".  Each loop is a
 * pass function and a wait through the daemon's clock seam.
 */
#ifndef HULMAD_HEALTH_H
#define HULMAD_HEALTH_H

#include <time.h>

#include "qor_fs_client.h"
#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* init_server steps 6 and 7: "housekeeper", and "check_mdstat_thread" on
 * a platform with two boot disks. */
void start_health_threads(void);
/* init_server steps 11 and 12: "match_idefiles" and "watcher". */
void start_master_watch_threads(void);

/* ---- boot mirror ---- */
void scan_proc_mdstat(int *sda_up, int *sdb_up);
void scan_ls_sys_block(int *sata0_up, int *sata1_up);
unsigned get_node_drive_sata_port_down(int sda_up, int sdb_up);
unsigned get_node_drive_sata_port_up(unsigned drive);
/* One check: the scan and its events. */
void check_mdstat_once(void);
int check_mdstat_thread(void *arg);

/* ---- settings mirror ---- */
int symlink_match(const char *link, const char *target);
void do_symlink(const char *target, const char *link);
void do_touch(const char *file);
void do_write(const char *file, const char *text);
void do_cp(const char *from, const char *to);
/* 1 when a master's tzfile may become this node's zone: its NUL within
 * the field, a regular file below /usr/share/zoneinfo, no ".." part. */
int tzfile_acceptable(const char tzfile[128]);
/* The master's settings applied to this node. */
void mirror_master_settings(const os_get_ide_state_reply_msg_t *master);
int match_idefiles(void *arg);

/* ---- daemon watcher ---- */
typedef struct pinger_type {
    const char *name;
    qor_u32 mcall_num;
    qor_u32 evt_class;
    qor_u32 evt_type;
    int could_mcall;
    int event_processed;
    time_t last_sent;
} pinger_type_t;

#define PINGER_COUNT 2
extern pinger_type_t pingers[PINGER_COUNT];

/* Posts ping seq of the row and sends its call: 1 when the call answered
 * (the row's fields updated), 0 when it failed. */
int pinger_once(pinger_type_t *row, qor_u32 seq);
int pinger_func(void *row);
/* The 15-minute check of every row. */
void watcher_check(unsigned node);
int watcher(void *arg);

/* ---- core analyser ---- */
void analyze_core(void);
int housekeeper(void *arg);

#ifdef __cplusplus
}
#endif

#endif
