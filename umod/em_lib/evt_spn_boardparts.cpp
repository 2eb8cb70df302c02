/*
 * Spare-part numbers of a node's DIMMs and boot drives, from the system
 * manager's inventory of them (its own call when it runs in this
 * process).
 */
#include <cstring>

#include "em_render.h"
#include "em_spn_impl.h"
#include "qor_platform.h"

// Turns a DIMM slot or a boot drive into the part text that keys the node spare-part file. Both
// functions take the component from the event and its node from container 0, fetch an inventory
// through a management call, and scan the entries for the one that matches. The text found goes to
// spn_lookup under its own heading. On a failure the function prints a message and leaves comp_spn
// as the caller set it.
void get_dimm_spn(evt_component_info_t *c, const char *sys_mn, char *comp_spn, int len)
{
    const component_t &slot = spn_comp(c);
    const component_t *node = spn_cont(c, 0);
    qor_u64 node_id = node != nullptr ? node->id : 0;
    // The inventory lists both classes of DIMM together, so slot 3 can occur twice on a node; this
    // value, 1 for COMP_HW_CM_DIMM and 0 otherwise, tells them apart.
    qor_u32 cache = em_comp_kind(&slot) == COMP_HW_CM_DIMM ? 1 : 0;
    char part[DIMM_PART_NUM_LEN + 1] = "";
    if (slot.id_specified && node != nullptr && node->id_specified) {
        spn_call call(MC_DIMMINFO, sizeof(dimminfo_t));
        if (call.send(spn_hook_as<mcall_hook_fn>(SPN_MCALL_DIMMINFO)) == 0) {
            int n =
                call.records(sizeof(dimminfo_t), sizeof(dimm_entry_t), call.as<dimminfo_t>()->di_dimm_count);
            const dimm_entry_t *d = reinterpret_cast<const dimm_entry_t *>(call.bytes() + sizeof(dimminfo_t));
            for (int i = 0; i < n; i++) {
                if (d[i].di_node == node_id && d[i].di_info.mem_class == cache &&
                    d[i].di_info.slot_number == slot.id) {
                    spn_copy_field(part, sizeof part, d[i].di_info.part_num, DIMM_PART_NUM_LEN);
                    trim_trailing_spaces(part);
                    break;
                }
            }
        }
    }
    // An empty part stands for every failure above: missing IDs, a failed call, no matching entry
    // or a blank part number.
    if (part[0] == '\0') {
        qor_print("%s: Failed to find DIMM info for node %d DIMM ID %d.\n", __func__,
                  static_cast<int>(node_id), static_cast<int>(slot.id));
        return;
    }
    spn_lookup(SPN_NODE_FILE, "<DIMM>", part, sys_mn, comp_spn, len);
}

void get_ide_spn(evt_component_info_t *c, const char *sys_mn, char *comp_spn, int len)
{
    const component_t &comp = spn_comp(c);
    const component_t *node = spn_cont(c, 0);
    // Only is_solen() platforms insist on a drive ID here; the node ID is required everywhere.
    if (node == nullptr || !node->id_specified || (is_solen() && !comp.id_specified)) {
        qor_print("%s: Missing node or drive ID to get IDE SPN.\n", __func__);
        return;
    }
    // On is_jorvik() platforms the drive index is fixed at 0, whatever ID the component carries.
    qor_u64 drive = is_jorvik() ? 0 : comp.id;
    char model[IDE_MODEL_LEN + 1] = "";
    spn_call call(MC_IDEINFO, sizeof(ideinfo_t));
    if (call.send(spn_hook_as<mcall_hook_fn>(SPN_MCALL_IDEINFO)) == 0) {
        int n = call.records(sizeof(ideinfo_t), sizeof(ide_entry_t), call.as<ideinfo_t>()->ii_count);
        const ide_entry_t *d = reinterpret_cast<const ide_entry_t *>(call.bytes() + sizeof(ideinfo_t));
        for (int i = 0; i < n; i++) {
            // Both limits guard the index into model[]: with disks_found at 1, drive 0 passes and
            // drive 1 is refused before the array is read.
            if (d[i].ii_node == node->id && drive < d[i].ii_info.disks_found && drive < IDE_MAX_DRIVES) {
                spn_copy_field(model, sizeof model, d[i].ii_info.model[drive], IDE_MODEL_LEN);
                break;
            }
        }
    }
    if (model[0] == '\0') {
        qor_print("%s: Failed to find IDE info for node %llu drive %llu.\n", __func__,
                  static_cast<unsigned long long>(node->id), static_cast<unsigned long long>(drive));
        return;
    }
    spn_lookup(SPN_NODE_FILE, "<Boot Drive>", model, sys_mn, comp_spn, len);
}
