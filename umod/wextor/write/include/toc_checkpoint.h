/*
 * The log round of the flusher (the pending records and a new header block
 * to every TOC disk that holds the current TOC, judged by the thresholds of
 * toc_vwrite.h) and the checkpoint that replaces a log write which reached
 * too few disks or a log that is half full: a new compressed base in the
 * other base place and a header naming it, then the log afresh behind the
 * newest record.  The crash cases of every write step are in toc_vwrite.h.
 *
 * Base places alternate: a first base goes to A; later ones move by H
 * blocks, back to A when the next would pass K - 4096 (switch pending is
 * set at start and after each checkpoint of a current-version TOC, so the
 * first checkpoint after a wipe, whose header names A, lands in B).
 */
#ifndef TOC_CHECKPOINT_H
#define TOC_CHECKPOINT_H

#include <stdint.h>
#include "qor_types.h"
#include "toc_compress.h"
#include "toc_format.h"
#include "wextor_state.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TOC_RETRY_MAX_SECS 180u

/* ---- the log round ---- */

void write_log_to_log_area(uint32_t start_offset, uint32_t end_offset, toc_header_t *header)
    REQUIRES(toc_mtx);
int write_toc_update(uint8_t **log_bufs, const uint32_t *log_offs, const uint32_t *log_lens, int phase_count);

/* ---- checkpoints ---- */

int toc_require_rewrite(void);
int do_checkpoint_toc(int do_compact) REQUIRES(toc_mtx);
int checkpoint_toc(int use_pd_handles) REQUIRES(toc_mtx);
unsigned get_toc_retry_timeout(void);
status_t downgrade_toc(uint32_t tocver) REQUIRES(toc_mtx);
/* Next base place of the image's header (the first attempt's step). */
void toc_choose_base_place(toc_header_t *th, uint32_t k_blocks);
/* The process-wide "switch pending" flag (set at start). */
extern int toc_switch_pending;

/* Disk writes that run without toc_mtx (a log round, a base): the count is
 * kept under toc_mtx and toc_cv is broadcast when it falls to 0.  A caller
 * that changes the disk slots or the image waits first, holding toc_mtx. */
extern int toc_writes_in_flight;
void toc_release_for_write(void) RELEASE(toc_mtx);
void toc_retake_after_write(void) ACQUIRE(toc_mtx);
void toc_wait_for_disk_writes(void) REQUIRES(toc_mtx);

#ifdef __cplusplus
}
#endif
#endif
