/*
 * What the hand-written renderers of the management, remote-copy,
 * file-service and enclosure events share: a fixed record copied out of
 * an event no further than its total_len, the arguments of a generated
 * event, port ids, the local-time text and bounded appends.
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
#include "em_render_impl.h"

/* The record T of e: the bytes within total_len, the rest zero. */
template <typename T>
T em_record(const evt_t *e)
{
    T r{};
    memcpy(&r, e, std::min<size_t>(std::min<size_t>(e->total_len, MAX_EVENT_LEN), sizeof r));
    return r;
}

/* A char[N] field as a terminated text (the field need not hold a NUL). */
template <size_t N>
struct em_str {
    char s[N + 1];
    explicit em_str(const char (&f)[N])
    {
        size_t n = strnlen(f, N);
        memcpy(s, f, n);
        s[n] = '\0';
    }
    const char *c_str() const { return s; }
};

/* The arguments of a generated event by its descriptor; false (argv
 * zeroed) for a type without one. */
bool em_event_args(evt_t *e, event_argv_t *argv);

/* Node, slot and port of a port id; 0xFFFC (no port) gives 253, -7, -8. */
struct em_port {
    int node, slot, port;
};
em_port em_port_of(qor_u16 lpid);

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
