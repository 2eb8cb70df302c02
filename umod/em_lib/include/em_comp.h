/*
 * Event components: the record that a row's component function fills
 * (up to four components, each in up to four containers), its builders,
 * the text of the collected components, the component-kind texts, and the
 * component functions of the hand-written types.
 */
#ifndef EM_COMP_H
#define EM_COMP_H

#include <string.h>

#include "em_catalogue.h"
#include "em_evt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EVT_MAX_COMPONENTS 4
#define EVT_MAX_CONTAINERS 4
#define EVT_COMP_NAME_LEN  256
#define EVT_COMP_SPN_LEN   12

typedef struct component {
    component_type_t type;
    int id_specified;
    qor_u64 id;
    char name[EVT_COMP_NAME_LEN];
    qor_u64 wwn;
    qor_u64 wwn_re;
    char spn[EVT_COMP_SPN_LEN];
} component_t;

typedef struct component_info {
    component_t component;
    int count;
    component_t containers[EVT_MAX_CONTAINERS];
} component_info_t;

struct evt_component_info {
    int count;
    component_info_t components[EVT_MAX_COMPONENTS];
};

/* Builders: each does nothing once its limit of 4 is reached; container
 * builders add to the last component, and nothing without one. */
void add_component_typeonly(evt_component_info_t *info, int type);
void add_component(evt_component_info_t *info, int type, qor_u64 id);
void add_component_noid(evt_component_info_t *info, const char *name, int type);
void add_named_component(evt_component_info_t *info, const char *name, int type, qor_u64 id);
void add_named_wwn_component(evt_component_info_t *info, const char *name, int type, qor_u64 id, qor_u64 wwn,
                             qor_u64 wwn_re);
void add_container_typeonly(evt_component_info_t *info, int type);
void add_container(evt_component_info_t *info, int type, qor_u64 id);
void add_named_container(evt_component_info_t *info, const char *name, int type, qor_u64 id);
void add_container_noid(evt_component_info_t *info, const char *name, int type);
void add_container_helper(evt_component_info_t *info, int type, int id_specified, qor_u64 id,
                          const char *name);

/* Conditional builders of the generated component functions: a name
 * counts unless null, empty or "(NULL)"; an id counts unless it is noid. */
void cond_add_component_info(evt_component_info_t *info, const char *name, qor_u64 id, int type,
                             qor_u64 noid);
void cond_add_container_info(evt_component_info_t *info, const char *name, qor_u64 id, int type,
                             qor_u64 noid);

void evt_get_component_info(evt_t *e, evt_component_info_t *info);
/* The kind number of c as stored: the builders keep any number, so it is
 * read as the integer, never loaded through the enumeration. */
static inline int em_comp_kind(const component_t *c)
{
    int kind;
    memcpy(&kind, &c->type, sizeof kind);
    return kind;
}
int component_should_display_wwn(int type);
/* buf holds MAX_EVT_DATA_STRLEN bytes; "Undefined" for no components. */
void evt_get_component_info_str(evt_t *e, char *buf, int parseable);
int evt_append_component_info_int(component_t *c, char *buf, int buflen, const char *prefix, int parseable);

const char *component_type_to_description(int type);
const char *component_type_to_long_desc(int type);
const char *subsys_id_enum_to_string(qor_u32 val);

/* Short program name of a command line into short_pgmname (768 bytes). */
void proc_get_short_pgmname(const char *full_pgmname, char *short_pgmname);

#ifdef __cplusplus
}
#endif

#endif /* EM_COMP_H */
