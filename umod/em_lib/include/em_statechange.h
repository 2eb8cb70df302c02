/*
 * The component-state-change event (type 67): a component, up to three
 * containers and up to 64 detail pairs.  Always a 768-byte event.  Its
 * posting family, and the service tier that the detail pairs give an
 * alert (one pair judged by its kind's table, a set by the smallest
 * non-zero tier of its pairs).
 */
#ifndef EM_STATECHANGE_H
#define EM_STATECHANGE_H

#include "em_components.h"
#include "em_evt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SC_MAX_STATES 64
#define SC_NAME_LEN   32
#define SC_SPN_LEN    12

typedef enum evt_compstate { ES_UNKNOWN = 0, ES_NORMAL = 1, ES_DEGRADED = 2, ES_FAILED = 3 } evt_compstate_e;

/* Bits of sc_flags. */
#define SC_COMPID_SPECIFIED  0x1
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
EM_STATIC_ASSERT(offsetof(evt_obj_statechange_t, sc_compid) == 48, "sc_compid");
EM_STATIC_ASSERT(offsetof(evt_obj_statechange_t, sc_contid1) == 56, "sc_contid1");
EM_STATIC_ASSERT(offsetof(evt_obj_statechange_t, sc_contid2) == 64, "sc_contid2");
EM_STATIC_ASSERT(offsetof(evt_obj_statechange_t, sc_contid3) == 72, "sc_contid3");
EM_STATIC_ASSERT(offsetof(evt_obj_statechange_t, sc_compstate) == 80, "sc_compstate");
EM_STATIC_ASSERT(offsetof(evt_obj_statechange_t, sc_comptype) == 84, "sc_comptype");
EM_STATIC_ASSERT(offsetof(evt_obj_statechange_t, sc_flags) == 88, "sc_flags");
EM_STATIC_ASSERT(offsetof(evt_obj_statechange_t, sc_compname) == 96, "sc_compname");
EM_STATIC_ASSERT(offsetof(evt_obj_statechange_t, sc_padding) == 89, "sc_padding");
EM_STATIC_ASSERT(offsetof(evt_obj_statechange_t, sc_conttype1) == 128, "sc_conttype1");
EM_STATIC_ASSERT(offsetof(evt_obj_statechange_t, sc_contname1) == 132, "sc_contname1");
EM_STATIC_ASSERT(offsetof(evt_obj_statechange_t, sc_conttype2) == 164, "sc_conttype2");
EM_STATIC_ASSERT(offsetof(evt_obj_statechange_t, sc_contname2) == 168, "sc_contname2");
EM_STATIC_ASSERT(offsetof(evt_obj_statechange_t, sc_conttype3) == 200, "sc_conttype3");
EM_STATIC_ASSERT(offsetof(evt_obj_statechange_t, sc_contname3) == 204, "sc_contname3");
EM_STATIC_ASSERT(offsetof(evt_obj_statechange_t, sc_ctypes) == 236, "sc_ctypes");
EM_STATIC_ASSERT(offsetof(evt_obj_statechange_t, sc_cstates) == 492, "sc_cstates");
EM_STATIC_ASSERT(offsetof(evt_obj_statechange_t, sc_statecnt) == 748, "sc_statecnt");
EM_STATIC_ASSERT(offsetof(evt_obj_statechange_t, sc_spn) == 752, "sc_spn");
EM_STATIC_ASSERT(offsetof(evt_obj_statechange_t, sc_reserved) == 764, "sc_reserved");

/* Builds and posts one event; returns evt_post's result.  Stops the
 * process for ES_UNKNOWN or more than SC_MAX_STATES pairs.  A degraded
 * state raises an alert when post_alert is set and forceautofix is not,
 * a failed state when post_alert is set; an alert carries the tier of the
 * pairs and, for a hardware tier, the component's spare-part number.
 * Names are cut to 31 characters; null or empty leaves the field empty. */
int post_statechange_event(evt_compstate_e state, component_type_t comptype, int compid_specified,
                           qor_u64 compid, const char *compname, int conttype1, int contid_specified1,
                           qor_u64 contid1, const char *contname1, int conttype2, int contid_specified2,
                           qor_u64 contid2, const char *contname2, int conttype3, int contid_specified3,
                           qor_u64 contid3, const char *contname3, int statecnt, int *ctypes, int *cstates,
                           int forceautofix, int post_alert);

/* The exported forms: the container ids they take count as given; a
 * missing ctypes means every pair is of the component's own kind. */
int evt_post_statechange_ctypes_cont3_forceautofix_post_alert(
    evt_compstate_e state, component_type_t comptype, int compid_specified, qor_u64 compid,
    const char *compname, int conttype1, qor_u64 contid1, int conttype2, qor_u64 contid2, int conttype3,
    qor_u64 contid3, int statecnt, int *ctypes, int *cstates, int forceautofix, int post_alert);
int evt_post_statechange_ctypes_cont3_forceautofix(evt_compstate_e state, component_type_t comptype,
                                                   int compid_specified, qor_u64 compid, const char *compname,
                                                   int conttype1, qor_u64 contid1, int conttype2,
                                                   qor_u64 contid2, int conttype3, qor_u64 contid3,
                                                   int statecnt, int *ctypes, int *cstates, int forceautofix);
int evt_post_statechange_ctypes(evt_compstate_e state, component_type_t comptype, int compid_specified,
                                qor_u64 compid, const char *compname, int conttype1, qor_u64 contid1,
                                int conttype2, qor_u64 contid2, int statecnt, int *ctypes, int *cstates);
int evt_post_statechange_ctypes_autofix(evt_compstate_e state, component_type_t comptype,
                                        int compid_specified, qor_u64 compid, const char *compname,
                                        int conttype1, qor_u64 contid1, int conttype2, qor_u64 contid2,
                                        int statecnt, int *ctypes, int *cstates);
int evt_post_statechange(evt_compstate_e state, component_type_t comptype, int compid_specified,
                         qor_u64 compid, const char *compname, int container_type, qor_u64 container_id,
                         int container_type2, qor_u64 container_id2, int statecnt, int *cstates);
int evt_post_statechange_forceautofix(evt_compstate_e state, component_type_t comptype, int compid_specified,
                                      qor_u64 compid, const char *compname, int container_type,
                                      qor_u64 container_id, int container_type2, qor_u64 container_id2,
                                      int statecnt, int *cstates);
int evt_post_statechange_named(evt_compstate_e state, component_type_t comptype, int compid_specified,
                               qor_u64 compid, const char *compname, int conttype1, int contid_specified1,
                               qor_u64 contid1, const char *contname1, int conttype2, int contid_specified2,
                               qor_u64 contid2, const char *contname2, int statecnt, int *cstates);
int evt_post_statechange_autofix_named(evt_compstate_e state, component_type_t comptype, int compid_specified,
                                       qor_u64 compid, const char *compname, int conttype1,
                                       int contid_specified1, qor_u64 contid1, const char *contname1,
                                       int conttype2, int contid_specified2, qor_u64 contid2,
                                       const char *contname2, int statecnt, int *cstates);

/* The smallest non-zero tier of the first statecnt pairs (a ctypes entry
 * of 0, or no ctypes, stands for comptype); EVT_TIER_GENERAL for none. */
int evt_set_sc_tier(int comptype, int statecnt, int *ctypes, int *cstates);
/* The tier of one detail pair; 0 for a kind or state without one. */
int evt_set_comp_tier(component_type_t ctype, int state);

#ifdef __cplusplus
}
#endif

#endif /* EM_STATECHANGE_H */
