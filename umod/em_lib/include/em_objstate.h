/*
 * Object events (types 64 to 66: an object added, removed or modified) and
 * the words of a component state: the name and state text of a (kind,
 * state) pair and the name of the table a client localises it with.
 */
#ifndef EM_OBJSTATE_H
#define EM_OBJSTATE_H

#include "em_evt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct evt_obj {
    evt_t hdr;
    qor_u64 component_id;
    qor_u64 container_id1;
    qor_u64 container_id2;
    qor_i32 component_type;
    qor_i32 component_id_specified;
    char component_name[32];
    qor_i32 container_type1; /* 0: no container */
    qor_i32 container_type2;
    qor_u64 component_wwn;
    qor_u64 component_wwn_re;
} evt_obj_t;

EM_STATIC_ASSERT(sizeof(evt_obj_t) == 136, "evt_obj_t size");
EM_STATIC_ASSERT(offsetof(evt_obj_t, component_type) == 72, "obj component_type");
EM_STATIC_ASSERT(offsetof(evt_obj_t, component_name) == 80, "obj component_name");
EM_STATIC_ASSERT(offsetof(evt_obj_t, container_type2) == 116, "obj container_type2");
EM_STATIC_ASSERT(offsetof(evt_obj_t, component_wwn_re) == 128, "obj component_wwn_re");

/* The kind's name and the state's text (long texts when long_desc is
 * non-zero); "UNDEFINED" for both when the kind has no state table.  A
 * kind outside the catalogue counts as 0. */
void evt_get_component_state_str(int ctype, int state, int long_desc, const char **state_compname,
                                 const char **state_compstr);
/* The name of the translation table of the pair into xlatname (len bytes,
 * terminated). */
void evt_get_comp_xlat(int ctype, int cstate, char *xlatname, int len);

#ifdef __cplusplus
}
#endif

#endif /* EM_OBJSTATE_H */
