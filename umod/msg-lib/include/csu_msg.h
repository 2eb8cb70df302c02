/*
 * The updater's keyed messages: the catalogue of keys, texts and corrective
 * actions, the builders that turn a key and its arguments into one
 * structured line (time;QORSTRUCTMSG;CSUC;key;arg...;;text), the free-text
 * debug line (time;QORDEBUGLOG;;text), and the recorder that appends a line
 * to the upgrade log, shows its text and returns its plain form.
 *
 * The library keeps its state in process-wide variables and is meant for one
 * thread.  Builders write into the caller's buffer, always NUL-terminated
 * within buflen, and return it.
 */
#ifndef CSU_MSG_H
#define CSU_MSG_H

#include <stdarg.h>
#include <stddef.h>
#include <sys/types.h>

#include "qor_hashtable.h"
#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CSU_KEY_LEN     256
#define CSU_FMT_LEN     1024
#define CSU_MSGTBL_ROWS 255  /* 254 messages and the end row (empty key) */
#define CSU_MSGLEN      4096 /* line and plain-form buffers */
#define CSU_FIELDS      20   /* csu_parse_msg slots: 0 the text, 1..19 fields */
#define CSU_PREFIX_ROOM 25   /* room a structured prefix needs */
#define CSU_TIME_MIN    24   /* csu_time refuses a smaller buffer */
#define CSU_TIMBUF_LEN  64   /* the stamp with the longest zone name */

typedef struct csu_msgdef {
    char csu_key[CSU_KEY_LEN]; /* empty in the end row */
    char csu_cac[CSU_KEY_LEN]; /* the error's corrective action, else empty */
    char csu_fmt[CSU_FMT_LEN]; /* printf format; an action's text is literal */
} csu_msgdef_t;

extern const csu_msgdef_t csu_msgtbl[CSU_MSGTBL_ROWS];
extern hashtable_t *csu_tbl;            /* key -> row, built by csu_init */
extern char csu_timbuf[CSU_TIMBUF_LEN]; /* stamp of the line being built */

/* Catalogue */
void csu_init(void);
const char *csu_getfmt(const char *key); /* NULL: not in the catalogue */
const char *csu_getca(const char *key);  /* "" for no action; NULL: unknown */

/* Builders */
char *csu_output_always(const char *key, char *buf, size_t buflen, ...);
char *csu_error(const char *key, char *buf, size_t buflen, ...);
char *csu_debug(char *buf, size_t buflen, const char *fmt, ...) QOR_PRINTF(3, 4);

/* Recorder: msgstring is split in place; msgbuff holds CSU_MSGLEN bytes. */
void csu_record_msg(char *msgstring, int upgradelog, int legacybuf, int csu_display, int timestamp,
                    char *msgbuff);

/* A log file opened for appending (write only, close-on-exec), created with
 * mode; never through a symbolic link, and only a regular file of the
 * effective user with one link.  The descriptor, or -1 with errno. */
int csu_open_log(const char *path, mode_t mode);

/* Inner steps */
int csu_time(char *buf, size_t buflen);
int csu_prefix(char *buf, size_t buflen, const char *key, int args, va_list ap);
int csu_parse_args(char *buf, size_t buflen, const char *fmt, va_list ap);
int csu_badptr(const void *ptr, size_t size);
void csu_addeom(char *buf, size_t buflen);
void csu_parse_msg(char *msgstring, char *parse_results[CSU_FIELDS]);
void csu_logupg_msg(char *parse_results[CSU_FIELDS], int timestamp);
void csu_display_msg(char *parse_results[CSU_FIELDS]);
void csu_return_msg(char *msgbuff, char *parse_results[CSU_FIELDS], int timestamp);
void csu_remove_twiddly(const char *msgstring, char *msgbuff);

#ifdef __cplusplus
}
#endif

#endif /* CSU_MSG_H */
