/*
 * The system-log monitor: the tail of the monitored log file, the rules'
 * passes over each chunk read, the messages built from their templates,
 * the handlers reached through syslog_cb and the rolling of the system
 * logs.
 */
#ifndef HULMAD_SYSLOG_H
#define HULMAD_SYSLOG_H

#include <time.h>

#include "hulmad_conf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SYSLOG_BUFLEN  696 /* a read takes one byte less */
#define SYSLOG_POLL    10
#define ROLL_SIZE      10485760
#define TAIL_REOPEN_CT 16
#define NEW_FILE_TAIL  1024

typedef void (*emit_syslog_proc_t)(re_ent_t *rule);
extern emit_syslog_proc_t syslog_cb[HDL_TYPE_NOTIFY + 1];

void parse_syslog_output_for_re(char *buf);
void find_re(char *buf, re_ent_t *rule, time_t now);
void insert_msg(re_ent_t *rule, const char *text, const regmatch_t *groups);
void alloc_new_msg(re_ent_t *rule, size_t size);
void getparam(re_ent_t *rule, char **out, int n);
int get_board_series(void);
/* The series read once; -1 until then. */
extern int board_series_cache;
int roll_logs(void);

void emit_invalid_type(re_ent_t *rule);
void emit_notify_event(re_ent_t *rule);
void emit_aer(re_ent_t *rule);
void emit_auth(re_ent_t *rule);
void emit_dualboot_request(re_ent_t *rule);
void emit_ide_smart_event(re_ent_t *rule);
void emit_netc_request(re_ent_t *rule);
/* The event type of a rule name; 0 for a name without one. */
int getevttype(const char *name);

#ifdef __cplusplus
}
#endif

#endif
