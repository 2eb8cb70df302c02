/*
 * The software updater: installs a kit on the node cluster or reverts to
 * the previous software.  Single-threaded; its state is process-wide and
 * set during start-up.  Every message is a keyed message of libmsg's
 * catalogue, recorded on one of the routes of update_log.cpp.
 *
 * Every fixed path of this node is taken beneath the node root
 * (update_paths.cpp): "" on a real node, the node's tree on a simulated one.
 */
#ifndef UPDATE_H
#define UPDATE_H

#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UPD_ARGS_LEN     1024 /* args_passed */
#define UPD_SCRIPT_ARGV  64   /* update_script_argv: the path and 63 options */
#define UPD_CMD_LEN      4096 /* script and tar command lines */
#define UPD_LINE_LEN     4096 /* lines read from a pipe: 4095 and the NUL */
#define UPD_MSG_LEN      4096 /* msgstring, msgbuff */
#define UPG_LOGFILE_CNT  10   /* generations of the upgrade log */
#define UPD_WRAPPER_ROLL 4194304u

/* Exit codes. */
#define UPD_EXIT_OK          0
#define UPD_EXIT_FAIL        1
#define UPD_EXIT_KIT         4
#define UPD_EXIT_NOFILEPARAM 6
#define UPD_EXIT_REFUSED     7
#define UPD_EXIT_TWOSOURCES  8
#define UPD_EXIT_BADPARAM    9
#define UPD_EXIT_NOTROOT     23
#define UPD_EXIT_SYSTEM      25

/* Fixed paths of the node (mapped beneath the node root when used). */
#define UPD_WORKDIR        "/common/tmp"
#define UPD_PKGDIR         "/common/tmp/qorpackage"
#define UPD_KIT_SCRIPT     "/common/tmp/qorpackage/update"
#define UPD_DEFAULT_SCRIPT "/opt/qor/bin/default_update_script"
#define UPD_LOCALREVERT    "/var/opt/qor/packages_localrevert"
#define UPD_PROPERTY       "/common/tmp/property"
#define UPD_NOUPDATE       "/etc/noupdate"
#define UPD_ONLINE_OLD     "/online_old"
#define UPD_PREREVERT      "/opt/qor/bin/prerevert"
#define UPD_UPGRADE_LOG    "/var/log/qor/pelvane"
#define UPD_WRAPPER_LOG    "/var/log/qor/update_wrapper"
#define UPD_FALLBACK_LOG   "/tmp/update.log"
#define UPD_TAR            "/bin/tar"
#define UPD_CP             "/bin/cp"
#define UPD_RM             "/bin/rm"
#define UPD_RSH            "/usr/bin/rsh"

/* Process-wide state (update_state.cpp). */
extern char args_passed[UPD_ARGS_LEN];
extern char *update_script_argv[UPD_SCRIPT_ARGV];
extern int update_script_argc;
extern int nohalvex;
extern int local;
extern int from_cli;
extern int is_preload;
extern int use_log;
extern int mangler_isup;
extern int do_dots;
extern int expeditionmask;
extern FILE *logfile;
extern char msgstring[UPD_MSG_LEN];
extern char msgbuff[UPD_MSG_LEN];
extern const char update_help[];
extern const char update_libhelp[];
extern const char update_version[];
extern const char update_builder[];
extern const char update_build_kind[];

/* Main flow (update_main.cpp, update_checks.cpp). */
int update_main(int argc, char **argv);
void build_args_passed(int argc, char **argv);
void confirm_option_if_tty(const char *option);
void check_only_one_update(void);
void getnodesonline(void);
int getthisnode(void);
void do_update(const char *kit) __attribute__((noreturn));
int run_lib(int argc, char **argv);
/* Ends the updater: exit(3), so that goodbye runs once registered. */
void update_exit(int code) __attribute__((noreturn));

/* Kit extraction and the update script (update_kit.cpp, update_script.cpp). */
int extract(const char *kit);
void after_extract(int result);
void prepare_inplace_revert(void);
void prepare_revert(void);
int determine_update_script_version(const char *path);
int run_update_script(void);
/* 0 when the base name matches the kit name pattern. */
int update_kit_name_matches(const char *basename);

/* Child-process runner (update_exec.cpp). */
#define ULOG_OPT_ECHO 0x1u /* also show every relayed line */
#define ULOG_OPT_JOIN 0x2u /* standard error into the output pipe */
#define ULOG_MAX_ARGS 19   /* ulog_execl */
#define ULOG_READ_LEN 16383

typedef struct ulog_exec_opts {
    qor_u32 ulog_exec_opts;
    char *ulog_buf_stdout;
    char *ulog_buf_stderr;
    qor_u32 ulog_buf_stdout_read;
    qor_u32 ulog_buf_stderr_read;
    qor_u32 ulog_buf_stdout_len;
    qor_u32 ulog_buf_stderr_len;
    void (*ulog_prefunc)(void *);
    void *ulog_prefunc_arg;
    void (*ulog_postfunc)(void *);
    void *ulog_postfunc_arg;
    char **ulog_exec_vec;
} ulog_exec_opts_t;

typedef struct ulog_exec_state {
    ulog_exec_opts_t ulog_st_opts;
    int ulog_st_iofds[2]; /* read ends: output, error */
    pid_t ulog_st_pid;
    char *ulog_st_buf[2];
    qor_u32 ulog_st_buflen[2];
    qor_u32 ulog_st_cursor[2];
} ulog_exec_state_t;

int ulog_execl(const char *path, ...); /* args, NULL, prefunc, prefunc_arg */
int ulog_execv(char *const *vec, void (*prefunc)(void *), void *prefunc_arg);
int ulog_exec_ops(const ulog_exec_opts_t *opts);
int rm_rf(const char *path);
void close_extra(void);
void do_dotty(void);
void clear_dotty(void);

/* Wrapper log, routes and events (update_log.cpp, update_events.cpp). */
void log_init(int writeheader);
void updtlog_message(const char *text);
void ulog_message_logonly(const char *text);
void ulog_message(const char *text);
void update_failed(void);
void goodbye(void);
int update_roll_logfile(void);
void upd_reported(char *line);
void upd_logged(char *line);
void upd_shown(char *line);
void upd_upglog_only(char *line);
void upd_wrapper_only(char *line);
void upd_bare_screen(char *line);

/* Node paths (update_paths.cpp). */
const char *upd_node_root(void);
/* The node-local path into out; 0, or -1 when it does not fit. */
int upd_node_path(const char *path, char *out, size_t len);
/* The tool beneath the node root when it is there, else its own path. */
const char *upd_tool(const char *path, char *out, size_t len);
/* Finds the node root through the device seam; 0, or -1 with errno when the
 * device names a simulator that cannot be reached. */
int upd_paths_init(void);

#ifdef __cplusplus
}

#include <string>
/* The node-local path. */
std::string upd_path(const char *path);

#endif

/* A catalogue message, its corrective action, or a debug line, built into
 * msgstring for one of the routes. */
#define UPD_E(key, ...) csu_error(key, msgstring, sizeof msgstring, ##__VA_ARGS__)
#define UPD_O(key, ...) csu_output_always(key, msgstring, sizeof msgstring, ##__VA_ARGS__)
#define UPD_D(...)      csu_debug(msgstring, sizeof msgstring, __VA_ARGS__)

#endif /* UPDATE_H */
