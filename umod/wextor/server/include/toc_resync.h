/*
 * The logical-disk resync after a failover start: every logical disk of
 * the TOC asked of the node that owns it (LDCMD_RESYNC and
 * LDCMD_RSETRESYNC in batches of at most 64 MiB per node), each chunklet
 * and set state the kernels changed meanwhile recorded in the TOC and told
 * to the backup, hold-offs and pending requests cleared.  Its changes and
 * commands come from node 253 and go out through the post-commit lists.
 *
 * The caller holds toc_mtx for the whole run.
 */
#ifndef TOC_RESYNC_H
#define TOC_RESYNC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RESYNC_HEAD     600u       /* header and entry count */
#define RESYNC_MAX_SIZE 0x4000000u /* 64 MiB, header included */

/* Bytes of a logical disk's entries in the two buffers. */
uint64_t ldresync_entry_size(uint32_t chunklets);
uint64_t ldrsetresync_entry_size(uint32_t sets);

void wextor_handle_failover(void) REQUIRES(toc_mtx);

/* The one-second pause before asking again a logical disk whose owner is
 * offline (a seam for the tests). */
extern void (*wextor_resync_sleep)(unsigned seconds);

#ifdef __cplusplus
}
#endif
#endif
