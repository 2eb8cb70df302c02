/*
 * The update call (524) and the shutting-down call (535) of the TOC call
 * service; the marker that keeps a restarted server from reading the TOC
 * after a shutdown is set through wextor_paths.h.
 */
#ifndef WEXTOR_MCALL_UPDATE_H
#define WEXTOR_MCALL_UPDATE_H

#include <stddef.h>
#include "qor_mcall.h"
#include "wextor_mcall.h"
#include "wextor_paths.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mcts_updatetoc {
    mcall_t tsut_hdr;
    qor_u32 tsut_need_hints;
    qor_u32 tsut_sync_before;
    qor_u32 tsut_sync_after;
    qor_u32 tsut_markers_length;
    qor_u8 tsut_markers[];
} mcts_updatetoc_t;

WX_MC_STATIC_ASSERT(sizeof(mcts_updatetoc_t) == 1164, "mcts_updatetoc_t size");
WX_MC_STATIC_ASSERT(offsetof(mcts_updatetoc_t, tsut_need_hints) == 1148, "tsut_need_hints");
WX_MC_STATIC_ASSERT(offsetof(mcts_updatetoc_t, tsut_sync_before) == 1152, "tsut_sync_before");
WX_MC_STATIC_ASSERT(offsetof(mcts_updatetoc_t, tsut_sync_after) == 1156, "tsut_sync_after");
WX_MC_STATIC_ASSERT(offsetof(mcts_updatetoc_t, tsut_markers_length) == 1160, "tsut_markers_length");
WX_MC_STATIC_ASSERT(offsetof(mcts_updatetoc_t, tsut_markers) == 1164, "tsut_markers");

status_t mcall_updatetoc(mcall_t **hdr) REQUIRES(toc_mtx);
status_t mcall_shutting_down(mcall_t **hdr) REQUIRES(toc_mtx);

#ifdef __cplusplus
}
#endif
#endif
