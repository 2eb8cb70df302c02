/*
 * The storage kernel module's answer to SCCMD_GETNODECERRS: the 632-byte
 * request and its records of 128 bytes.
 */
#ifndef HULMAD_NODECERRS_H
#define HULMAD_NODECERRS_H

#include <stddef.h>
#include <stdint.h>

#include "qor_ioctl.h"
#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One correctable-error record of SCCMD_GETNODECERRS (the kernel's). */
typedef struct hwerr {
    char hwe_devname[32];
    char hwe_desc[32];
    qor_u64 hwe_reg;
    qor_u32 hwe_bit;
    qor_u32 hwe_pad;
    qor_u64 hwe_total;
    int64_t hwe_first;
    int64_t hwe_last;
    qor_u16 hwe_vendor;
    qor_u16 hwe_device;
    int hwe_bus;
    int hwe_dev;
    int hwe_func;
    int hwe_slot; /* below 0: none */
    qor_u32 hwe_pad2;
} hwerr_t;

typedef struct getnodecerrs_ioctl {
    iohdr_t gnc_hdr;
    qor_u32 gnc_version;
    qor_u32 gnc_count; /* in: room in records; out: records returned */
    qor_u32 gnc_reset; /* 0: keep the counts */
    qor_u32 gnc_pad;
    int64_t gnc_since;
    qor_u64 gnc_total;
    qor_u64 gnc_padding;
    hwerr_t gnc_errors[];
} getnodecerrs_ioctl_t;

#ifdef __cplusplus
static_assert(sizeof(hwerr_t) == 128, "hwerr_t size");
static_assert(offsetof(hwerr_t, hwe_total) == 80, "hwe_total");
static_assert(offsetof(hwerr_t, hwe_vendor) == 104, "hwe_vendor");
static_assert(offsetof(hwerr_t, hwe_slot) == 120, "hwe_slot");
static_assert(sizeof(getnodecerrs_ioctl_t) == 632, "getnodecerrs_ioctl_t size");
static_assert(offsetof(getnodecerrs_ioctl_t, gnc_count) == 596, "gnc_count");
static_assert(offsetof(getnodecerrs_ioctl_t, gnc_since) == 608, "gnc_since");
static_assert(offsetof(getnodecerrs_ioctl_t, gnc_total) == 616, "gnc_total");
#endif

#ifdef __cplusplus
}
#endif

#endif
