/*
 * The producer's process-wide state and its one-time set-up, the event
 * allocation helpers, and the self-check of the enclosure-event decoder
 * table that em_init runs.
 */
#include "em_post.h"
#include "orvan_regs.h"
#include "qor_comm_memory.h"
#include "qor_memory.h"
#include "qor_node_utils.h"

/* libcli's developer marker test (its seam moves the marker for tests);
 * every program that posts links libcli. */
bool cli_developer_mode();

extern "C" {

int mod_p_init = 0;
evt_post_info_t *em_cmd = nullptr;
qor_mutex_t em_cmd_lock;
qor_mutex_t pname_lock;
char pname[80];
qor_mutex_t evt_obj_lock;
qor_cv_t evt_obj_cv;
bool in_developer_mode = false;

qor_u32 evtinj_post_point_id = 0;
qor_u32 evtinj_deliver_point_id = 0;
qor_u32 evtinj_ack_point_id = 0;
}

namespace {

int em_inited = 0;

} // namespace

extern "C" {

bool em_has_inited(void)
{
    return __atomic_load_n(&mod_p_init, __ATOMIC_ACQUIRE) != 0;
}

void em_producer_init(void)
{
    if (em_has_inited())
        return;
    sc_open();
    log_message_init();
    pname[0] = '\0';
    qor_mutex_init(&pname_lock);
    qor_mutex_init(&em_cmd_lock);
    qor_mutex_init(&evt_obj_lock);
    qor_cv_init(&evt_obj_cv);
    em_cmd = static_cast<evt_post_info_t *>(ioctl_alloc(EMCMD_POST, EM_CMD_SIZE));
    in_developer_mode = cli_developer_mode();
    __atomic_store_n(&mod_p_init, 1, __ATOMIC_RELEASE);
}

void em_init(void)
{
    if (em_inited)
        return;
    em_producer_init();
    orvan_init_dimm_decode();
    jbod_init();
    em_inited = 1;
}

evt_t *evt_alloc(int severity, int class_, int type, qor_u32 len)
{
    evt_t *e = static_cast<evt_t *>(get_memory(static_cast<int>(len)));
    evt_init(e, severity, class_, type, len);
    return e;
}

void evt_free(evt_t *e, qor_u32)
{
    if (e != nullptr)
        qor_free(e, 0);
}

void evt_init_autofix(evt_t *e, int severity, int class_, int type, qor_u32 len)
{
    evt_init(e, severity, class_, type, len);
    e->evt_autofix = 1;
}

} // extern "C"
