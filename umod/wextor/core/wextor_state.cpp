// The TOC server's locks and the global I/O control record with its
// per-node buffers.
#include "wextor_state.h"

#include <algorithm>
#include <cstring>

#include "qor_ioctl.h"
#include "qor_print.h"

extern "C" {

// Keeps the locks and the control record that threads share, and allocates the ioctl buffers the
// record points to. toc_ctl_alloc fills two buffers per node up front, while the hardware
// inventory buffer waits for its first use. The online node mask needs no lock: a release store
// pairs with an acquire load.
qor_mutex_t toc_mtx;
qor_cv_t toc_cv;
qor_mutex_t wextor_mcall_order_mtx;
qor_cv_t wextor_mcall_order_cv;
uint32_t wextor_mcall_order_next;
toc_ctl_t toc_ctl;
void (*wextor_toc_wait_park)(void);

// Call with toc_mtx held; an installed park hook runs first, still under that lock.
void wextor_toc_cv_wait(void)
{
    if (wextor_toc_wait_park != nullptr)
        wextor_toc_wait_park();
    qor_cv_wait(&toc_cv, &toc_mtx);
}

namespace {
constexpr uint32_t vio_head = 41568; // the vector-write record up to its data
constexpr uint32_t vio_max_blocks = 1568;
constexpr uint32_t vio_max_bytes = 64u * 1024 * 1024 - vio_head;
} // namespace

// block_size must not be 0. Up to 42772 bytes the 1568-block cap decides; at 65536 the byte limit
// gives 1023 blocks, so the size is 1023 * 512 + 41568 = 565344.
uint32_t toc_vioctl_size(uint32_t block_size)
{
    uint32_t n = std::min(vio_max_blocks, vio_max_bytes / block_size);
    return n * 512 + vio_head;
}

void toc_ctl_alloc(uint32_t block_size)
{
    uint32_t vsize = toc_vioctl_size(block_size);
    for (uint32_t n = 0; n < WEXTOR_NODES; n++) {
        toc_ctl.toc_vioctl[n] = ioctl_allocn(PDCMD_VIOCTL_WR, vsize);
        static_cast<iohdr_t *>(toc_ctl.toc_vioctl[n])->io_node = static_cast<node_t>(n);
        toc_ctl.toc_tsi[n] =
            static_cast<wextor_info_t *>(ioctl_alloc(SCCMD_SET_TS_INFO, sizeof(wextor_info_t)));
        toc_ctl.toc_tsi[n]->wi_hdr.io_node = static_cast<node_t>(n);
    }
}

void *toc_hwinv_buffer(void)
{
    QOR_ASSERT(qor_mutex_owned(&sys_tocinfo.ti_disks_mtx));
    // The lock keeps two threads from both seeing null and allocating twice.
    if (toc_ctl.toc_hwinv == nullptr)
        toc_ctl.toc_hwinv = ioctl_allocn(SCCMD_HWINV, TOC_HWINV_BYTES);
    return toc_ctl.toc_hwinv;
}

void wextor_read_cstate(cstate_t *cs)
{
    void *buf = ioctl_alloc(SCCMD_GETCINFO, sizeof(iohdr_t) + sizeof(cstate_t));
    ioctl_check(buf);
    memcpy(cs, static_cast<char *>(buf) + sizeof(iohdr_t), sizeof(*cs));
    ioctl_free(&buf);
}

uint32_t wextor_online_nodes(void)
{
    return __atomic_load_n(&sys_tocinfo.ti_online_nodes, __ATOMIC_ACQUIRE);
}

void wextor_set_online_nodes(uint32_t mask)
{
    __atomic_store_n(&sys_tocinfo.ti_online_nodes, mask, __ATOMIC_RELEASE);
}

} // extern "C"
