/*
 * Rendering and lookups over the catalogue: type_info_table (one row per
 * event type with its six row functions), the type, class, alert-state,
 * tier and component-kind lookups, the dispatchers that render an event
 * through its row, the default row functions, the append helpers of the
 * hand-written renderers, the repeated-event renderers, the alert keycodes
 * and the endpoint of the event filter service.
 */
#ifndef EM_RENDER_H
#define EM_RENDER_H

#include <stddef.h>

#include "em_catalogue.h"
#include "em_evt.h"
#include "em_type_rows.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EM_ERBUFF_LEN 512

typedef struct type_info {
    evt_type_t type;
    const char *type_str;
    const char *description;
    conv_data_to_str evt_conv_fn;
    conv_data_to_str short_conv_fn;
    conv_data_to_str xml_conv_fn;
    get_evt_compinfo get_compinfo_fn;
    compare_evt compare_evt_fn;
    conv_data_to_str get_alertmeta_fn; /* null when the type has no metadata */
} type_info_t;

extern const type_info_t type_info_table[EM_EVT_TYPE_ROWS];
/* Names of the row functions that are built, ended by null. */
extern const char *const em_built_fns[EM_BUILT_FNS + 1];

/* Field names of a generated definition, in argument order (empty when
 * unnamed); rows in ascending type order. */
typedef struct em_def_fields {
    int type;
    int count;
    const char *const *names;
} em_def_fields_t;

extern const em_def_fields_t em_def_fields[EM_DEF_FIELD_ROWS];
/* The row of type, or null for a type without a definition. */
const em_def_fields_t *em_find_def_fields(int type);

/* Lookups; a number outside its table gets the row of the invalid value. */
const char *evt_type_to_type_string(int type);
const char *evt_type_to_description(int type);
evt_type_t evt_type_string_to_type(const char *s);
const char *evt_alert_state_to_type_string(int state);
const char *evt_alert_state_to_string(int state);
const char *evt_tier_to_type_string(int tier);
const char *evt_tier_to_string(int tier);
const char *component_type_to_type_string(int ctype);
int component_type_to_keycode(int ctype);
const char *evt_class_to_type_string(int class_);
char *evt_class_to_string(int class_, char *buf, int len);
int evt_get_class_info(evt_t *e);
const char *evt_fcache_state_to_string(int state);

/* Dispatchers through the row of the event's (clamped) type. */
void evt_type_data_to_string(evt_t *e, char *buf);
void evt_type_data_to_alert_string(evt_t *e, char *buf);
void evt_type_data_to_short_string(evt_t *e, char *buf);
void evt_type_data_to_xml(evt_t *e, char *buf);
int evt_is_duplicate_alert(evt_t *a, evt_t *b);

/* Default row functions (def_comp_info and def_evt_compare: em_comp.h,
 * em_compare.h). */
void def_conv(evt_t *e, char *buf);
void def_short_conv(evt_t *e, char *buf);
void def_xml_conv(evt_t *e, char *buf);
void repeated_evt_to_str(evt_t *e, char *buf);
void repeated_evt_to_short_str(evt_t *e, char *buf);

/* Append helpers: buf holds MAX_EVT_DATA_STRLEN (erbuff: EM_ERBUFF_LEN)
 * bytes and a terminated text. */
int evt_appendf(char *buf, const char *format, ...) QOR_PRINTF(2, 3);
int erbuff_appendf(char *buf, const char *format, ...) QOR_PRINTF(2, 3);
void trim_trailing_spaces(char *s);

/* Endpoint handle of the event filter service "filter", looked up once;
 * with wait set, retried every second until found. */
qor_u64 ef_get_filter_handle(int wait);

/* Alert keycodes. */
qor_u32 evt_type_to_keycode(evt_type_t type);
qor_u32 evt_to_keycode(evt_t *e);

/* The repeated-event payload (type 270): a copy of the first event. */
typedef struct evt_repeated {
    evt_t erep_hdr;
    qor_i32 erep_type;
    qor_u32 erep_ct;
    evt_t erep_data;
} evt_repeated_t;

EM_STATIC_ASSERT(offsetof(evt_repeated_t, erep_type) == 48, "erep_type");
EM_STATIC_ASSERT(offsetof(evt_repeated_t, erep_ct) == 52, "erep_ct");
EM_STATIC_ASSERT(offsetof(evt_repeated_t, erep_data) == 56, "erep_data");

/* Largest inner event a repeated event carries whole. */
#define EVT_REPEATED_INNER_MAX (MAX_EVENT_LEN - 56)

#ifdef __cplusplus
}
#endif

#endif /* EM_RENDER_H */
