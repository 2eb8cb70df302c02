/*
 * Diagnostic printing: time-stamped lines on standard output, an optional
 * asynchronous ring drained by one printer thread, the panic that stops a
 * process for a core dump, the assertion convention, switchable debug
 * areas, a rate-limited print, an in-memory text log and stack text.
 */
#ifndef QOR_PRINT_H
#define QOR_PRINT_H

#include <stdarg.h>
#include <stddef.h>
#include "qor_types.h"
#include "qor_lock.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QOR_THREAD_NAME_LEN 64

/* Name of the calling thread, every '%' doubled (it is used in a format). */
extern __thread char thread_name[QOR_THREAD_NAME_LEN];

extern int qor_print_use_timestamp; /* 0: qor_print lines carry no prefix */
extern const char qor_dtformat[];   /* "%Y-%m-%d %T %Z" */
extern int panic_count;             /* panics entered in this process */

/* Debug areas */
typedef enum {
    invalid_debug_prints = 0,
    vvremove_debug_prints,
    vvcopy_debug_prints,
    vvlocks_debug_prints,
    vvremotecopy_debug_prints,
    ld_debug_prints,
    compactcpg_debug_prints,
    cursor_debug_prints,
    vvol_priority_debug_prints,
    tgtremotecopy_debug_prints,
    grpremotecopy_debug_prints,
    lnkremotecopy_debug_prints,
    cfgremotecopy_debug_prints,
    genremotecopy_debug_prints,
    dbgremotecopy_debug_prints,
    mtppremotecopy_debug_prints,
    growevent_debug_prints,
    snapshot_debug_prints,
    toc_debug_prints,
    online_promote_debug_prints,
    regmove_debug_prints,
    vvlst_debug_prints,
    blockless_ao_debug_prints,
    rmcache_debug,
    vvol_standby_debug_prints,
    mcallmon_debug_prints,
    nvdimm_debug_prints,
    cagemgmt_debug_prints,
    ldmir_debug_prints,
    last_debug_prints
} halvex_debug_prints_t;

typedef struct {
    halvex_debug_prints_t halvex_debug_print;
    unsigned int dbg_print_default : 1;
    unsigned int dbg_print_on : 1;
    char dbg_print_name[32];
} halvex_debug_prints_struct_t;

extern halvex_debug_prints_struct_t halvex_debug_prints_table[last_debug_prints + 1];

/* In-memory text log written by qor_print_to_log. */
typedef struct {
    char *start;
    char *end;   /* terminating NUL of the text */
    qor_u32 len; /* buffer size */
    int rollover_cnt;
    qor_u8 stamped;
    qor_mutex_t lock;
} qor_logbuf_t;

/* Line printing (standard output) */
int qor_print(const char *format, ...) QOR_PRINTF(1, 2);
void qor_print_no_evt(const char *format, ...) QOR_PRINTF(1, 2);
int qor_vprint(const char *format, va_list ap) QOR_PRINTF(1, 0);
void qor_cprint(const char *format, ...) QOR_PRINTF(1, 2);
void qor_cprint_va(const char *format, va_list ap) QOR_PRINTF(1, 0);
void qor_print_debug(halvex_debug_prints_t area, const char *format, ...) QOR_PRINTF(2, 3);
void qor_print_online(const char *format, ...) QOR_PRINTF(1, 2);
void qor_print_async(const char *format, ...) QOR_PRINTF(1, 2);
void qor_print_async_va(const char *format, va_list ap) QOR_PRINTF(1, 0);
int qor_delay_print(qor_u32 *last, qor_u32 delay_sec, const char *format, ...) QOR_PRINTF(3, 4);
void qor_print_to_log(qor_logbuf_t *l, const char *format, ...) QOR_PRINTF(2, 3);
int fmt_centi_sec_date_time(char *buf, size_t sz);
void update_tz(void);
void qor_init_tz_mutex(void);

/* Asynchronous printing */
void qor_setup_async_printing(int break_lock);
void qor_wait_for_async_prt_flush(qor_u64 usecs_max);

/* Panic and assertions */
QOR_NORETURN void qor_panic(const char *format, ...) QOR_PRINTF(1, 2);
void qor_init_panic(int wantcore);
int qor_show_panic(void);
void qor_set_pthread_exit(void *exit_code);
QOR_NORETURN void qor_death(const char *text, ...) QOR_PRINTF(1, 2);
QOR_NORETURN void stop_me(void);

#define QOR_ASSERT(cond)                                                            \
    do {                                                                            \
        if (!(cond)) {                                                              \
            qor_print_no_evt("Assertion failed: %s\n", #cond);                      \
            qor_panic("Assertion point: file: %s, line: %d\n", __FILE__, __LINE__); \
        }                                                                           \
    } while (0)

/* Stack text and symbols */
void qor_getstack(char *buffer, int max_size, const char *sep, int start_stacknum);
void qor_printstack_str(const char *prefix);
void qor_printstack(void);
int qor_get_ksymbol(const char *name, int len, qor_u64 *value);
void qor_print_symbol(qor_u64 value);

#ifdef __cplusplus
}
#endif

#endif /* QOR_PRINT_H */
