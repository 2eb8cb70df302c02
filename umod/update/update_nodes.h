/*
 * The two kernel records of the updater's node checks: the cluster's node
 * masks (SCCMD_GETDCINFO) and the per-node tag-log flags (SCCMD_QUERY_LOG).
 * Only the fields the checks read are named.
 */
#pragma once

#include <stddef.h>

#include "qor_ioctl.h"

typedef struct cd_info {
    iohdr_t cd_hdr;
    qor_u32 cd_outer_mask; /* nodes of the cluster */
    qor_u32 cd_inner_mask;
    qor_u32 cd_master;
    qor_u8 cd_unread[2060];
} cd_info_t;

static_assert(sizeof(cd_info_t) == 2664, "cd_info_t size");
static_assert(offsetof(cd_info_t, cd_outer_mask) == 592, "cd_outer_mask");

typedef struct sccmd_query_log {
    iohdr_t ql_hdr;
    qor_u32 ql_nodes;       /* the nodes asked about */
    int ql_taglog_flags[8]; /* bit 0: the node is integrated */
} sccmd_query_log_t;

static_assert(sizeof(sccmd_query_log_t) == 632, "sccmd_query_log_t size");
static_assert(offsetof(sccmd_query_log_t, ql_nodes) == 592, "ql_nodes");
static_assert(offsetof(sccmd_query_log_t, ql_taglog_flags) == 596, "ql_taglog_flags");
