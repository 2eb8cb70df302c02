/*
 * Shared by the object-event families and their coalescing.
 */
#ifndef EM_OBJ_IMPL_H
#define EM_OBJ_IMPL_H

#include "em_obj.h"

/* Posts every pending modification in list order and empties the list;
 * evt_obj_lock held. */
void evt_post_flush_obj_evt_int(void);

#endif /* EM_OBJ_IMPL_H */
