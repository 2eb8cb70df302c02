/*
 * Payload records of the raw-space recovery and port-shutdown events, and
 * the block-to-gigabyte helper of the space texts.  Offsets count from
 * the start of the event.
 */
#ifndef EM_EVT_SPACE_H
#define EM_EVT_SPACE_H

#include "em_evt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct evt_rawsp {
    evt_t hdr;
    qor_u32 rawsp_totgb;
    qor_u32 rawsp_curgb;
    qor_u32 rawsp_percent;
    qor_u32 rawsp_thperc;
    qor_u32 rawsp_devtype; /* devtype_e */
} evt_rawsp_t;

typedef struct evt_port_shutdown {
    evt_t hdr;
    qor_u32 psd_handle;
    qor_u16 psd_lpid; /* a port position */
    char psd_name[32];
    char psd_reason[128];
} evt_port_shutdown_t;

EM_STATIC_ASSERT(sizeof(evt_rawsp_t) == 72, "evt_rawsp_t size");
EM_STATIC_ASSERT(offsetof(evt_rawsp_t, rawsp_devtype) == 64, "rawsp_devtype");
EM_STATIC_ASSERT(sizeof(evt_port_shutdown_t) == 216, "evt_port_shutdown_t size");
EM_STATIC_ASSERT(offsetof(evt_port_shutdown_t, psd_lpid) == 52, "psd_lpid");
EM_STATIC_ASSERT(offsetof(evt_port_shutdown_t, psd_name) == 54, "psd_name");
EM_STATIC_ASSERT(offsetof(evt_port_shutdown_t, psd_reason) == 86, "psd_reason");

/* 512-byte blocks as binary gigabytes. */
double dblk2gb(qor_u64 blocks);

#ifdef __cplusplus
}
#endif

#endif /* EM_EVT_SPACE_H */
