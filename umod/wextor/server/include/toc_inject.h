/*
 * The TOC server's injection points and actions: the two tables handed to
 * the injection framework at start-up, the site test of a point, and the
 * actions by name.  Row i of each table has the number i; the points are
 * named in toc_inject_points.h.
 *
 * A point's context is the address of one 32-bit value (null for 0): a
 * logical-disk id at the event points, an action item's injection value,
 * or at point 32 the caller's state word, which the action may replace.
 */
#ifndef TOC_INJECT_H
#define TOC_INJECT_H

#include <stdint.h>
#include "qor_inject.h"
#include "toc_inject_points.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    TIA_PANIC = 0,
    TIA_PANIC_NODE,
    TIA_PANIC_NODE0,
    TIA_PANIC_NODE1,
    TIA_PANIC_NODE2,
    TIA_PANIC_NODE3,
    TIA_PANIC_CLUSTER,
    TIA_SLEEP,
    TIA_WAIT_FILE,
    TIA_WAIT_FILE_DROPLOCK,
    TIA_SYNC,
    TIA_CHECK_CONSISTENCY,
    TIA_RUN_CMD,
    TIA_TEST_CONVERT,
    TIA_VERIFY_LD_INFO,
    TIA_DUMP_LD_PATTERNS,
    TIA_CREATE_MARKER,
    TIA_REMOVE_MARKER,
    TIA_FAILED_CHECKPOINT,
    TIA_GET_KALDUR_FPGA_STATE,
    TIA_INJ_ACTION_LAST
} toc_inj_action_t;

extern inj_point_t qort_inj_points[TIP_INJ_POINT_LAST];
extern inj_action_t qort_inj_actions[TIA_INJ_ACTION_LAST];

/* Registers both tables with the framework; once, at start-up. */
void wextor_init_inj(void);

/* A site: fires a point with a context value when something is armed there. */
void wextor_inj(uint32_t point, uint32_t value);

/* Seams of the actions: sleeping (sleep), the one-second poll of the waits,
 * and the server's own panic.  Tests replace them. */
typedef struct wextor_inj_host {
    void (*sleep_seconds)(unsigned seconds);
    void (*panic)(const char *text);
} wextor_inj_host_t;
extern wextor_inj_host_t wextor_inj_host;

/* The wait file of wait_file when the injection names none. */
#define WEXTOR_INJ_WAIT_FILE "/var/opt/qor/touchfiles/wextor_wait"

/* The node panic request (point 0, action 3) to one node's kernel; a
 * failure other than 22 or 37 stops the server. */
void wextor_inj_panic_node(int node);
/* Every other node's panic request on a thread of its own, then this
 * node's once they have returned; then the server panics. */
void wextor_inj_panic_cluster(void);

unsigned int do_panic(void *context, qor_inj_t *inj, inj_action_t *action);
unsigned int do_panic_node(void *context, qor_inj_t *inj, inj_action_t *action);
unsigned int do_panic_node0(void *context, qor_inj_t *inj, inj_action_t *action);
unsigned int do_panic_node1(void *context, qor_inj_t *inj, inj_action_t *action);
unsigned int do_panic_node2(void *context, qor_inj_t *inj, inj_action_t *action);
unsigned int do_panic_node3(void *context, qor_inj_t *inj, inj_action_t *action);
unsigned int do_panic_cluster(void *context, qor_inj_t *inj, inj_action_t *action);
unsigned int do_sleep(void *context, qor_inj_t *inj, inj_action_t *action);
unsigned int do_wait_file(void *context, qor_inj_t *inj, inj_action_t *action);
unsigned int do_wait_file_droplock(void *context, qor_inj_t *inj, inj_action_t *action);
unsigned int do_inj_synctocevt(void *context, qor_inj_t *inj, inj_action_t *action);
unsigned int do_wextor_check_consistency(void *context, qor_inj_t *inj, inj_action_t *action);
unsigned int do_wextor_run_cmd(void *context, qor_inj_t *inj, inj_action_t *action);
unsigned int do_wextor_test_convert(void *context, qor_inj_t *inj, inj_action_t *action);
unsigned int do_verify_wextor_ld_info(void *context, qor_inj_t *inj, inj_action_t *action);
unsigned int do_dump_wextor_ld_patterns(void *context, qor_inj_t *inj, inj_action_t *action);
unsigned int do_inj_create_marker(void *context, qor_inj_t *inj, inj_action_t *action);
unsigned int do_inj_remove_marker(void *context, qor_inj_t *inj, inj_action_t *action);
unsigned int do_failed_checkpoint(void *context, qor_inj_t *inj, inj_action_t *action);
unsigned int do_inj_gkfs(void *context, qor_inj_t *inj, inj_action_t *action);

#ifdef __cplusplus
}

#include "qor_lock.h"
#include "wextor_state.h"

/* Runs an action's body under the TOC lock, which it takes unless this
 * thread holds it (actions from point 1's thread hold none); 1 (not fired)
 * without a TOC, else the body's result. */
template <class F>
unsigned int wextor_inj_with_toc(F body) NO_THREAD_SAFETY_ANALYSIS // held or not is known at run time
{
    bool held = qor_mutex_owned(&toc_mtx) != 0;
    if (!held)
        qor_mutex_enter(&toc_mtx);
    unsigned int r = sys_tocinfo.ti_toc != nullptr ? body() : 1u;
    if (!held)
        qor_mutex_exit(&toc_mtx);
    return r;
}
#endif
#endif
