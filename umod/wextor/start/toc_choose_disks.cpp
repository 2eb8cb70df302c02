// The TOC disks of a fresh start: found through every online node's
// hardware inventory (one record per WWN, the second sighting's node taken
// on every other duplicate so that reads spread over the nodes), then
// examined on "toc_pool", a disk per node in turn, into the descriptions
// of the TOCs they hold.
//
// The inventory reply is outside input: only the objects the buffer holds
// are walked, whatever hi_count says.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "em_components.h"
#include "em_evt.h"
#include "em_text.h"
#include "evt_types.h"
#include "qor_ioctl.h"
#include "qor_lock.h"
#include "qor_thdpool.h"
#include "qor_toc.h"
#include "qorsim/toc.h"
#include "toc_choose.h"
#include "toc_read.h"
#include "wextor_state.h"

namespace {

constexpr uint32_t obj_type_disk = QORSIM_OBJ_TYPE_DISK;
constexpr uint32_t obj_type_ha = QORSIM_OBJ_TYPE_HA;
constexpr uint32_t obj_op_report = QORSIM_OBJ_OP_REPORT;

// The walk finds the objects by TOC_HWINV_SENT and counts them by TOC_HWINV_OBJ but steps by the
// struct size, so these must agree.
static_assert(sizeof(qorsim_obj_t) == TOC_HWINV_OBJ, "inventory object");
static_assert(sizeof(qorsim_hwinv_t) == TOC_HWINV_SENT, "inventory header");

// Top 16 bits 0x0123 mean node 1, slot 2, port 3, giving 128 + 16 + 3 = 147. Masking the port to
// three bits keeps it within the eight positions of its slot.
uint16_t port_position(uint64_t port_word)
{
    unsigned node = (port_word >> 56) & 7u, slot = (port_word >> 52) & 15u, port = (port_word >> 48) & 15u;
    return TOC_PORT_POS(node, slot, port & 7u);
}

trdl_t *find_wwn(trdl_t *list, uint64_t wwn)
{
    for (; list != nullptr; list = list->trdl_next)
        if (list->trdl_wwn == wwn)
            return list;
    return nullptr;
}

// The walk's trace, printed while "verbose_build_list_of_pds" is set.
#define WALK_SAY(...)               \
    do {                            \
        if (verbose)                \
            qor_print(__VA_ARGS__); \
    } while (0)

// One walk over the objects the reply holds.
struct inventory_walk {
    trdl_t *list = nullptr;
    // One flag for the whole walk, not one per disk. If nodes 0 and 1 both report disks A and B in
    // that order, A's duplicate is rejected and B's is taken, so A is read through node 0 and B
    // through node 1.
    bool take_next_duplicate = false;
    bool verbose = false;

    // port carries over between calls: an adapter object sets it for the disks that follow, until
    // the next adapter. The objects must therefore be passed in reply order.
    void object(int node, const qorsim_obj_t &o, uint16_t &port)
    {
        void *h = reinterpret_cast<void *>(static_cast<uintptr_t>(o.obj_handle));
        unsigned long long wwn = o.obj_node_wwn;
        if (o.obj_type == obj_type_ha) {
            port = port_position(o.obj_port_wwn);
            return;
        }
        if (o.obj_type != obj_type_disk || o.obj_op != obj_op_report) {
            WALK_SAY("build_list_of_pds: node %d wwn %16llx handle 0x%p: Not disk (%d)\n", node, wwn, h,
                     static_cast<int>(o.obj_type));
            return;
        }
        // Skipped before the lookup, so a vanishing disk neither makes a record nor flips the
        // duplicate flag.
        if (o.obj_flag & QORSIM_OBJ_FLAG_VANISHING) {
            WALK_SAY("build_list_of_pds: node %d wwn %16llx handle 0x%p: Vanishing\n", node, wwn, h);
            return;
        }
        trdl_t *d = find_wwn(list, o.obj_node_wwn);
        if (d == nullptr) {
            d = static_cast<trdl_t *>(calloc(1, sizeof(trdl_t)));
            QOR_ASSERT(d != nullptr);
            d->trdl_node = static_cast<node_t>(node);
            d->trdl_wwn = o.obj_node_wwn;
            d->trdl_handle = o.obj_handle;
            d->trdl_ports[0] = port;
            d->trdl_next = list;
            list = d;
            WALK_SAY("build_list_of_pds: node %d wwn %16llx handle 0x%p:Chosen as first instance of wwn\n",
                     node, wwn, h);
            return;
        }
        // Stored even when the duplicate is rejected, and overwritten by a third sighting.
        // ports[0] stays that of the first sighting, whichever node is kept.
        d->trdl_ports[1] = port;
        if (take_next_duplicate) {
            WALK_SAY(
                "build_list_of_pds: node %d wwn %16llx handle 0x%p: Chosen,replacing node %d handle %d\n",
                node, wwn, h, d->trdl_node, static_cast<int>(d->trdl_handle));
            // Node and handle have to change together, as the handle is the one this node
            // reported.
            d->trdl_node = static_cast<node_t>(node);
            d->trdl_handle = o.obj_handle;
        } else {
            WALK_SAY(
                "build_list_of_pds: node %d wwn %16llx handle 0x%p: Rejected,keeping node %d handle %d\n",
                node, wwn, h, d->trdl_node, static_cast<int>(d->trdl_handle));
        }
        take_next_duplicate = !take_next_duplicate;
    }
};

// ---- examination ----

struct examine_job {
    toc_info_t *ti;
    trdl_t *disk;
    // Points at a local of examine_toc_disks_into, which stays valid because that function waits
    // for all its jobs.
    toc_desc_elem_t **list;
};

#define POST_DISK_EVENT(text, wwn)                                                                           \
    evt_comp_printf(EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_NOTIFY_COMP, COMP_HW_DISK, (wwn), COMP_UNDEFINED, 0, \
                    text, static_cast<unsigned long long>(wwn))

// Disks of the same system and name but with generations 41 and 42 land in two descriptions. UUID
// and checksum are not compared.
bool same_toc(const toc_desc_t &d, const label_header_t &l, uint32_t gen)
{
    return d.sysid == l.lh_sysid && strncmp(d.sysname, l.lh_sysname, sizeof(l.lh_sysname)) == 0 &&
           d.gen == gen;
}

// Adds a good disk to its description; the caller holds ti_pool_mtx.
void add_to_description(toc_desc_elem_t **list, trdl_t *disk, const toc_header_t &h, uint32_t version)
{
    toc_desc_elem_t *e = *list;
    while (e != nullptr && !same_toc(e->tde_desc, disk->trdl_label, h.th_generation))
        e = e->tde_next;
    if (e == nullptr) {
        e = static_cast<toc_desc_elem_t *>(calloc(1, sizeof(toc_desc_elem_t)));
        QOR_ASSERT(e != nullptr);
        // These values come from whichever matching disk is added first; later disks only extend
        // the disk list and the count.
        toc_desc_t &d = e->tde_desc;
        d.sysid = disk->trdl_label.lh_sysid;
        memcpy(d.sysname, disk->trdl_label.lh_sysname, sizeof(d.sysname)); // all 32 bytes, as compared
        d.gen = h.th_generation;
        d.version = version;
        d.total_pdcount = h.th_total_tocs;
        d.header_checksum = h.th_crc32;
        d.modified_time = h.th_modified_time;
        memcpy(d.uuid, h.th_uuid, sizeof(d.uuid));
        e->tde_next = *list;
        *list = e;
    }
    auto *dl = static_cast<desc_dsklst_t *>(calloc(1, sizeof(desc_dsklst_t)));
    QOR_ASSERT(dl != nullptr);
    dl->dl_disk = disk;
    // Disks are appended at the tail, while new descriptions go to the head. Both orders follow
    // the order in which the jobs finish.
    desc_dsklst_t **tail = &e->tde_disks;
    while (*tail != nullptr)
        tail = &(*tail)->dl_next;
    *tail = dl;
    e->tde_desc.count++;
}

// Reads the disk without the pool mutex, so that jobs can run in parallel, and keeps its findings
// in locals until the lock is taken. The job is freed here.
void toc_lookup_proc_freshstart(void *arg)
{
    auto *job = static_cast<examine_job *>(arg);
    toc_info_t *ti = job->ti;
    trdl_t *disk = job->disk;
    int invalid_label = 0, invalid_header = 0;
    toc_header_t h{};
    uint32_t version = 0;
    bool good = false;
    // A failed read counts as an invalid label but posts no event; only a label that was read and
    // failed its check does.
    if (read_label(disk->trdl_node, disk->trdl_handle, &disk->trdl_label) != 0) {
        invalid_label = 1;
    } else if (check_label_sanity(disk->trdl_wwn, &disk->trdl_label) != 0) {
        invalid_label = 1;
        toc_post_invalid_label(disk->trdl_wwn);
    } else {
        status_t st = pick_newest_toc_header(disk->trdl_node, disk->trdl_handle, nullptr, &h, &version);
        // Status 150 is accepted like 0, so such a disk still joins a description.
        good = st == 0 || st == 150;
        if (!good) {
            invalid_header = 1;
            toc_post_invalid_header(disk->trdl_wwn);
        }
    }
    qor::mutex_guard g(&ti->ti_pool_mtx);
    ti->ti_disks_examined++;
    ti->ti_invalid_labels += invalid_label;
    ti->ti_invalid_toc_headers += invalid_header;
    // A good disk's record passes to its description; any other has no further owner and is freed.
    if (good)
        add_to_description(job->list, disk, h, version);
    else
        free(disk);
    free(job);
    // The waiting caller may return once this reaches 0, so the description list must be updated
    // before the decrement.
    if (--toc_ctl.toc_actives == 0)
        qor_cv_broadcast(&ti->ti_pool_cv);
}

} // namespace

extern "C" {

void toc_post_invalid_label(uint64_t wwn)
{
    POST_DISK_EVENT("pd WWN %016LX invalid label\n", wwn);
}

void toc_post_invalid_header(uint64_t wwn)
{
    POST_DISK_EVENT("pd WWN %016LX invalid toc header\n", wwn);
}

trdl_t *build_list_of_pds(void)
{
    uint32_t online = wextor_online_nodes();
    inventory_walk walk;
    walk.verbose = verbose_build_list_of_pds != 0;
    if (walk.verbose)
        qor_print("build_list_of_pds START: nodemask %d\n", static_cast<int>(online));
    // Held for the whole walk, because one buffer is refilled for each node and objs points into
    // it.
    qor::mutex_guard g(&sys_tocinfo.ti_disks_mtx);
    auto *inv = static_cast<qorsim_hwinv_t *>(toc_hwinv_buffer());
    for (int n = 0; n < WEXTOR_NODES; n++) {
        if (!(online & (1u << n)))
            continue;
        ioctl_reinitn(inv, SCCMD_HWINV, TOC_HWINV_BYTES);
        inv->hi_hdr.io_node = static_cast<node_t>(n);
        inv->hi_hdr.io_len = TOC_HWINV_SENT;
        // A reply that leaves the count untouched is then walked as empty.
        inv->hi_count = 0;
        // A node that fails is passed over; its disks can still be found through other nodes.
        if (ioctl_check(inv) < 0)
            continue;
        // Rounds down, so a partial object at the buffer's end is never read.
        uint32_t held = (TOC_HWINV_BYTES - TOC_HWINV_SENT) / TOC_HWINV_OBJ;
        uint32_t count = inv->hi_count < held ? inv->hi_count : held;
        const auto *objs =
            reinterpret_cast<const qorsim_obj_t *>(reinterpret_cast<const uint8_t *>(inv) + TOC_HWINV_SENT);
        // Position for disks listed before any adapter: slot 0, port 0, which is 384 for node 3.
        uint16_t port = TOC_PORT_POS(n, 0, 0);
        for (uint32_t i = 0; i < count; i++)
            walk.object(n, objs[i], port);
    }
    // The trace covers one walk and has to be requested again for the next.
    verbose_build_list_of_pds = 0;
    return walk.list;
}

void free_list_of_pds(trdl_t *list)
{
    while (list != nullptr) {
        trdl_t *next = list->trdl_next;
        free(list);
        list = next;
    }
}

// On failure *label is left as it was.
status_t read_label(node_t node, uint64_t handle, label_header_t *label)
{
    uint8_t block[DBLK_UNTAGGED_SZ];
    int rc = read_from_disk_handle(node, handle, block, 1, TOC_LABEL_BLOCK);
    if (rc == 0)
        memcpy(label, block, sizeof(*label));
    return rc;
}

toc_desc_elem_t *examine_toc_disks_into(toc_info_t *ti, trdl_t *list)
{
    std::vector<std::vector<trdl_t *>> per_node(WEXTOR_NODES);
    for (trdl_t *d = list, *next; d != nullptr; d = next) {
        next = d->trdl_next;
        d->trdl_next = nullptr;
        // A node number out of range only shares node 0's queue; the record keeps its own number
        // for the read.
        per_node[d->trdl_node < WEXTOR_NODES ? d->trdl_node : 0].push_back(d);
    }
    toc_desc_elem_t *found = nullptr;
    // Workers need this mutex to report, so none can lower toc_actives until the wait below
    // releases it, and the count cannot reach 0 while jobs are still being handed out.
    qor::mutex_guard g(&ti->ti_pool_mtx);
    // One disk per node and round: queues of 3, 1 and 2 disks hand out 3, 2 and 1 jobs, and a
    // fourth round that hands out none ends the loop.
    for (size_t round = 0, handed = 1; handed != 0; round++) {
        handed = 0;
        for (auto &disks : per_node) {
            if (round >= disks.size())
                continue;
            auto *job = static_cast<examine_job *>(calloc(1, sizeof(examine_job)));
            QOR_ASSERT(job != nullptr);
            *job = {ti, disks[round], &found};
            toc_ctl.toc_actives++;
            QOR_ASSERT(qor_thdpool_dispatch(ti->ti_pool, toc_lookup_proc_freshstart, job) == 0);
            handed++;
        }
    }
    // With an empty list nothing was dispatched, so this falls through and NULL is returned.
    while (toc_ctl.toc_actives != 0)
        qor_cv_wait(&ti->ti_pool_cv, &ti->ti_pool_mtx);
    return found;
}

void examine_all_toc_disks(toc_info_t *ti)
{
    // Overwrites the head without freeing, so the list must have been taken over before, as
    // get_toc_freshstart does.
    toc_ctl.toc_tocs = examine_toc_disks_into(ti, build_list_of_pds());
}

// Frees the disk records too. Each was added to a single description, so none is freed twice.
void free_toc_desc_list(toc_desc_elem_t *list)
{
    while (list != nullptr) {
        toc_desc_elem_t *next = list->tde_next;
        for (desc_dsklst_t *dl = list->tde_disks, *dn; dl != nullptr; dl = dn) {
            dn = dl->dl_next;
            free(dl->dl_disk);
            free(dl);
        }
        free(list);
        list = next;
    }
}

} // extern "C"
