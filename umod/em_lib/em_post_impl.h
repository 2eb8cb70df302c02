/*
 * Helpers shared by the single and the batched post paths.
 */
#ifndef EM_POST_IMPL_H
#define EM_POST_IMPL_H

#include "em_evt.h"

/* Fires the event-post injection point with the event when it is set and
 * armed, as the ioctl layer fires its own points. */
void em_fire_post_point(evt_t *e);

#endif /* EM_POST_IMPL_H */
