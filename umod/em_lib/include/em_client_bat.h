/*
 * Fixed payloads of the management-client, battery and power-supply,
 * serial-port and mirroring events.  Offsets are from the start of the
 * event; little-endian; int is signed 32-bit.
 */
#ifndef EM_CLIENT_BAT_H
#define EM_CLIENT_BAT_H

#include "em_evt.h"
#include "em_evt_node.h" /* evt_bat_generic_t, evt_vsc_t */

#ifdef __cplusplus
extern "C" {
#endif

/* Fixes the binary layout of event records that begin with the 48-byte evt_t and carry their own
   fields behind it. Named pad fields fill gaps and round sizes up to a multiple of 8 where the
   data does not, so adding, resizing or moving a field changes what readers of the same bytes see.
   The assertions at the end stop the build when a size or a checked offset changes. */
typedef struct evt_gs_client {
    evt_t hdr;
    char user[32];
    qor_u16 port; /* network byte order */
    qor_u8 pad[2];
    qor_u32 addr; /* bytes in memory order a.b.c.d */
    char details[256];
} evt_gs_client_t;

/* The client record comes first and whole, so its offsets hold here as well and the version texts
   start at 344. */
typedef struct evt_gs_vm {
    evt_gs_client_t gce;
    char ver_name[40];
    char client_ver[40];
    char server_ver[40];
} evt_gs_vm_t;

typedef struct evt_bat_expired {
    evt_t hdr;
    qor_i32 nid, pn, bn;
    qor_u32 warn_secs;
    qor_u8 warn;
    /* warn sits at 64, and these 7 bytes take the record to 72. */
    qor_u8 padding[7];
} evt_bat_expired_t;

typedef struct evt_bat_life {
    evt_t hdr;
    qor_i32 nid;
    qor_u32 old;
    /* The underscore is needed because new is a keyword in C++. */
    qor_u32 new_; /* seconds */
    qor_u32 padding;
} evt_bat_life_t;

typedef struct evt_bat_old {
    evt_t hdr;
    qor_i32 nid, pn, bn;
    qor_u32 now;
    qor_u32 last_bat_update;
    qor_u32 old_last_bat_update;
} evt_bat_old_t;

typedef struct evt_bat_badcount {
    evt_t hdr;
    qor_i32 nid, pn, count;
    qor_u32 padding;
} evt_bat_badcount_t;

typedef struct evt_bat_endtest {
    evt_t hdr;
    qor_i32 nid, pn, bn;
    qor_i32 duration; /* seconds */
} evt_bat_endtest_t;

typedef struct evt_bat_change {
    evt_t hdr;
    qor_i32 nid, pn, old_num, new_num;
} evt_bat_change_t;

typedef struct evt_uart_err {
    evt_t hdr;
    qor_u8 nid;
    qor_u8 pid;
    qor_u8 lsr_reg; /* UART line status */
    qor_u8 rcv_to;
    qor_u8 padding[4];
} evt_uart_err_t;

/* Eight 4-byte fields make 32 bytes; placed behind the header they end at 80, where elm_error
   begins. */
typedef struct ldmir_data {
    qor_u32 src_ldid;
    qor_u32 src_startblock;
    qor_u32 tgt_ldid;
    qor_u32 tgt_startblock;
    qor_u32 count;
    qor_i32 move_status; /* 3: completed */
    qor_u32 use_regmap;
    qor_u32 padding;
} ldmir_data_t;

typedef struct evt_ldmir_status {
    evt_t hdr;
    ldmir_data_t elm_data;
    qor_i32 elm_error;
    qor_u32 elm_ticks; /* milliseconds */
} evt_ldmir_status_t;

EM_STATIC_ASSERT(sizeof(evt_gs_client_t) == 344, "evt_gs_client_t size");
EM_STATIC_ASSERT(offsetof(evt_gs_client_t, port) == 80, "gs port");
EM_STATIC_ASSERT(offsetof(evt_gs_client_t, addr) == 84, "gs addr");
EM_STATIC_ASSERT(offsetof(evt_gs_client_t, details) == 88, "gs details");
EM_STATIC_ASSERT(sizeof(evt_gs_vm_t) == 464, "evt_gs_vm_t size");
/* 344 bytes of client record and two texts of 40 give 424. */
EM_STATIC_ASSERT(offsetof(evt_gs_vm_t, server_ver) == 424, "server_ver");
EM_STATIC_ASSERT(sizeof(evt_bat_expired_t) == 72, "evt_bat_expired_t size");
EM_STATIC_ASSERT(offsetof(evt_bat_expired_t, warn) == 64, "warn");
EM_STATIC_ASSERT(sizeof(evt_bat_life_t) == 64, "evt_bat_life_t size");
EM_STATIC_ASSERT(sizeof(evt_bat_old_t) == 72, "evt_bat_old_t size");
/* 48 header bytes and five 4-byte fields give 68. Swapping two of those earlier fields would pass
   both this and the size test, so their order needs care. */
EM_STATIC_ASSERT(offsetof(evt_bat_old_t, old_last_bat_update) == 68, "old_last_bat_update");
EM_STATIC_ASSERT(sizeof(evt_bat_badcount_t) == 64, "evt_bat_badcount_t size");
EM_STATIC_ASSERT(sizeof(evt_bat_endtest_t) == 64, "evt_bat_endtest_t size");
EM_STATIC_ASSERT(sizeof(evt_bat_change_t) == 64, "evt_bat_change_t size");
EM_STATIC_ASSERT(sizeof(evt_uart_err_t) == 56, "evt_uart_err_t size");
EM_STATIC_ASSERT(sizeof(evt_ldmir_status_t) == 88, "evt_ldmir_status_t size");
EM_STATIC_ASSERT(offsetof(evt_ldmir_status_t, elm_error) == 80, "elm_error");
EM_STATIC_ASSERT(offsetof(evt_ldmir_status_t, elm_ticks) == 84, "elm_ticks");

#ifdef __cplusplus
}
#endif

#endif /* EM_CLIENT_BAT_H */
