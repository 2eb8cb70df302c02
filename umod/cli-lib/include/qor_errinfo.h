/*
 * Structured errors of management-call replies: a code into the fixed
 * table of message formats err_defn_table and up to five text parameters,
 * from which the human text (normally mc_ertxt) is rendered.  err_info_t
 * travels inside every management-call header.
 *
 * Invalid codes and wrong parameter counts are never reported to the
 * caller: they turn the error into ERR_UNKNOWN without parameters, or stop
 * the process in developer mode ("/etc/vorn/DEVELOPER" exists).
 */
#ifndef QOR_ERRINFO_H
#define QOR_ERRINFO_H

#include <stddef.h>
#include "qor_types.h"
#include "qor_err_codes.h"

#ifdef __cplusplus
extern "C" {
#define QOR_ERRINFO_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define QOR_ERRINFO_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#define ERR_MAXPARMS      5
#define ERR_PARM_LEN      64                                  /* 63 characters and a NUL */
#define ERR_MERGED_PARMS  6                                   /* count of one merged parameter */
#define ERR_MERGED_MAXLEN (ERR_MAXPARMS * (ERR_PARM_LEN - 1)) /* 315 */

typedef struct err_parm {
    char value[ERR_PARM_LEN];
} err_parm_t;

typedef struct err_parms {
    int count; /* 0 to 5, or ERR_MERGED_PARMS */
    err_parm_t parm[ERR_MAXPARMS];
} err_parms_t;

typedef struct err_info {
    err_type_t code;
    err_parms_t parms;
} err_info_t;

QOR_ERRINFO_STATIC_ASSERT(sizeof(err_type_t) == 4, "err_type_t is 32 bits");
QOR_ERRINFO_STATIC_ASSERT(sizeof(err_info_t) == 328, "err_info_t size");
QOR_ERRINFO_STATIC_ASSERT(offsetof(err_info_t, parms.count) == 4, "parms.count");
QOR_ERRINFO_STATIC_ASSERT(offsetof(err_info_t, parms.parm) == 8, "parms.parm");

typedef struct err_defn {
    err_type_t errcode;
    int parm_count; /* equals the conversions of formatstr */
    const char *formatstr;
} err_defn_t;

/* Row i has errcode i; row ERR_LAST renders codes outside the table. */
extern const err_defn_t err_defn_table[ERR_LAST + 1];

/* Parameters: each appends one text of at most 63 characters. */
void errinfo_add_parm(err_info_t *ei, const char *str);
void errinfo_add_parm_str(err_info_t *ei, const char *str);
void errinfo_add_parm_u32(err_info_t *ei, qor_u32 v);         /* "%u" */
void errinfo_add_parm_int(err_info_t *ei, int v);             /* "%d" */
void errinfo_add_parm_wwn(err_info_t *ei, qor_u64 v);         /* "%016LX" */
void errinfo_add_parm_char(err_info_t *ei, signed char c);    /* "%c" */
void errinfo_add_parm_hexchar(err_info_t *ei, signed char c); /* "0x%02x" */
/* One text of up to 315 characters over all five slots; count becomes 6. */
void errinfo_add_merged_parm(err_info_t *ei, const char *str);
void errinfo_add_merged_parm_str(err_info_t *ei, const char *str);

/* Codes; each setter returns the code set, 0 when it was refused. */
void errinfo_reset(err_info_t *ei);
int errinfo_set(err_info_t *ei, int code);
int errinfo_set_str(err_info_t *ei, int code, const char *str); /* merged parameter */
int errinfo_set_u32(err_info_t *ei, int code, qor_u32 v);
int errinfo_set_int(err_info_t *ei, int code, int v);
int errinfo_set_wwn(err_info_t *ei, int code, qor_u64 v);
int errinfo_set_char(err_info_t *ei, int code, signed char c);
int errinfo_set_hexchar(err_info_t *ei, int code, signed char c);

/* Set, then render into buf (at most size bytes with the NUL). */
int errinfo_set_txt(char *buf, size_t size, err_info_t *ei, int code);
int errinfo_set_str_txt(char *buf, size_t size, err_info_t *ei, int code, const char *str);
int errinfo_set_u32_txt(char *buf, size_t size, err_info_t *ei, int code, qor_u32 v);
int errinfo_set_int_txt(char *buf, size_t size, err_info_t *ei, int code, int v);
int errinfo_set_wwn_txt(char *buf, size_t size, err_info_t *ei, int code, qor_u64 v);
int errinfo_set_char_txt(char *buf, size_t size, err_info_t *ei, int code, signed char c);
int errinfo_set_hexchar_txt(char *buf, size_t size, err_info_t *ei, int code, signed char c);

/* The steps of errinfo_set. */
int set_err_code(err_info_t *ei, int code);
int is_valid_err_code(int code);      /* 1 when 0 <= code < ERR_LAST */
int err_code_to_parm_count(int code); /* -1 for an invalid code */
int validate_errinfo(err_info_t *ei); /* 1 when the count fits the code */
void handle_invalid_err(err_info_t *ei, const char *msg);

/* Rendering: each conversion of the code's format takes the next slot's
 * text verbatim; the result is cut to fit.  ei may come from a peer: any
 * code and count are rendered safely. */
void errinfo_get_textstr(char *buf, size_t size, const err_info_t *ei);
int errinfo_printf(char *buf, size_t size, const char *fmt, ...) QOR_PRINTF(3, 4);
/* "Internal error: %s\n" with the caller's formatted text; no err_info_t. */
void errinfo_set_internal(char *buf, size_t size, const char *fmt, ...) QOR_PRINTF(3, 4);
/* Checks the table (row order, parameter counts). */
void errinfo_init(void);

#ifdef __cplusplus
}
#endif

#endif /* QOR_ERRINFO_H */
