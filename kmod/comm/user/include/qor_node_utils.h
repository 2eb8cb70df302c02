/*
 * Small node services shared by the daemons and libraries: the levelled
 * message logger of the IPC helpers, node-mask and duration text, the
 * client of the process manager that runs shell commands on any node
 * (endpoint "%d.PMC"), memory and configuration-file helpers, the node's
 * time-zone name, waiting for mastership, and shared anonymous memory that
 * core dumps leave out.
 */
#ifndef QOR_NODE_UTILS_H
#define QOR_NODE_UTILS_H

#include <stddef.h>
#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#define QOR_NODE_UTILS_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define QOR_NODE_UTILS_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* ---- logging and text ---- */
extern int log_message_level; /* 3 at start */
void log_message_init(void);
void log_message(int level, const char *format, ...) QOR_PRINTF(2, 3);

char *node_mask_to_str(qor_u32 node_mask, char *buffer);
void secs_to_str(qor_u32 i, char *buf, int maxlen);

/* ---- process manager ---- */
#define PM_CMD_LEN      131072 /* command field, NUL included */
#define PM_MSG_RUN_ONCE 3
#define PM_MSG_RUN_POLL 8
#define PM_MSG_KILL     7
#define PM_MSG_QUERY    11

/* The data of every request to "%d.PMC", zero-filled before use. */
typedef struct pm_msg_clnt_request {
    char command[PM_CMD_LEN];
    qor_i32 pid;           /* flag 3 only */
    qor_i32 high_priority; /* flag 2 only */
    qor_i32 want_output;   /* flag 1 with an output pointer */
    qor_i32 pad;
} pm_msg_clnt_request_t;

QOR_NODE_UTILS_STATIC_ASSERT(sizeof(pm_msg_clnt_request_t) == 131088, "pm request size");
QOR_NODE_UTILS_STATIC_ASSERT(offsetof(pm_msg_clnt_request_t, pid) == 131072, "pid");
QOR_NODE_UTILS_STATIC_ASSERT(offsetof(pm_msg_clnt_request_t, high_priority) == 131076, "high_priority");
QOR_NODE_UTILS_STATIC_ASSERT(offsetof(pm_msg_clnt_request_t, want_output) == 131080, "want_output");

/* Reply to code 3; output is NUL-terminated text. */
typedef struct pm_msg_clnt_run_once_response {
    qor_i32 run_state;
    qor_i32 exit_status;
    char output[];
} pm_msg_clnt_run_once_response_t;

QOR_NODE_UTILS_STATIC_ASSERT(sizeof(pm_msg_clnt_run_once_response_t) == 8, "run once reply");

/* Reply to code 11. */
typedef struct pm_msg_clnt_query_response {
    qor_i32 run_state;
    qor_i32 exit_status;
} pm_msg_clnt_query_response_t;

QOR_NODE_UTILS_STATIC_ASSERT(sizeof(pm_msg_clnt_query_response_t) == 8, "query reply");

void get_binding_name_for_pm_client(int id, char *buf);
/* flag 1 run and wait (the result is the exit status), 2 run and poll,
 * 3..6 the process manager's other requests; -1 on every failure.
 * *output (flag 1) receives a new copy of the output; the caller frees it. */
int system_on_node_options(const char *command, node_t node, qor_u32 flag, int pid, int high_priority,
                           char **output);
int system_on_node(const char *command, node_t node, char **output);
int system_on_node_runpoll(const char *command, node_t node, char **output);
int query_on_node(const char *command, node_t node, int *run_state, int *exit_status);

/* ---- memory, files and node state ---- */
void *malloc_or_die(size_t len);
void free_if_not_null(void *space);
char *trim(char *buf);

typedef void (*parse_fn_t)(const char *key, const char *value);
/* 0 success, 1 the file cannot be opened, 2 a read error.  Of a line
 * longer than max_linelen - 1 bytes (its newline counted), the first
 * max_linelen - 1 bytes are parsed as a line and the rest is skipped; a
 * NUL ends the text of its own line only. */
int parse_file(const char *fname, int max_linelen, char sep, parse_fn_t parse_fn);

/* The name after "zoneinfo/" in the target of /etc/localtime, else "UTC";
 * always terminated within maxsize bytes. */
void get_tz_name(char *tz, int maxsize);
void wait_for_this_node_master(void);

int alloc_anon_memory(void **addr, size_t memsize);
int hide_anon_memory_from_coredump(void);

#ifdef __cplusplus
}
#endif

#endif /* QOR_NODE_UTILS_H */
