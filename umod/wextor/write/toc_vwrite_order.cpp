// The order in which the TOC disks are written (consecutive disks on
// different nodes, and on one node on different slots) and the disks'
// second access paths, read from every online node's hardware inventory.
#include <vector>

#include "qor_ioctl.h"
#include "qor_lock.h"
#include "qor_print.h"
#include "qorsim/toc.h"
#include "toc_vwrite.h"
#include "wextor_state.h"

namespace {

// The node is bits 7 to 9 of the loop id and the slot bits 3 to 6, so loop 0x9A gives node 1, slot
// 3; the low three bits play no part in the order.
int node_of(lpid_t loop)
{
    return (loop >> 7) & 0x7;
}
int slot_of(lpid_t loop)
{
    return (loop >> 3) & 0xF;
}

struct slot_group {
    int slot;
    std::vector<toc_info_disk_t *> stack; // the disk added last on top (back)
};

// One node's disks grouped by slot, with cur marking the group that gives the next disk. A group
// is erased once its stack is empty, so take() needs only a non-empty ring.
struct node_ring {
    std::vector<slot_group> groups;
    size_t cur = 0;

    void add(toc_info_disk_t *pd, int slot)
    {
        for (slot_group &g : groups)
            if (g.slot == slot) {
                g.stack.push_back(pd);
                return;
            }
        // While the ring is being filled cur is 0, so a new slot goes in front of those already
        // seen. Adding A and B in slot 1, then C in slot 2, makes take() return C, B, A.
        groups.insert(groups.begin() + static_cast<long>(cur), slot_group{slot, {pd}});
    }
    toc_info_disk_t *take()
    {
        slot_group &g = groups[cur];
        toc_info_disk_t *pd = g.stack.back();
        g.stack.pop_back();
        // Erasing moves the next group into position cur, so cur advances only when the group
        // stays.
        if (g.stack.empty())
            groups.erase(groups.begin() + static_cast<long>(cur));
        else
            cur++;
        if (!groups.empty())
            cur %= groups.size();
        return pd;
    }
};

bool writes_toc(const toc_info_disk_t &d)
{
    return d.tid_id != NODSK && (d.tid_is_toc_pd || d.tid_toc_state == PD_TS_VALID);
}

// A zero handle marks a free path. The first two reports fill paths 0 and 1, and further ones are
// dropped.
void add_path(toc_info_disk_t *pd, node_t node, uint64_t handle)
{
    int p = pd->tid_handles[0] == 0 ? 0 : pd->tid_handles[1] == 0 ? 1 : -1;
    if (p < 0)
        return;
    pd->tid_nodes[p] = node;
    pd->tid_handles[p] = handle;
}

void read_inventory(void *buf, node_t node) REQUIRES(sys_tocinfo.ti_disks_mtx)
{
    ioctl_reinitn(buf, SCCMD_HWINV, TOC_HWINV_BYTES);
    auto *inv = static_cast<qorsim_hwinv_t *>(buf);
    auto *hdr = static_cast<iohdr_t *>(buf);
    hdr->io_node = node;
    hdr->io_len = TOC_HWINV_SENT;
    // Cleared before the call so that a reply that leaves the count unset yields no objects.
    inv->hi_count = 0;
    if (ioctl_check(buf) < 0 || hdr->io_status != 0)
        return;
    // Caps the reported count at the whole objects that fit behind the header, keeping the loop
    // inside the buffer.
    uint32_t room = (TOC_HWINV_BYTES - sizeof(qorsim_hwinv_t)) / sizeof(qorsim_obj_t);
    uint32_t n = inv->hi_count < room ? inv->hi_count : room;
    auto *objs = reinterpret_cast<const qorsim_obj_t *>(static_cast<uint8_t *>(buf) + sizeof(qorsim_hwinv_t));
    for (uint32_t i = 0; i < n; i++) {
        const qorsim_obj_t &o = objs[i];
        if (o.obj_type != QORSIM_OBJ_TYPE_DISK || o.obj_op != QORSIM_OBJ_OP_REPORT ||
            (o.obj_flag & QORSIM_OBJ_FLAG_VANISHING) != 0)
            continue;
        if (toc_info_disk_t *pd = get_toc_pd_by_wwn(o.obj_node_wwn))
            add_path(pd, node, o.obj_handle);
    }
}

} // namespace

extern "C" {

// Builds the list only while its head is null, so a new order needs the head reset first. The
// links point into ti_disks itself.
void checkpoint_update_list(toc_info_t *ti)
{
    qor::mutex_guard g(&ti->ti_disks_mtx);
    if (ti->ti_disks_inuse_list != nullptr)
        return;
    node_ring rings[WEXTOR_NODES];
    std::vector<toc_info_disk_t *> unknown;
    for (uint32_t i = 0; i < ti->ti_disks_end && i < TI_MAX_DISKS; i++) {
        toc_info_disk_t &d = ti->ti_disks[i];
        if (!writes_toc(d))
            continue;
        if (d.tid_last_known_loop == TI_NO_LOOP)
            unknown.push_back(&d);
        else
            rings[node_of(d.tid_last_known_loop)].add(&d, slot_of(d.tid_last_known_loop));
    }
    toc_info_disk_t **tail = &ti->ti_disks_inuse_list;
    // Each pass takes one disk from every ring that still has any; once a single node is left, its
    // disks follow one another.
    for (bool any = true; any;) {
        any = false;
        for (node_ring &r : rings) {
            if (r.groups.empty())
                continue;
            *tail = r.take();
            tail = &(*tail)->tid_update_next;
            any = true;
        }
    }
    // Disks without a known loop cannot be spread, so they go last, in reverse table order.
    for (auto it = unknown.rbegin(); it != unknown.rend(); ++it) {
        *tail = *it;
        tail = &(*it)->tid_update_next;
    }
    *tail = nullptr;
}

toc_info_disk_t *get_toc_pd_by_wwn(uint64_t wwn)
{
    for (uint32_t i = 0; i < sys_tocinfo.ti_disks_end && i < TI_MAX_DISKS; i++)
        if (sys_tocinfo.ti_disks[i].tid_id != NODSK && sys_tocinfo.ti_disks[i].tid_wwn == wwn)
            return &sys_tocinfo.ti_disks[i];
    return nullptr;
}

void update_pd_handles(void)
{
    qor::mutex_guard g(&sys_tocinfo.ti_disks_mtx);
    // Clears all entries first, so paths that no node reports again disappear.
    for (toc_info_disk_t &d : sys_tocinfo.ti_disks) {
        d.tid_handles[0] = d.tid_handles[1] = 0;
        d.tid_nodes[0] = d.tid_nodes[1] = 0;
    }
    uint32_t online = wextor_online_nodes();
    void *buf = toc_hwinv_buffer();
    for (node_t n = 0; n < WEXTOR_NODES; n++)
        if (online & (1u << n))
            read_inventory(buf, n);
}

} // extern "C"
