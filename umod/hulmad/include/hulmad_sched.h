/*
 * The node server's task scheduler: the schedule engine (five crontab-like
 * fields, next run times in the node's local time, run times in a window,
 * burst detection), the task record and the task list, and the scheduler's
 * management calls.
 *
 * Wire records are packed, little-endian, offsets from the start of the
 * buffer with the 1148-byte mcall_t first.
 */
#ifndef HULMAD_SCHED_H
#define HULMAD_SCHED_H

#include <stdbool.h>
#include <stddef.h>
#include <time.h>

#include "qor_mcall.h"
#include "qor_lock.h"
#include "qor_status.h"

#ifdef __cplusplus
extern "C" {
#define HM_SCHED_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define HM_SCHED_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* ---- the schedule engine ---- */

typedef enum subsched_type_e {
    SCHED_MIN = 0,
    SCHED_HOUR = 1,
    SCHED_DAY = 2,
    SCHED_MONTH = 3,
    SCHED_DOW = 4
} subsched_type_e;

extern const qor_u8 min_time_val[5];
extern const qor_u8 max_time_val[5];
extern const qor_u8 sched_doms[12];

typedef struct sched_range {
    int start;
    int end;
    struct sched_range *next;
} sched_range_t;

#define SCHED_ERRTEXT_LEN     512
#define SCHED_FIELD_LEN       128
#define SCHED_MAX_RUNTIMES    10000
#define SCHED_TEST_ID         0xFFFFFFF0u
#define SCHED_WINDOW_OVERFLOW (-15)
#define SCHED_BURST_WINDOW    2592000 /* 30 days */

typedef struct sched_runtimes {
    qor_u32 sched_id;
    time_t runtime;
} sched_runtimes_t;
HM_SCHED_STATIC_ASSERT(sizeof(sched_runtimes_t) * SCHED_MAX_RUNTIMES == 160000, "run-time buffer");

extern qor_u32 max_sched_burst_hw_dep;

time_t parse_schedule(const char *minute, const char *hour, const char *dom, const char *month,
                      const char *dow, time_t ref, char *errtext);
int parse_sub_schedule(const char *text, sched_range_t **ranges, subsched_type_e kind, char *errtext);
int sched_range_add(int start, int end, sched_range_t **ranges);
void free_sched_ranges(sched_range_t **ranges);
int verify_minutes(sched_range_t **ranges, char *errtext);
int sched_verify_dom(sched_range_t *dom, sched_range_t *months, char *errtext);
int runtime_cmp(const void *a, const void *b);
/* The two halves of parse_schedule: the five fields parsed and checked
 * (0, the caller frees the lists; 1 with none left), and the first run at
 * or after ref of parsed fields. */
int sched_parse_fields(const char *minute, const char *hour, const char *dom, const char *month,
                       const char *dow, sched_range_t *f[5], char *errtext);
time_t sched_next_run(sched_range_t *const f[5], time_t ref);

/* ---- the task record ---- */

#define SCHED_USER_LEN     128
#define SCHED_FILENAME_LEN 1024
#define SCHED_NAME_LEN     128
#define SCHED_SCHEDULE_LEN 640

typedef struct __attribute__((packed)) sched_task {
    qor_u32 sc_id;
    qor_u8 sc_file;
    qor_u8 sc_paused;
    qor_u8 sc_run_once;
    qor_u8 sc_system_task;
    qor_u8 sc_hidden;
    qor_u8 sc_no_alert;
    qor_u32 sc_next_run_time;
    char sc_user[SCHED_USER_LEN];
    char sc_filename[SCHED_FILENAME_LEN];
    char sc_minute_sched[SCHED_FIELD_LEN];
    char sc_hour_sched[SCHED_FIELD_LEN];
    char sc_dom_sched[SCHED_FIELD_LEN];
    char sc_month_sched[SCHED_FIELD_LEN];
    char sc_dow_sched[SCHED_FIELD_LEN];
    char sc_name[SCHED_NAME_LEN];
    struct sched_task *sc_next;
} sched_task_t;
HM_SCHED_STATIC_ASSERT(offsetof(sched_task_t, sc_next_run_time) == 10, "sc_next_run_time");
HM_SCHED_STATIC_ASSERT(offsetof(sched_task_t, sc_user) == 14, "sc_user");
HM_SCHED_STATIC_ASSERT(offsetof(sched_task_t, sc_filename) == 142, "sc_filename");
HM_SCHED_STATIC_ASSERT(offsetof(sched_task_t, sc_minute_sched) == 1166, "sc_minute_sched");
HM_SCHED_STATIC_ASSERT(offsetof(sched_task_t, sc_name) == 1806, "sc_name");
HM_SCHED_STATIC_ASSERT(sizeof(sched_task_t) == 1942, "sched_task_t size");

/* ---- the requests ---- */

typedef struct __attribute__((packed)) sched_create {
    mcall_t sched_create_hdr;
    char sched_create_filename[SCHED_FILENAME_LEN];
    char sched_create_task_schedule[SCHED_SCHEDULE_LEN];
    char sched_create_name[SCHED_NAME_LEN];
    qor_u8 sched_create_run_once;
    qor_u8 sched_create_no_alert;
    qor_u8 sched_create_system_sched;
    qor_u8 sched_create_unused;
} sched_create_t;
HM_SCHED_STATIC_ASSERT(offsetof(sched_create_t, sched_create_filename) == 1148, "sched_create_filename");
HM_SCHED_STATIC_ASSERT(offsetof(sched_create_t, sched_create_task_schedule) == 2172,
                       "sched_create_task_schedule");
HM_SCHED_STATIC_ASSERT(offsetof(sched_create_t, sched_create_name) == 2812, "sched_create_name");
HM_SCHED_STATIC_ASSERT(offsetof(sched_create_t, sched_create_run_once) == 2940, "sched_create_run_once");
HM_SCHED_STATIC_ASSERT(sizeof(sched_create_t) == 2944, "sched_create_t size");

typedef struct __attribute__((packed)) sched_set {
    mcall_t sched_set_hdr;
    char sched_set_new_schedule[SCHED_SCHEDULE_LEN];
    char sched_set_name[SCHED_NAME_LEN];
    char sched_set_new_name[SCHED_NAME_LEN];
    qor_u8 sched_set_new_sched;
    qor_u8 sched_set_new_name_flag;
    qor_u8 sched_set_no_alert;
    qor_u8 sched_set_unused;
} sched_set_t;
HM_SCHED_STATIC_ASSERT(offsetof(sched_set_t, sched_set_name) == 1788, "sched_set_name");
HM_SCHED_STATIC_ASSERT(offsetof(sched_set_t, sched_set_new_name) == 1916, "sched_set_new_name");
HM_SCHED_STATIC_ASSERT(offsetof(sched_set_t, sched_set_new_sched) == 2044, "sched_set_new_sched");
HM_SCHED_STATIC_ASSERT(sizeof(sched_set_t) == 2048, "sched_set_t size");

typedef struct __attribute__((packed)) show_sched_task {
    mcall_t show_hdr;
    time_t show_window_start;
    time_t show_window_end;
    qor_u32 showtask_count;
    sched_task_t showtask_tasks[];
} show_sched_task_t;
HM_SCHED_STATIC_ASSERT(offsetof(show_sched_task_t, show_window_end) == 1156, "show_window_end");
HM_SCHED_STATIC_ASSERT(offsetof(show_sched_task_t, showtask_tasks) == 1168, "showtask_tasks");
HM_SCHED_STATIC_ASSERT(sizeof(show_sched_task_t) == 1168, "show_sched_task_t size");

typedef struct __attribute__((packed)) sched_commands {
    mcall_t show_cmd_hdr;
    qor_u32 show_cmd_count;
    char show_cmd_name[][SCHED_NAME_LEN];
} sched_commands_t;
HM_SCHED_STATIC_ASSERT(offsetof(sched_commands_t, show_cmd_name) == 1152, "show_cmd_name");
HM_SCHED_STATIC_ASSERT(sizeof(sched_commands_t) == 1152, "sched_commands_t size");

typedef struct __attribute__((packed)) sched_detectburst {
    mcall_t sched_detectburst_hdr;
    char sched_detectburst_task_schedule[SCHED_SCHEDULE_LEN];
    char sched_detectburst_set_name[SCHED_NAME_LEN];
    qor_u8 sched_detectburst_run_once;
    qor_u8 sched_burst_detected;
    qor_u8 sched_detectburst_pad[2];
    time_t sched_burst_time;
    qor_u32 sched_max_sched_burst_hw_dep;
    qor_u32 sched_max_sched_burst_win;
} sched_detectburst_t;
HM_SCHED_STATIC_ASSERT(offsetof(sched_detectburst_t, sched_detectburst_set_name) == 1788, "set_name");
HM_SCHED_STATIC_ASSERT(offsetof(sched_detectburst_t, sched_detectburst_run_once) == 1916, "run_once");
HM_SCHED_STATIC_ASSERT(offsetof(sched_detectburst_t, sched_burst_detected) == 1917, "burst_detected");
HM_SCHED_STATIC_ASSERT(offsetof(sched_detectburst_t, sched_burst_time) == 1920, "burst_time");
HM_SCHED_STATIC_ASSERT(offsetof(sched_detectburst_t, sched_max_sched_burst_hw_dep) == 1928, "hw_dep");
HM_SCHED_STATIC_ASSERT(offsetof(sched_detectburst_t, sched_max_sched_burst_win) == 1932, "win");
HM_SCHED_STATIC_ASSERT(sizeof(sched_detectburst_t) == 1936, "sched_detectburst_t size");

typedef struct __attribute__((packed)) sched_get {
    mcall_t sched_get_hdr;
    qor_u8 sched_get_file;
    char sched_get_file_name[SCHED_FILENAME_LEN];
    char sched_get_user[SCHED_USER_LEN];
    char sched_get_name[SCHED_NAME_LEN];
    qor_u8 sched_get_system_task;
    qor_u8 sched_get_no_alert;
    qor_u8 sched_get_havetask;
} sched_get_t;
HM_SCHED_STATIC_ASSERT(offsetof(sched_get_t, sched_get_file_name) == 1149, "sched_get_file_name");
HM_SCHED_STATIC_ASSERT(offsetof(sched_get_t, sched_get_user) == 2173, "sched_get_user");
HM_SCHED_STATIC_ASSERT(offsetof(sched_get_t, sched_get_name) == 2301, "sched_get_name");
HM_SCHED_STATIC_ASSERT(offsetof(sched_get_t, sched_get_havetask) == 2431, "sched_get_havetask");
HM_SCHED_STATIC_ASSERT(sizeof(sched_get_t) == 2432, "sched_get_t size");

/* ---- the task list, guarded by sched_mutex ---- */

#define SCHED_NOT_LOADED   0xFFFFFFFEu
#define SCHED_SERVICE_USER "vornsvc"

extern qor_mutex_t sched_mutex;
extern sched_task_t *sched_info;
extern qor_u32 num_sched_tasks;
extern qor_u32 sched_next_id;
extern qor_u32 sched_upgrade_ongoing;
extern qor_u32 max_sched_hw_dep;

/* The five fields of a task against ref (0: now), no error text. */
time_t parse_schedule_wrapper(sched_task_t *task);
time_t parse_task_schedule(const sched_task_t *task, time_t ref, char *errtext);
/* Fills buffer (SCHED_MAX_RUNTIMES entries) with the runs in [start, end]
 * of every task and of the schedule under test, sorted by time; their
 * number or SCHED_WINDOW_OVERFLOW. */
int runtimes_within_window(sched_detectburst_t *test, sched_runtimes_t *buffer, time_t start, time_t end);
/* 0 (the burst, if any, in test) or 1 when a slice overflowed. */
int detect_burst(sched_detectburst_t *test, time_t start, time_t end);
void sched_set_max_sched_burst(void);
/* The node's configured processors; tests set it. */
extern long (*sched_nprocs_fn)(void);

/* The node's memory in bytes: 0, or -1 when it cannot be read; tests set it. */
extern int (*sched_memsize_fn)(qor_u64 *bytes);
void sched_set_max_schedules(void);
/* Once, on the master, before the management calls are served. */
void sched_init(void);

#define SCHED_CLI_COMMANDS 28
extern const char *const cli_commands[SCHED_CLI_COMMANDS];

/* List helpers; the caller holds sched_mutex. */
sched_task_t *find_task_by_name(const char *name);
sched_task_t *find_task_by_id(qor_u32 id);
void add_scheduler_list(sched_task_t *task);
void sched_update_next_id(qor_u32 id);
qor_u32 sched_get_id(void);
int task_cmp(const void *a, const void *b);
int cli_command(const char *word);
int script_on_every_node(const char *word);
/* 0 when allowed, else 1 with the reason in errtext (SCHED_ERRTEXT_LEN). */
int allowed_task(const char *command, char *errtext);
/* Unlinks the task (the caller frees it). */
void sched_unlink_task(sched_task_t *task);

/* ---- the run queue and the delayed queue (sched_mutex held) ---- */

typedef struct task_priority {
    time_t st_run_time;
    qor_u8 st_skip_schedule;
    sched_task_t *st_task;
    struct task_priority *st_next;
} task_priority_t;

typedef struct add_priority {
    status_t status;
    qor_u32 runtime;
} add_priority_t;

extern task_priority_t *task_priority;
extern task_priority_t *task_delayed_queue;

add_priority_t add_task_priority_list(sched_task_t *task, char *errtext);
void add_to_front_priority_list(time_t when, sched_task_t *task);
void remove_priority_list(sched_task_t *task);
void add_delayed_queue(task_priority_t *entry);
void sched_remove_delayed_queue(const char *name);
/* Takes the task out of both queues. */
void sched_dequeue_task(sched_task_t *task);
void sched_all_user_suspended_systasks_resumed(const mcall_t *request);

/* The system manager's list of running tasks. */
#define MCTSK_READACTIVE     368
#define MCTSK_READACTIVE_REQ 1156
#define TSK_DATA_LEN         824
#define TASK_SCHED           16
#define TASK_SYS_SCHED       17
#define TASK_BACKGROUND      18
/* 1 when the storage OS runs a task of that name or the query failed. */
int active_task(const char *name);
/* One pass of the delayed-queue monitor; takes sched_mutex. */
void sched_monitor_pass(void);
int delayed_queue_monitor(void *arg);
void sched_resume_system_tasks(void);
/* Seams of the hand-out and the monitor: the clock, sleeping, and the
 * running-task query; tests set them. */
extern time_t (*sched_now_fn)(void);
extern void (*sched_sleep_fn)(unsigned seconds);
extern int (*sched_active_task_fn)(const char *name);

/* ---- the repository (Part of the loader's file) ---- */

#define SCHED_TABLE_V2   "scheduler_table_v2"
#define SCHED_TABLE_OLD  "scheduler_table"
#define SCHED_PR_FIXED   42
#define SCHED_PR_MAX     65536
#define OLD_SCHED_PR_LEN 1034

int sched_write_to_pr(sched_task_t *task);
int sched_remove_pr(sched_task_t *task);
/* The packed current record; its length, or 0 when 65536 bytes or more. */
size_t convert_sched_to_pr_sched(const sched_task_t *task, unsigned char *record, size_t room);
/* 0, or 1 when a stored length runs past the record. */
int convert_pr_sched_to_sched(const unsigned char *record, size_t length, sched_task_t *task);
void old_convert_pr_sched_to_sched(const unsigned char *record, sched_task_t *task);
void old_convert_sched_to_pr_sched(const sched_task_t *task, unsigned char *record);
int build_scheduler_list(void *arg);

/* ---- the calls ---- */

/* The caller's identity is the service user's. */
bool sched_service_user(const mcall_t *hdr);
/* The reply's error text. */
void sched_ertxt(mcall_t *hdr, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

status_t mcall_sched_create(mcall_t **hdr);
status_t mcall_sched_remove(mcall_t **hdr);
status_t mcall_sched_pause(mcall_t **hdr);
status_t mcall_sched_resume(mcall_t **hdr);
status_t mcall_sched_set(mcall_t **hdr);
status_t mcall_sched_show(mcall_t **hdr);
status_t mcall_sched_run_task(mcall_t **hdr);
status_t mcall_sched_getcommands(mcall_t **hdr);
status_t mcall_sched_detectburst(mcall_t **hdr);
status_t mcall_sched_downgrade(mcall_t **hdr);

#ifdef __cplusplus
}
#endif

#endif /* HULMAD_SCHED_H */
