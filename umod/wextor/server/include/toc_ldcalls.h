/*
 * The logical-disk descriptions sent to the kernels by calls 539 and 543:
 * the kernel's batch of definitions (LDCMD_NEWBK_BATCH: nb_noflush at 592,
 * entries from 596 to io_len without gaps), one entry per logical disk
 * built from the TOC's record and chunklet map, and the batch sets with
 * their limits and sending.
 *
 * Invariants:
 *  1. Every byte of an entry is written; what the TOC gives no value for
 *     (the priority list, state requests, hold-offs, handler channel and
 *     system id, padding) is zero.
 *  2. A map position the server's map does not hold, or whose entry names
 *     no disk, goes out as ldch_pdid NODSK with the rest zero.
 *  3. A batch never holds more than its size; an entry larger than an
 *     empty batch goes alone in a batch of its own size.
 */
#ifndef TOC_LDCALLS_H
#define TOC_LDCALLS_H

#include <stdint.h>
#include "qor_ioctl.h"
#include "toc_format.h"
#include "wextor_state.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NEWBK_ENTRIES     596u /* first entry; io_len when empty */
#define NEWBK_ENTRY_FIXED 56u
#define LDCHUNK_IO_SIZE   28u
#define NEWBK_OWNER_SIZE  0x80000u   /* 539's owner batch */
#define NEWBK_OTHER_SIZE  0x400000u  /* 539's other batch, 543's batch */
#define NEWBK_MAX_SIZE    0x4000000u /* 64 MiB: no entry is sent past it */

typedef struct __attribute__((packed)) node_handler {
    uint8_t nid; /* 253: none */
    uint8_t nd_channel;
    uint16_t nd_sysid;
    uint32_t session;
} node_handler_t;

typedef struct __attribute__((packed)) ldchunk_io {
    uint32_t ldch_pdid;
    uint8_t ldch_cstate;
    uint8_t ldch_pad[3];
    uint32_t ldch_pdchunk;
    uint32_t ldch_offsetmb;
    uint32_t ldch_bits; /* bit 0 statson, bit 1 prefrec */
    uint32_t ldch_lgtime;
    uint8_t ldch_statereq;
    uint8_t ldch_bu_holdoffio;
    uint8_t ldch_pad2[2];
} ldchunk_io_t;

#define LDCH_STATSON 0x1u
#define LDCH_PREFREC 0x2u

typedef struct __attribute__((packed)) newbk_entry {
    uint32_t nb_len;
    uint32_t nb_ldid;
    node_handler_t nb_owner;
    node_handler_t nb_backup;
    node_handler_t nb_backup2;
    node_handler_t nb_backup3;
    uint32_t nb_chlog;
    uint8_t nb_prilist[8];
    uint32_t nb_ldchcount;
    /* nb_ldchcount ldchunk_io_t, then one set state per RAID set */
} newbk_entry_t;

TOC_STATIC_ASSERT(sizeof(node_handler_t) == 8, "node_handler_t size");
TOC_STATIC_ASSERT(sizeof(ldchunk_io_t) == LDCHUNK_IO_SIZE, "ldchunk_io_t size");
TOC_STATIC_ASSERT(offsetof(ldchunk_io_t, ldch_pdchunk) == 8, "ldch_pdchunk");
TOC_STATIC_ASSERT(offsetof(ldchunk_io_t, ldch_lgtime) == 20, "ldch_lgtime");
TOC_STATIC_ASSERT(offsetof(ldchunk_io_t, ldch_statereq) == 24, "ldch_statereq");
TOC_STATIC_ASSERT(sizeof(newbk_entry_t) == NEWBK_ENTRY_FIXED, "newbk_entry_t fixed part");
TOC_STATIC_ASSERT(offsetof(newbk_entry_t, nb_owner) == 8, "nb_owner");
TOC_STATIC_ASSERT(offsetof(newbk_entry_t, nb_chlog) == 40, "nb_chlog");
TOC_STATIC_ASSERT(offsetof(newbk_entry_t, nb_ldchcount) == 52, "nb_ldchcount");

struct toc_info;
struct toc_info_disk;
struct ld_pd_map_entry;

/* Bytes of an entry: 56 + 28 x chunklets + chunklets / set size (a set
 * size of 0 gives no sets). */
uint64_t newbk_entry_size(uint32_t chunklets, uint32_t setsize);

/* The chunklet's offset on its disk in MiB (the slot's chunklet size,
 * fake base and device type). */
uint32_t ld_chunk_offsetmb(const struct toc_info_disk *slot, uint32_t pdpos);

/* Appends the entry of a logical disk at the batch's io_len and raises
 * io_len by its length; the batch must have room (newbk_entry_bytes).
 * The handlers' nid and session come from the request. */
newbk_entry_t *add_to_ioctl_and_return_pointer(void *nb, uint32_t ldid, const node_handler_t *owner,
                                               const node_handler_t *bkup, const node_handler_t *bkup2,
                                               const node_handler_t *bkup3);
/* Appends a copy of an entry. */
void just_add_to_ioctl(void *nb, const newbk_entry_t *src);

/* The length of a logical disk's entry in the TOC; 0 when the TOC holds
 * no record of it. */
uint64_t newbk_entry_bytes(struct toc_info *ti, uint32_t ldid);

/* ---- batch sets ---- */

typedef struct ld_batch {
    void *buf;     /* NULL until first used */
    uint32_t size; /* of a fresh batch */
    uint32_t noflush;
} ld_batch_t;

/* The batch of a node, allocated fresh (io_len 596) when needed; one of
 * size bytes when an entry of that size must go alone. */
void *ld_batch_get(ld_batch_t *b, node_t node, uint32_t size);
/* Each batch of the set that holds an entry, as one job per batch on the
 * pool; returns once all have been answered (errors are printed). */
void ld_batch_send(ld_batch_t *set, int count);
void ld_batch_free(ld_batch_t *set, int count);
/* Bytes used of a batch (596 when none). */
uint32_t ld_batch_used(const ld_batch_t *b);

/* ---- the requests of calls 539 and 543 (after the 1148-byte header) ---- */

typedef struct __attribute__((packed)) mcts_setbackup_entry {
    uint32_t tsb_ldid;
    node_handler_t tsb_owner;
    node_handler_t tsb_backup;
    node_handler_t tsb_backup2;
    node_handler_t tsb_backup3;
    uint32_t tsb_nodes;
} mcts_setbackup_entry_t;

typedef struct __attribute__((packed)) mcts_ldowner_ent {
    uint32_t tsg_ldid;
    node_handler_t tsg_ldown;
    node_handler_t tsg_ldbkup;
    node_handler_t tsg_ldbkup2;
    node_handler_t tsg_ldbkup3;
    uint32_t tsg_mask;
} mcts_ldowner_ent_t;

#define MCTS_SETBACKUP_ENTRIES 1156u
#define MCTS_LDOWNER_ENTRIES   1153u

TOC_STATIC_ASSERT(sizeof(mcts_setbackup_entry_t) == 40, "mcts_setbackup_entry_t size");
TOC_STATIC_ASSERT(offsetof(mcts_setbackup_entry_t, tsb_nodes) == 36, "tsb_nodes");
TOC_STATIC_ASSERT(sizeof(mcts_ldowner_ent_t) == 40, "mcts_ldowner_ent_t size");

struct mcall;
/* 539 MCTS_SET_BACKUP and 543 MCTS_SET_LDOWNER; the caller holds toc_mtx. */
status_t mcall_ldsk_newbk(struct mcall **hdr);
status_t mcall_set_ldowner(struct mcall **hdr);
/* 541 MCTS_MARKVV; the caller holds toc_mtx. */
status_t mcall_markvv(struct mcall **hdr);
/* 540 MCTS_SYNCPROC; the caller holds toc_mtx. */
status_t mcall_syncproc(struct mcall **hdr) REQUIRES(toc_mtx);

#ifdef __cplusplus
}
#endif
#endif
