/*
 * The packing core behind the generated event emitters (do_emit_*_event):
 * an emitter record gives the header of the plain and the cleared form and
 * the tier; the core packs the arguments into a heap, stack or caller's
 * buffer by the payload rule of em_evt.h and posts the event.
 *
 * The cleared form (a non-zero _autofix_alert) takes the record's cleared
 * severity and class, sets evt_autofix and leaves the tier 0.  Events of
 * tier 1 or 3 carry a 16-byte slot behind the arguments for the component's
 * spare-part number (get_comp_spn).
 */
#ifndef EM_EMIT_H
#define EM_EMIT_H

#include "em_evt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EM_SPN_LEN  12 /* the spare-part text get_comp_spn writes */
#define EM_SPN_SLOT 16 /* its slot in an event of tier 1 or 3 */

typedef struct em_emitter {
    int type;
    int severity;
    int class_;
    int cleared_severity;
    int cleared_class;
    int tier;
} em_emitter_t;

/* "(NULL)": what a null string argument is packed as. */
extern const char null_z[];

/* Writes the spare-part number of the event's component, at most len bytes
 * and terminated. */
void get_comp_spn(evt_t *e, char *comp_spn, int len);

/* Each returns evt_post's result.  em_emit_heap allocates the packed size
 * (at most MAX_EVENT_LEN), waiting for memory, and frees it after the post.
 * em_emit_stack packs into buf of the emitter's fixed length len.
 * em_emit_caller packs into the caller's buffer of sz bytes (cut to
 * MAX_EVENT_LEN) and writes nothing past it: arguments that do not fit are
 * cut and the last byte is set to 0. */
int em_emit_heap(const em_emitter_t *d, int autofix, const em_arg_t *args, qor_u32 nargs);
int em_emit_stack(const em_emitter_t *d, int autofix, const em_arg_t *args, qor_u32 nargs, evt_t *buf,
                  qor_u32 len);
int em_emit_caller(const em_emitter_t *d, int autofix, const em_arg_t *args, qor_u32 nargs, evt_t *evt,
                   qor_u32 sz);

#ifdef __cplusplus
}
#endif

#endif /* EM_EMIT_H */
