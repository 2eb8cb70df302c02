/*
 * What the renderers share inside the library.
 */
#ifndef EM_RENDER_IMPL_H
#define EM_RENDER_IMPL_H

#include "em_evt.h"

/* Acknowledges e when the library handed it out and holds it unacked. */
void em_render_ack(const evt_t *e);

#endif /* EM_RENDER_IMPL_H */
