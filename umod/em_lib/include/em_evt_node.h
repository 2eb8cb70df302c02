/*
 * Payload records of the node environment events: the environmental
 * controller's interrupts, the node micro-controller's messages, the
 * battery and power-supply firmware checks and failed node subsystems;
 * and the controller's interrupt names.  Offsets count from the start of
 * the event.
 */
#ifndef EM_EVT_NODE_H
#define EM_EVT_NODE_H

#include "em_evt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum vsc_reg {
    VSC_FAN_SPEED0 = 72,
    VSC_FAN_SPEED1 = 76,
    VSC_TOD_BAT_LOW = 199,
    VSC_PS1_PRESENT = 224,
    VSC_PS1_DCGOOD = 225,
    VSC_PS1_ACFAIL = 226,
    VSC_PS1_FANFAIL = 227,
    VSC_PS1_CHROVLD = 228,
    VSC_PS1_BATFAIL = 229,
    VSC_PS0_PRESENT = 240,
    VSC_PS0_DCGOOD = 241,
    VSC_PS0_ACFAIL = 242,
    VSC_PS0_FANFAIL = 243,
    VSC_PS0_CHROVLD = 244,
    VSC_PS0_BATFAIL = 245
} vsc_reg_e;

typedef struct evt_vsc {
    evt_t hdr;
    qor_u32 vsc_evt_type; /* vsc_reg_e */
    qor_u8 targ;          /* bit 0: the condition's good bit; temperatures: the value */
    qor_u8 mynode;
    qor_u8 ps_num;
    qor_u8 ps0;
    qor_u8 ps1;
    qor_u8 battery;
    qor_u8 test_bat;
    qor_u8 vsc_pad;
    qor_u32 start_jtime;
    qor_u32 end_jtime;
} evt_vsc_t;

typedef struct evt_kaldur_ps {
    qor_i32 nid;
    qor_i32 pn;
    qor_i32 fn;
    qor_i32 addl;
} evt_kaldur_ps_t;

typedef struct evt_kaldur {
    evt_t hdr;
    qor_u16 nid;
    char msg[64];
    qor_u8 evt_gen[16]; /* power supplies: evt_kaldur_ps_t; CPU and fans: the unit first */
} evt_kaldur_t;

typedef struct evt_bat_generic {
    evt_t hdr;
    qor_i32 nid;
    qor_i32 pn;
    qor_i32 bn;
} evt_bat_generic_t;

typedef struct evt_bat_generic_data {
    evt_t hdr;
    qor_i32 nid;
    qor_i32 pn;
    qor_i32 bn;
    qor_u32 data;
} evt_bat_generic_data_t;

typedef struct evt_subsysfail {
    evt_t hdr;
    qor_u64 subsys_nid;
    qor_i32 subsys_id; /* evt_subsysfail_type_t: 1 CC_DIMM, 2 DC_DIMM, ... */
    qor_u32 subsys_pad;
    qor_u64 subsys_instance;
} evt_subsysfail_t;

/* Interrupt names and advice; the last row (255) serves every other code. */
typedef struct vsc_interrupt_name {
    int code;
    const char *name;
    const char *advice;
} vsc_interrupt_name_t;

#define VSC_INTERRUPT_NAMES 14
extern const vsc_interrupt_name_t vsc_interrupt_names[VSC_INTERRUPT_NAMES];

EM_STATIC_ASSERT(sizeof(evt_vsc_t) == 72, "evt_vsc_t size");
EM_STATIC_ASSERT(offsetof(evt_vsc_t, targ) == 52, "targ");
EM_STATIC_ASSERT(offsetof(evt_vsc_t, ps_num) == 54, "ps_num");
EM_STATIC_ASSERT(offsetof(evt_vsc_t, test_bat) == 58, "test_bat");
EM_STATIC_ASSERT(offsetof(evt_vsc_t, start_jtime) == 60, "start_jtime");
EM_STATIC_ASSERT(offsetof(evt_vsc_t, end_jtime) == 64, "end_jtime");
EM_STATIC_ASSERT(sizeof(evt_kaldur_t) == 136, "evt_kaldur_t size");
EM_STATIC_ASSERT(offsetof(evt_kaldur_t, msg) == 50, "kaldur msg");
EM_STATIC_ASSERT(offsetof(evt_kaldur_t, evt_gen) == 114, "evt_gen");
EM_STATIC_ASSERT(sizeof(evt_kaldur_ps_t) == 16, "evt_kaldur_ps_t size");
EM_STATIC_ASSERT(sizeof(evt_bat_generic_t) == 64, "evt_bat_generic_t size");
EM_STATIC_ASSERT(sizeof(evt_bat_generic_data_t) == 64, "evt_bat_generic_data_t size");
EM_STATIC_ASSERT(offsetof(evt_bat_generic_data_t, data) == 60, "bat data");
EM_STATIC_ASSERT(sizeof(evt_subsysfail_t) == 72, "evt_subsysfail_t size");
EM_STATIC_ASSERT(offsetof(evt_subsysfail_t, subsys_id) == 56, "subsys_id");
EM_STATIC_ASSERT(offsetof(evt_subsysfail_t, subsys_instance) == 64, "subsys_instance");

#ifdef __cplusplus
}
#endif

#endif /* EM_EVT_NODE_H */
