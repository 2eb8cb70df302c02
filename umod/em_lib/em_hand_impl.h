/*
 * What the hand-written renderers of the management, remote-copy,
 * file-service and enclosure events share besides the record reads of
 * em_record_read.h: fixed-width fields as texts, the arguments of a
 * generated event, the local-time text and bounded appends.
 */
#ifndef EM_HAND_IMPL_H
#define EM_HAND_IMPL_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <initializer_list>

#include "em_comp.h"
#include "em_record_read.h"
#include "em_render_impl.h"

/* A char[N] field as a terminated text (the field need not hold a NUL). */
template <size_t N>
struct em_str {
    char s[N + 1];
    explicit em_str(const char (&f)[N]) { em_fixed_text(f, s); }
    const char *c_str() const { return s; }
};

/* The arguments of a generated event by its descriptor; false (argv
 * zeroed) for a type without one. */
bool em_event_args(evt_t *e, event_argv_t *argv);

/* Argument i of two events of one generated type is equal, by its kind. */
bool em_arg_equal(const event_display_desc_t *d, const event_argv_t &a, const event_argv_t &b, int i);

/* The ctime_r text of t (with its line feed), or the empty text when the
 * time cannot be converted; out holds EM_CTIME_LEN bytes. */
#define EM_CTIME_LEN 64
const char *em_ctime(int64_t t, char *out);

/* Appends to the text in buf of size bytes: the new length, or -1 (the
 * buffer keeps its old text) when it does not fit. */
int em_bappendf(char *buf, size_t size, const char *format, ...) QOR_PRINTF(3, 4);

/* The components of an object-style payload: by kind and id when the
 * name is empty, else by name (with id when specified, with the WWN pair
 * when with_wwn and the kind shows one); then the non-zero containers. */
struct em_obj_fields {
    int type;
    int id_specified;
    qor_u64 id;
    const char *name;
    bool with_wwn;
    qor_u64 wwn, wwn_re;
    int cont_type1;
    qor_u64 cont_id1;
    int cont_type2;
    qor_u64 cont_id2;
};
void em_add_obj_components(evt_component_info_t *info, const em_obj_fields &f);

#endif /* EM_HAND_IMPL_H */
