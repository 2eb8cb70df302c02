/*
 * General helpers of libcli: allocation wrappers with optional counting,
 * traced mutex wrappers, debugger stops, integer and size-to-chunklet
 * arithmetic, texts and the name check, time helpers, volume ids,
 * splitting of argument vectors, files acted on the other nodes of the
 * cluster, and the helpers of disk-encryption key management (key
 * memory, key names, key-service error texts, hexadecimal text).
 *
 * Process-wide state: the first name-check error (error_string, set with
 * error_function "validchar_len"; clearing error_function is the reader's
 * business) and the counters of the counting allocator; both unlocked.
 */
#ifndef QOR_UTIL_H
#define QOR_UTIL_H

#include <stdbool.h>
#include <stddef.h>
#include <sys/time.h>
#include "qor_types.h"
#include "qor_lock.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef qor_u64 vvid64_t;

#define UTIL_ERROR_STRING_LEN 256
#define AUTH_KEYNAME_LEN      22 /* 21 characters and a NUL */
#define QUELT_ERTXT_LEN       512

extern char error_string[UTIL_ERROR_STRING_LEN];
extern const char *error_function;
extern int util_cnt_nbmalloc;
extern int util_cnt_szmalloc;
extern int util_cnt_nbfree;

/* ---- allocation and debugging ---- */
void *util_malloc(size_t size);
void *util_realloc(void *pt, size_t size);
void util_free(void *pt);
/* The block is filled with 0xFF; file and line are not used. */
void *util_cnt_malloc(const char *file, int line, size_t size);
void *util_cnt_realloc(const char *file, int line, void *pt, size_t size);
void util_cnt_free(const char *file, int line, void *pt);
void freeifnonnull(void *pt);
void util_cnt_print(void);
void util_mutex_enter(qor_mutex_t *m, const char *file, const char *func, int line);
void util_mutex_exit(qor_mutex_t *m, const char *file, const char *func, int line);
int breakpoint(void);
int breakPoint_onError(void);
void noopfct(void *pt);
QOR_NORETURN void die_now(int value);
int int_add(int a, int b);

/* ---- integers (y not 0) ---- */
int ismultipleof(int x, int y);
int prevmultipleof(int x, int y);
int nextmultipleof(int x, int y);
qor_u32 get_gcd(qor_u32 x, qor_u32 y);
/* RAID sets and chunklets of a logical disk of szmb MiB; both -1 for a
 * size of -1 or a shape without data chunklets. */
void sz_toch(int szmb, int type, int setsize, int fault_tol, qor_u16 layout_code, qor_u32 step_size,
             int *out_nbch, int *out_nbset, int disk_chunksize_in_mb);

/* ---- texts and names ---- */
const char *boolean_tostr(bool val);
int strcmp_ignorecase(const char *s1, const char *s2);
bool qor_isnumber(const char *string);
status_t validchar_len(const char *name, int maxlen, int use_errset, int namevalidation);
status_t name_validchar(const char *name);
status_t name_usrvalidchar(const char *name);
/* Splits every argument at blanks, tabs, newlines and carriage returns;
 * the words point into the arguments, which are cut in place. */
void util_expand_args(int *argc, char ***argv);

/* ---- time ---- */
int current_tz_offset(void);
qor_u64 util_tv_delta_ms(const struct timeval *start, const struct timeval *now);

/* ---- volume ids ---- */
vvid64_t vv_id_tree_fam2snp(vvid64_t fam_id, vvid64_t bid);
vvid64_t vv_id_tree_fam2usr(vvid64_t fam_id);

/* ---- files ---- */
/* 0 every online peer node served, 1 a node failed or the path was refused. */
int copy_file_to_other_nodes(const char *path);
int remove_file_from_other_nodes(const char *path, int dir);
status_t read_file_for_buffer(const char *filename, char **read_addr, size_t filesize);
void hexify_ascii(const unsigned char *in, char *out, size_t len);

/* ---- disk-encryption keys ---- */
void alloc_darkey_data(char **regular_keys, size_t reg_keysize, char **restore_keys, size_t restore_keysize);
void build_auth_keyname(char *auth_keyname, int sequence_number);
void translate_quelt_error(status_t s, char *ertxt);

#ifdef __cplusplus
}
#endif

#endif /* QOR_UTIL_H */
