/*
 * The component-state-change event (type 67): a component, up to three
 * containers and up to 64 detail pairs.  Always a 768-byte event.
 */
#ifndef EM_STATECHANGE_H
#define EM_STATECHANGE_H

#include "em_evt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SC_MAX_STATES 64
#define SC_NAME_LEN 32
#define SC_SPN_LEN 12

typedef enum evt_compstate {
    ES_UNKNOWN = 0,
    ES_NORMAL = 1,
    ES_DEGRADED = 2,
    ES_FAILED = 3
} evt_compstate_e;

/* Bits of sc_flags. */
#define SC_COMPID_SPECIFIED 0x1
#define SC_CONTID_SPECIFIED1 0x2
#define SC_CONTID_SPECIFIED2 0x4
#define SC_CONTID_SPECIFIED3 0x8

typedef struct evt_obj_statechange {
    evt_t sc_hdr;
    qor_u64 sc_compid;
    qor_u64 sc_contid1;
    qor_u64 sc_contid2;
    qor_u64 sc_contid3;
    qor_i32 sc_compstate;
    qor_i32 sc_comptype;
    qor_u8 sc_flags;
    qor_u8 sc_padding[7];
    char sc_compname[SC_NAME_LEN];
    qor_i32 sc_conttype1;
    char sc_contname1[SC_NAME_LEN];
    qor_i32 sc_conttype2;
    char sc_contname2[SC_NAME_LEN];
    qor_i32 sc_conttype3;
    char sc_contname3[SC_NAME_LEN];
    qor_i32 sc_ctypes[SC_MAX_STATES];
    qor_i32 sc_cstates[SC_MAX_STATES];
    qor_i32 sc_statecnt;
    char sc_spn[SC_SPN_LEN];
    qor_u8 sc_reserved[4];
} evt_obj_statechange_t;

EM_STATIC_ASSERT(sizeof(evt_obj_statechange_t) == MAX_EVENT_LEN, "evt_obj_statechange_t size");
EM_STATIC_ASSERT(offsetof(evt_obj_statechange_t, sc_compstate) == 80, "sc_compstate");
EM_STATIC_ASSERT(offsetof(evt_obj_statechange_t, sc_comptype) == 84, "sc_comptype");
EM_STATIC_ASSERT(offsetof(evt_obj_statechange_t, sc_flags) == 88, "sc_flags");
EM_STATIC_ASSERT(offsetof(evt_obj_statechange_t, sc_compname) == 96, "sc_compname");
EM_STATIC_ASSERT(offsetof(evt_obj_statechange_t, sc_contname1) == 132, "sc_contname1");
EM_STATIC_ASSERT(offsetof(evt_obj_statechange_t, sc_contname2) == 168, "sc_contname2");
EM_STATIC_ASSERT(offsetof(evt_obj_statechange_t, sc_contname3) == 204, "sc_contname3");
EM_STATIC_ASSERT(offsetof(evt_obj_statechange_t, sc_ctypes) == 236, "sc_ctypes");
EM_STATIC_ASSERT(offsetof(evt_obj_statechange_t, sc_cstates) == 492, "sc_cstates");
EM_STATIC_ASSERT(offsetof(evt_obj_statechange_t, sc_statecnt) == 748, "sc_statecnt");
EM_STATIC_ASSERT(offsetof(evt_obj_statechange_t, sc_spn) == 752, "sc_spn");

#ifdef __cplusplus
}
#endif

#endif /* EM_STATECHANGE_H */
