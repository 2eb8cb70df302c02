/*
 * The slab usage report's state, event record and steps (the report
 * itself is slab_watcher of hulmad_slab.h).
 */
#ifndef HULMAD_SLABWATCH_H
#define HULMAD_SLABWATCH_H

#include "em_evt.h"
#include "hulmad_slab.h"
#include "qor_lock.h"

#define SLABINFO_PATH "/proc/slabinfo"

extern "C" {

typedef enum {
    slabWatchRC_normal = 0,
    slabWatchRC_partial = 1, /* the text or the table was full, or a later line unreadable */
    slabWatchRC_fail = 2,    /* the file unreadable, or no cache line */
    slabWatchRC_mem_low = 3, /* no memory for the buffers */
    slabWatchRC_format = 4,  /* a line of an unexpected form */
    slabWatchRC_version = 5  /* unsupported file version */
} slabWatchRC_t;

typedef struct {
    qor_u32 swe_useMetric; /* pages per slab times slabs */
    char *swe_entryStr;    /* the cache's line in sw_buf, NUL-ended */
} slabWatchEntry_t;

typedef struct {
    slabWatchEntry_t *sw_table; /* 512 entries */
    char *sw_buf;               /* 131071 bytes of the file's text */
    qor_u32 sw_slabPageCount;
    qor_u32 sw_activeslabs;
    qor_u32 sw_num_slabs;
    qor_u32 sw_infoSize;
    qor_u32 sw_table_idx;
    qor_bool sw_debugPrint;
} slabWatch_t;

typedef struct {
    char slab_name[36];
    qor_u32 slab_mem_kb;
    qor_u32 slab_ct;
    qor_u32 slab_active_ct;
    qor_u32 slab_mem_kb_per;
    qor_u32 slab_obj_size;
    qor_u32 slab_obj_ct;
    qor_u32 slab_obj_active_ct;
} evt_slab_usage_entry_t;

/* Built in memory; the posted event is the emitter's form. */
typedef struct {
    evt_t hdr;
    qor_u32 report_status;
    qor_u32 slab_tot_mem_kb;
    qor_u32 slab_tot_ct;
    qor_u32 slab_tot_active_ct;
    qor_u32 slab_entry_ct;
    evt_slab_usage_entry_t slab_entries[10];
} evt_slab_usage_t;

extern slabWatch_t slabWatch;
extern qor_mutex_t slabWatchMutex;

slabWatchRC_t slabWatchSetup(int debug);
slabWatchRC_t slabWatchGetInfo(void);
slabWatchRC_t slabWatchParse(void);
slabWatchRC_t slabWatchProcess(int debug);
void slabWatchReport(slabWatchRC_t status, int alert);
void slabWatchReportError(slabWatchRC_t status, int alert);
int slabWatchReportEvent(evt_slab_usage_t *usage, int alert);
void slabWatchTakeDown(void);
int slabWatchCompare(const void *a, const void *b);
int slabWatchStartfunc(int flags);

} // extern "C"

#endif /* HULMAD_SLABWATCH_H */
