/*
 * The node server's configuration: the options (command line and the
 * options file "hulmad.conf" beneath the node root) and the system-log
 * rules that the logmessage values define.  hulmad_config_mutex guards the
 * option values and re_list; configure_hulmad and each pass of the
 * system-log monitor hold it.  Lock order: hulmad_config_mutex, then
 * threshold_mutex.
 */
#ifndef HULMAD_CONF_H
#define HULMAD_CONF_H

#include <regex.h>
#include <stddef.h>
#include <time.h>

#include "em_evt.h"
#include "hulmad_names.h"
#include "qor_lock.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RE_NAME_LEN   32
#define RE_MATCH_CT   10
#define RE_ERRTXT_LEN 128
#define RL_FIRST_ROOM 8

#define RE_DEFAULT_COMP_FLAG (REG_EXTENDED | REG_NEWLINE)
#define RE_DEFAULT_FREQ      86400
#define RE_DEFAULT_CLASS     1152u /* notify and service alert */
#define RE_DEFAULT_COMP      COMPONENT_SW_EVENTLOG

/* One system-log rule (a logmessage value). */
typedef struct re_ent {
    char *re_str;         /* the regular expression */
    char *re_display;     /* display template or NULL */
    char *re_msg;         /* message built by the monitor */
    const char *re_found; /* start of the last matching text */
    char *re_line;        /* the rule's copy of its last matching line */
    size_t re_line_sz;
    size_t re_msg_sz;
    int re_comp_flag; /* 1 extended, 2 icase, 4 newline, 8 nosub */
    time_t re_freq;   /* seconds between reports */
    time_t re_next_time;
    int re_evt_ct;
    hdl_type_enum_t re_hdl;
    evt_severity_t re_severity;
    qor_u32 re_class;
    qor_u32 re_comp;
    regex_t re;
    regmatch_t re_match[RE_MATCH_CT];
    char re_name[RE_NAME_LEN];
} re_ent_t;

/* The rules in the order of their values; the first rl_used_ct are valid. */
typedef struct re_list {
    int rl_used_ct;
    int rl_alloc_ct;
    re_ent_t rle[];
} re_list_t;

extern re_list_t *re_list;
extern qor_mutex_t hulmad_config_mutex;

/* (Re)processes the options and rebuilds the rules; the daemon's start
 * and the reconfiguration request call it. */
void configure_hulmad(int argc, char **argv);
/* The reconfiguration request's form: refuses (with a logged reason and
 * the configuration kept) what would end the process; 0 when applied. */
int reconfigure_hulmad(int argc, char **argv);
void clear_conf(void);
void setup_conf(void);
/* The error thresholds that the rules' set-up ends with. */
void init_thresholds(void);

/* The arguments of the first start, for a reconfiguration that reuses them. */
extern int hulmad_argc;
extern char **hulmad_argv;

/* Where the options file is looked for: "/var/opt/qor" beneath the node root. */
const char *hulmad_conf_dir(void);

char *strdup_or_die(const char *text);
void *realloc_or_die(void *ptr, size_t size);

#ifdef __cplusplus
}
#endif

#endif
