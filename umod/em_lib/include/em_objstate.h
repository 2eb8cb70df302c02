/*
 * The words of a component state: the name and state text of a (kind,
 * state) pair and the name of the table a client localises it with.
 */
#ifndef EM_OBJSTATE_H
#define EM_OBJSTATE_H

#include "em_evt.h"

#ifdef __cplusplus
extern "C" {
#endif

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
