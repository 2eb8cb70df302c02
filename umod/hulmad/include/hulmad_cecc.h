/*
 * DIMM correctable-ECC accounting: the machine-check and interconnect-ASIC
 * passes over each chunk of the system log, the per-DIMM address buckets
 * with their limits, the per-error ASIC report, and the ageing, clearing
 * and dump that the error-threshold poll drives.
 *
 * cecc_bucket_mutex guards both bucket tables (mcelog_buckets and
 * asic_buckets) and the half-assembled reports.  The passes take it while
 * their caller holds hulmad_config_mutex; the error-threshold thread takes
 * it alone.  It is always the innermost lock.  The limits are written only
 * at set-up, before either thread runs.
 */
#ifndef HULMAD_CECC_H
#define HULMAD_CECC_H

#include <stdio.h>
#include <time.h>

#include "qor_lock.h"
#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CPU_DIMM        0
#define ASIC_DIMM       1
#define CPU_DIMM_HEADS  32
#define ASIC_DIMM_HEADS 8
#define DIMM_NAME_LEN   40
#define ASIC_REPORT_GAP 299 /* seconds that must have passed, and a bit */

/* One address bucket of a DIMM. */
typedef struct qor_mcelog_bucket {
    struct qor_mcelog_bucket *next;
    qor_u32 bucket_id; /* physical address >> bucket shift */
    qor_u64 phys_addr; /* the last address counted */
    qor_u32 count;     /* errors since the last ageing */
    qor_u32 reserved;
} qor_mcelog_bucket;

/* One DIMM: its buckets, newest first. */
typedef struct qor_mcelog_bucket_hdr {
    qor_mcelog_bucket *bucket_head;
    short total_error;
    short hours; /* hours since set-up, never set back */
    int num_bucket_errors;
} qor_mcelog_bucket_hdr;

extern qor_mutex_t cecc_bucket_mutex;
extern qor_mcelog_bucket_hdr mcelog_buckets[CPU_DIMM_HEADS] GUARDED_BY(cecc_bucket_mutex);
extern qor_mcelog_bucket_hdr asic_buckets[ASIC_DIMM_HEADS] GUARDED_BY(cecc_bucket_mutex);

extern int cecc_time, cecc_threshold, cecc_bkt_size, cecc_max_dim_errors, cecc_max_bucket_errors;
extern int asic_cecc_time, asic_cecc_threshold, asic_cecc_bkt_size, asic_cecc_max_dim_errors,
    asic_cecc_max_bucket_errors;

/* The half-assembled reports, kept from one chunk to the next. */
extern int mce_cpu, mce_bank, mce_socket, have_bank, have_status;
extern qor_u64 mce_misc, mce_addr, mce_status;
extern int asic_socket, asic_core, asic_dimm, asic_index, have_asic_info, have_asic_addr;
extern qor_u32 asic_low_addr, asic_high_addr;
extern qor_u64 asic_addr;

/* The ASIC report clock: firsttime is 1 until a report has started it. */
extern int firsttime;
extern time_t t1;
/* Seconds of the monotonic clock; replaceable by tests. */
extern time_t (*hm_monotonic)(void);

/* The two passes over a NUL-terminated chunk (caller holds
 * hulmad_config_mutex). */
void parse_syslog_output_for_mcelog(char *buf);
void parse_syslog_output_for_asiclog(char *buf);

void init_mcelog_buckets(int type, int hours, int count, int bktsize, int max_dim_errors, int max_buckets);
void bkt_add1hr_2dimm(void);
void cecc_hourly_update(void);
void free_all_cecc_buckets(void);
void dump_cecc_dimm_info(FILE *fp);

/* List helpers; the caller holds cecc_bucket_mutex. */
qor_mcelog_bucket *find_cecc_bucket(qor_mcelog_bucket_hdr *heads, qor_u32 bucket_id, int dimm);
qor_mcelog_bucket *allocate_and_link_cecc_bucket(qor_mcelog_bucket_hdr *heads, qor_u32 bucket_id, int dimm);
void free_cecc_bucket(qor_mcelog_bucket_hdr *heads, qor_u32 bucket_id, int dimm);

int bkt_shifter(int size_kb);
qor_u32 dimm_id_get(int socket, qor_u64 status, qor_u64 misc);
void get_dimm_string(qor_u32 dimm_id, char *buf, size_t bufsiz);
void post_cecc_asic_event(int node, qor_u64 err_addr, int socket, int core, int dimm);

#ifdef __cplusplus
}
#endif

#endif
