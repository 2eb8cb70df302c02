/*
 * Spare-part numbers of disks: the disk found by PD id (of a PD, of a
 * chunklet's container, of a client event's first argument) or by WWN,
 * keyed by its model and the form factor of its enclosure (the last known
 * one while the disk is in none).
 */
#include <stdio.h>

#include <cstring>
#include <memory>

#include "em_spn_impl.h"
#include "evt_types.h"
#include "qor_jbod.h"
#include "qor_textxlat.h"

namespace {

// Finds a disk's record and turns its model and enclosure form factor into a key for the drive
// file. get_disk_spn reduces the component kinds to either a PD ID or a WWN, and get_disk_info
// fetches the record from the in-process lookups or, where none exists, through disk_by_call. A PD
// ID equal to the constant below means "search by WWN", and all three functions must agree on it.
// get_cage_info then supplies the form factor.
constexpr qor_u32 pd_by_wwn = 0xFFFFFFFEu;
// Room for 16 model characters, a dash, 4 more characters and the terminator. A longer form factor
// text is cut by snprintf.
constexpr int drive_key_len = 22; /* 21 characters */

/* MCPD_SHOW_DIRECT selecting every disk, then a linear search. */
int disk_by_call(qor_u64 wwn, qor_u32 pd_id, disk_t *disk_data)
{
    bool by_wwn = pd_id == pd_by_wwn;
    spn_call call(MCPD_SHOW_DIRECT, sizeof(pdscmd_t));
    pdscmd_t *p = call.as<pdscmd_t>();
    p->pscmd_spec.ps_id = 0xFFFFFFFEu;
    p->pscmd_spec.ps_nodemap = 0xFF;
    p->pscmd_spec.ps_slotmap = 0xFFFF;
    p->pscmd_spec.ps_portmap = 0xFF;
    p->pscmd_spec.ps_jbod = 0xFFFFFFFAu;
    p->pscmd_spec.ps_sled = 0xFFFFFFF7u;
    p->pscmd_spec.ps_diskpos = 0xFFFFFFF2u;
    // The cast widens -10 to all 64 bits, 0xFFFFFFFFFFFFFFF6; a 32-bit constant would leave the
    // upper half zero.
    p->pscmd_spec.ps_wwn = static_cast<qor_u64>(-10);
    p->pscmd_spec.ps_wwn_re = 0;
    p->pscmd_spec.ps_state = 0xFFFFFFFFu;
    p->pscmd_spec.ps_pool = 0xFFFFFFFFu;
    p->pscmd_fdmap = 0;
    p->pscmd_count = 0;
    if (call.send() == 0) {
        int n = call.records(sizeof(pdscmd_t), sizeof(disk_t), call.as<pdscmd_t>()->pscmd_count);
        const disk_t *d = reinterpret_cast<const disk_t *>(call.bytes() + sizeof(pdscmd_t));
        for (int i = 0; i < n; i++) {
            if (by_wwn ? d[i].d_wwn == wwn : d[i].d_id == pd_id) {
                // The record is copied because d points into the reply held by the local call
                // object.
                memcpy(disk_data, &d[i], sizeof *disk_data);
                return 1;
            }
        }
    }
    if (by_wwn)
        qor_print("%s: Failed to find matched WWN (0x%llx).\n", "get_disk_info",
                  static_cast<unsigned long long>(wwn));
    else
        qor_print("%s: Failed to find matched PD (id=%d).\n", "get_disk_info", static_cast<int>(pd_id));
    return 0;
}

} // namespace

// Returns 1 with a full copy in disk_data, or 0 with disk_data untouched. The management call is
// used only when the in-process lookup is absent; a lookup that exists but does not find the disk
// ends the search.
extern "C" int get_disk_info(qor_u64 wwn, qor_u32 pd_id, disk_t *disk_data)
{
    bool by_wwn = pd_id == pd_by_wwn;
    const disk_t *d = nullptr;
    if (by_wwn) {
        auto hook = spn_hook_as<em_find_disk_by_wwn_fn>(SPN_FIND_DISK_BY_WWN);
        if (hook == nullptr)
            return disk_by_call(wwn, pd_id, disk_data);
        if ((d = hook(wwn)) == nullptr)
            qor_print("%s: No info available for disk with WWN %16llX\n", __func__,
                      static_cast<unsigned long long>(wwn));
    } else {
        auto hook = spn_hook_as<em_find_disk_fn>(SPN_FIND_DISK);
        if (hook == nullptr)
            return disk_by_call(wwn, pd_id, disk_data);
        if ((d = hook(pd_id)) == nullptr)
            qor_print("%s: No info available for PD ID %d\n", __func__, static_cast<int>(pd_id));
    }
    if (d == nullptr)
        return 0;
    memcpy(disk_data, d, sizeof *disk_data);
    return 1;
}

void get_disk_spn(evt_t *e, evt_component_info_t *c, const char *sys_mn, char *comp_spn, int len)
{
    const component_t &comp = spn_comp(c);
    qor_u64 wwn = 0;
    // Starting from the marker means a case that sets no PD ID ends up searching by WWN, as the
    // default case does.
    qor_u32 pd = pd_by_wwn;
    switch (em_comp_kind(&comp)) {
    // A chunklet has no disk identity of its own here, so its first container must carry the PD
    // ID.
    case COMP_SW_CH: {
        const component_t *pd_cont = spn_cont(c, 0);
        if (pd_cont == nullptr || !pd_cont->id_specified) {
            qor_print("%s: PD ID is not specified, cannot find its SPN.\n", __func__);
            return;
        }
        pd = static_cast<qor_u32>(pd_cont->id);
        break;
    }
    case COMP_SW_PD: pd = static_cast<qor_u32>(comp.id); break;
    case COMP_SW_CLI: {
        // A client component says nothing about a disk except in this one event type, whose first
        // argument is read as the PD ID.
        if (e->type != EVT_CLI_CLIENT_PROC) {
            qor_print("%s: Invalid event type %d to get SPN.\n", __func__, e->type);
            return;
        }
        event_argv_t argv;
        memset(&argv, 0, sizeof argv);
        evt_unmarshall(e, &argv, false);
        if (argv.eav_ct < 1)
            return;
        pd = static_cast<qor_u32>(argv.eav_dta[0].val);
        break;
    }
    default: /* COMP_HW_DISK */ wwn = comp.id; break;
    }
    auto disk = std::make_unique<disk_t>();
    if (!get_disk_info(wwn, pd, disk.get()))
        return;
    // JP_JBID_NONE in the current position means the disk is in no enclosure, and the last known
    // position is taken instead.
    qor_u32 cage = disk->d_jpos.jp_jbid == JP_JBID_NONE ? disk->d_jlst.jp_jbid : disk->d_jpos.jp_jbid;
    int ff = 0;
    char model[SPN_SYS_MN_LEN];
    if (!get_cage_info(cage, &ff, model)) {
        qor_print("%s: Failed to get info for cage ID %u.\n", __func__, cage);
        return;
    }
    char key[drive_key_len];
    // The precision limits the read of d_devid to 16 bytes, so that field needs no terminator
    // within them.
    snprintf(key, sizeof key, "%.16s-%s", disk->d_devid, findtext(jbod_formfactor_xlat, ff));
    spn_lookup(SPN_DRIVE_FILE, "<Drive>", key, sys_mn, comp_spn, len);
}
