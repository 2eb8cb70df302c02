/*
 * The TOC buffers kept in every node's storage kernel module: the memory
 * log (toclog_info_t: the ioctl header, the log fields, then log bytes) and
 * the server settings (qor_wextor_info_t inside wextor_info_t).  Packed
 * where the offsets need it; little-endian like every TOC format.
 */
#ifndef TOC_KINFO_H
#define TOC_KINFO_H

#include <stddef.h>
#include <stdint.h>
#include "qor_ioctl.h"
#include "toc_format.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the memory log in every node's kernel ---- */

#define TLI_NODE_ALL 253u

typedef struct __attribute__((packed)) toclog_info {
    iohdr_t tli_hdr;
    uint32_t tli_type;
    uint32_t tli_node;
    uint32_t tli_online;
    uint32_t tli_recn;
    uint32_t tli_last_log_offset;
    uint32_t tli_generation;
    uint32_t tli_update_offset;
    uint32_t tli_update_len;
    uint32_t tli_online_nodes;
    uint8_t tli_buf[]; /* L bytes, or one record */
} toclog_info_t;

#define TOCLOG_INFO_HDR 632u /* buffer = this + log bytes */

TOC_STATIC_ASSERT(sizeof(toclog_info_t) == 628, "toclog_info_t fixed part");
TOC_STATIC_ASSERT(offsetof(toclog_info_t, tli_type) == 592, "tli_type");
TOC_STATIC_ASSERT(offsetof(toclog_info_t, tli_node) == 596, "tli_node");
TOC_STATIC_ASSERT(offsetof(toclog_info_t, tli_online) == 600, "tli_online");
TOC_STATIC_ASSERT(offsetof(toclog_info_t, tli_recn) == 604, "tli_recn");
TOC_STATIC_ASSERT(offsetof(toclog_info_t, tli_last_log_offset) == 608, "tli_last_log_offset");
TOC_STATIC_ASSERT(offsetof(toclog_info_t, tli_generation) == 612, "tli_generation");
TOC_STATIC_ASSERT(offsetof(toclog_info_t, tli_update_offset) == 616, "tli_update_offset");
TOC_STATIC_ASSERT(offsetof(toclog_info_t, tli_update_len) == 620, "tli_update_len");
TOC_STATIC_ASSERT(offsetof(toclog_info_t, tli_online_nodes) == 624, "tli_online_nodes");
TOC_STATIC_ASSERT(offsetof(toclog_info_t, tli_buf) == 628, "tli_buf");

/* ---- the server settings kept in the kernels ---- */

#define QOR_VALID_TOC_WORDS 128 /* 4096 disk ids */

typedef struct qor_wextor_info {
    int32_t info_set;
    int32_t startup_pct;
    int32_t pfail_pct;
    int32_t warn_pct;
    int32_t err_pct;
    uint32_t sysid;
    uint8_t quadport;
    char sysname[32];
    uint8_t qor_pad57[3];
    uint32_t cur_gen;
    uint32_t valid_toc[QOR_VALID_TOC_WORDS];
    int32_t reserved;
} qor_wextor_info_t;

TOC_STATIC_ASSERT(sizeof(qor_wextor_info_t) == 580, "qor_wextor_info_t size");
TOC_STATIC_ASSERT(offsetof(qor_wextor_info_t, startup_pct) == 4, "startup_pct");
TOC_STATIC_ASSERT(offsetof(qor_wextor_info_t, pfail_pct) == 8, "pfail_pct");
TOC_STATIC_ASSERT(offsetof(qor_wextor_info_t, warn_pct) == 12, "warn_pct");
TOC_STATIC_ASSERT(offsetof(qor_wextor_info_t, err_pct) == 16, "err_pct");
TOC_STATIC_ASSERT(offsetof(qor_wextor_info_t, sysid) == 20, "sysid");
TOC_STATIC_ASSERT(offsetof(qor_wextor_info_t, quadport) == 24, "quadport");
TOC_STATIC_ASSERT(offsetof(qor_wextor_info_t, sysname) == 25, "sysname");
TOC_STATIC_ASSERT(offsetof(qor_wextor_info_t, cur_gen) == 60, "cur_gen");
TOC_STATIC_ASSERT(offsetof(qor_wextor_info_t, valid_toc) == 64, "valid_toc");
TOC_STATIC_ASSERT(offsetof(qor_wextor_info_t, reserved) == 576, "reserved");

typedef struct wextor_info {
    iohdr_t wi_hdr;
    qor_wextor_info_t wi_info;
    uint32_t wi_pad;
} wextor_info_t;

TOC_STATIC_ASSERT(sizeof(wextor_info_t) == 1176, "wextor_info_t size");
TOC_STATIC_ASSERT(offsetof(wextor_info_t, wi_info) == 592, "wi_info");
TOC_STATIC_ASSERT(offsetof(wextor_info_t, wi_pad) == 1172, "wi_pad");

#ifdef __cplusplus
}
#endif
#endif
