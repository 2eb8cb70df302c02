/*
 * Spare-part numbers of drive enclosures and their parts: the enclosure
 * by its form factor, its power supplies from the manufacturing data
 * (side A, else side B), its interface cards, and the SFPs of those
 * cards.  The enclosure record is the system manager's own when it runs
 * in this process, else the first record of a show call.
 */
#include <stdio.h>

#include <cstring>
#include <memory>

#include "em_render.h"
#include "em_spn_impl.h"
#include "evt_types.h"
#include "qor_jbod.h"
#include "qor_platform.h"
#include "qor_textxlat.h"

namespace {

// Finds spare-part numbers for enclosures, their power supplies, interface cards and SFPs.
// Enclosure data comes from the in-process lookup if there is one, else from a management call,
// and spn_jbod hides that choice from get_cage_info and get_cage_sfp_pn. Those two feed the
// get_*_spn functions, which build a key and search a spare-part file, except that power supplies
// can take their number straight from manufacturing data. When data is missing, the output buffer
// is left as it was.
constexpr int mfg_ps_count = 4;

bool kx2_kind(qor_u32 t)
{
    return t == JB_LBOD || t == JB_MBOD;
}

// The range test relies on the numeric order of the type constants: a new type placed between the
// two ends would count as SAS. JB_SKELLIN is named separately.
bool sas_kind(qor_u32 t)
{
    return (t >= JB_QUINDLE_LFF && t <= JB_TOVASH_VELD_SFF) || t == JB_SKELLIN;
}

/* One MCJBT_MFG call for a side; the data into mfg_data. */
bool jmfg_side(const char *name, int aside, jbod_mfg_halvex_infos_t *mfg_data)
{
    spn_call call(MCJBT_MFG, sizeof(jbod_mfg_scmd_t));
    jbod_mfg_scmd_t *m = call.as<jbod_mfg_scmd_t>();
    spn_copy_field(m->jbmf_name, sizeof m->jbmf_name, name, JB_NAME_LEN);
    m->jbmf_aside = static_cast<qor_u32>(aside);
    // The reply must hold the whole structure before mfg_data is copied out; a short one counts as
    // a failure, so the caller can try the other side.
    if (call.send() != 0 || !call.whole(sizeof(jbod_mfg_scmd_t)))
        return false;
    memcpy(mfg_data, &call.as<jbod_mfg_scmd_t>()->mfg_data, sizeof *mfg_data);
    return true;
}

const char *form_factor(int ff_type)
{
    return findtext(jbod_formfactor_xlat, ff_type);
}

} // namespace

spn_jbod::spn_jbod(qor_u32 id)
{
    jbod_t *own = nullptr;
    // Once the in-process lookup exists its answer is final. If it does not know the ID, jb_ gets
    // a null pointer and no management call follows, so callers must test get().
    if (find_jbod_in_halvex(id, &own)) {
        jb_ = own;
        return;
    }
    reply_ = cage_mcall_show(id);
    if (reply_ != nullptr)
        jb_ = reinterpret_cast<const jbod_t *>(reinterpret_cast<const char *>(reply_) + sizeof(showjbod_t));
}

extern "C" {

// The return value says whether the lookup exists, not whether the enclosure was found: 1 can come
// with a null *jbod. On 0, *jbod is not written.
int find_jbod_in_halvex(qor_u32 id, jbod_t **jbod)
{
    auto hook = spn_hook_as<em_find_jbod_fn>(SPN_FIND_JBOD);
    if (hook == nullptr)
        return 0;
    *jbod = hook(id);
    return 1;
}

// Returns the reply header with the jbod_t records right behind it, or null if the call fails or
// brings no record. The caller owns the block and frees it with mcall_free, as cage_mcall_jmfg
// does.
showjbod_t *cage_mcall_show(qor_u32 cage_id)
{
    spn_call call(MCJB_SHOW, sizeof(showjbod_t));
    showjbod_t *s = call.as<showjbod_t>();
    // The request selects the enclosure by name, so ID 7 is asked for as "cage7".
    snprintf(s->showjbod_name, sizeof s->showjbod_name, "cage%d", static_cast<int>(cage_id));
    s->showjbod_cache = 0;
    s->showjbod_count = 0;
    s->showjbod_getsfp = 1;
    if (call.send() != 0)
        return nullptr;
    s = call.as<showjbod_t>();
    if (call.records(sizeof(showjbod_t), sizeof(jbod_t), s->showjbod_count) < 1)
        return nullptr;
    return reinterpret_cast<showjbod_t *>(call.release());
}

int cage_mcall_jmfg(qor_u32 cage_id, jbod_mfg_halvex_infos_t *mfg_data)
{
    showjbod_t *reply = cage_mcall_show(cage_id);
    if (reply == nullptr)
        return 0;
    jbod_t *jb = reinterpret_cast<jbod_t *>(reinterpret_cast<char *>(reply) + sizeof(showjbod_t));
    int ok = 0;
    // Side A is tried first. Side B is asked when A is invalid and also when A is valid but its
    // call fails.
    if (!jb->jb_avalid && !jb->jb_bvalid) {
        qor_print("%s: Both A and B states are invalid for cage ID %d.\n", __func__,
                  static_cast<int>(cage_id));
    } else if (jb->jb_avalid && jmfg_side(jb->jb_name, 1, mfg_data)) {
        ok = 1;
    } else if (jb->jb_bvalid) {
        ok = jmfg_side(jb->jb_name, 0, mfg_data) ? 1 : 0;
        if (!ok)
            qor_print("%s: Failed to retrieve mfg data for cage ID %d.\n", __func__,
                      static_cast<int>(cage_id));
    }
    // jb points into the reply, so the block is freed only after the last use of jb_name.
    mcall_free(reply);
    return ok;
}

// *ff_type receives the raw enclosure type. The same number is looked up in one table for the
// model text here and in another for the form factor by the callers. cage_model must have room for
// SPN_SYS_MN_LEN bytes.
int get_cage_info(qor_u32 id, int *ff_type, char *cage_model)
{
    spn_jbod jb(id);
    if (jb.get() == nullptr)
        return 0;
    *ff_type = static_cast<int>(jb.get()->jb_type);
    spn_set(cage_model, SPN_SYS_MN_LEN, findtext(jbod_type_xlat, jb.get()->jb_type));
    return 1;
}

int get_cage_sfp_pn(qor_u32 id, qor_u32 cage_ifc, qor_u32 sfp_id, char *sfp_pn)
{
    spn_jbod jb(id);
    if (jb.get() == nullptr)
        return 0;
    const jbod_t *j = jb.get();
    // Two SFPs per interface card lie side by side, so card 1, SFP 1 is entry 3. The 64-bit
    // product keeps a huge card number from wrapping: 0x80000000 gives 0x100000000, which the
    // range check refuses, where 32 bits would give 0.
    qor_u64 entry = static_cast<qor_u64>(cage_ifc) * 2 + sfp_id;
    const jext_sfp_table_t *table = nullptr;
    if (kx2_kind(j->jb_type) && j->jb_kx2_state.jext_sfp_valid)
        table = &j->jb_kx2_state.jext_sfp_info;
    else if (sas_kind(j->jb_type) && j->jb_sas_state.jext_sas_sfp_valid)
        table = &j->jb_sas_state.jext_sas_sfp_info;
    // Without the sfp_id limit, card 0 with SFP 2 would yield entry 2, which belongs to card 1,
    // SFP 0.
    if (table == nullptr || sfp_id > 1 || entry >= JB_SFP_ENTRIES) {
        qor_print("%s: No SFP info available for cage:%d, ifc:%d, sfp:%d\n", __func__, static_cast<int>(id),
                  static_cast<int>(cage_ifc), static_cast<int>(sfp_id));
        return 0;
    }
    spn_copy_field(sfp_pn, SFP_PART_NUM_LEN + 1, table->sfpinfo[entry].part_num, SFP_PART_NUM_LEN);
    trim_trailing_spaces(sfp_pn);
    return 1;
}

} // extern "C"

void get_cage_spn(evt_t *e, evt_component_info_t *c, const char *sys_mn, char *comp_spn, int len)
{
    // For this event type the SFP is looked up, not the enclosure. Arguments 0, 2 and 3 give the
    // cage, card and SFP, hence the need for at least four.
    if (e->type == EVT_SFP_UNQUALIFIED_NOTIFY) {
        event_argv_t argv;
        memset(&argv, 0, sizeof argv);
        unmarshall_event(e, &argv);
        if (argv.eav_ct < 4)
            return;
        char sfp_pn[SFP_PART_NUM_LEN + 1] = "";
        if (get_cage_sfp_pn(static_cast<qor_u32>(argv.eav_dta[0].val),
                            static_cast<qor_u32>(argv.eav_dta[2].val),
                            static_cast<qor_u32>(argv.eav_dta[3].val), sfp_pn))
            spn_lookup(SPN_SFP_FILE, "<SFP>", sfp_pn, sys_mn, comp_spn, len);
        return;
    }
    qor_u64 id = spn_comp(c).id;
    int ff = 0;
    char model[SPN_SYS_MN_LEN];
    if (!get_cage_info(static_cast<qor_u32>(id), &ff, model)) {
        qor_print("%s: Failed to get info for cage ID %llu.\n", __func__,
                  static_cast<unsigned long long>(id));
        return;
    }
    spn_lookup(SPN_CAGE_FILE, "<Drive Enclosure>", form_factor(ff), sys_mn, comp_spn, len);
}

void get_cage_ps_spn(evt_component_info_t *c, const char *sys_mn, char *comp_spn, int len)
{
    if (is_solen()) {
        spn_lookup(SPN_CAGE_FILE, "<Power Supply>", "ALL", sys_mn, comp_spn, len);
        return;
    }
    const component_t *cage = spn_cont(c, 0);
    if (cage == nullptr || !cage->id_specified) {
        qor_print("%s: Cage ID is not specified, cannot find its power supply SPN.\n", __func__);
        return;
    }
    // Holds the fetched data until the function returns, because mfg points into it on the
    // management-call path.
    std::unique_ptr<jbod_mfg_halvex_infos_t> fetched;
    const jbod_mfg_halvex_infos_t *mfg = nullptr;
    jbod_t *own = nullptr;
    if (find_jbod_in_halvex(static_cast<qor_u32>(cage->id), &own)) {
        if (own == nullptr)
            return;
        if (!own->jb_mfg_data_available) {
            qor_print("%s: No mfg data available for cage %llu.\n", __func__,
                      static_cast<unsigned long long>(cage->id));
            return;
        }
        mfg = &own->jb_mfg_data;
    } else {
        fetched = std::make_unique<jbod_mfg_halvex_infos_t>();
        if (!cage_mcall_jmfg(static_cast<qor_u32>(cage->id), fetched.get()))
            return;
        mfg = fetched.get();
    }
    // The first non-empty number among the four supplies is used, whichever supply the event
    // names. It is already a spare-part number, so no file is searched.
    for (int i = 0; i < mfg_ps_count; i++) {
        const char *pn = mfg->jbmf_ps[i].mfgsys_spares_pn;
        if (pn[0] != '\0') {
            spn_copy_field(comp_spn, static_cast<size_t>(len), pn, MFG_SPARES_PN_LEN);
            return;
        }
    }
}

void get_cage_ifc_spn(evt_component_info_t *c, const char *sys_mn, char *comp_spn, int len)
{
    const component_t *cage = spn_cont(c, 0);
    if (cage == nullptr || !cage->id_specified) {
        qor_print("%s: Cage ID is not specified, cannot find its IFC SPN.\n", __func__);
        return;
    }
    int ff = 0;
    char model[SPN_SYS_MN_LEN];
    if (!get_cage_info(static_cast<qor_u32>(cage->id), &ff, model)) {
        qor_print("%s: Failed to get info for cage ID %llu.\n", __func__,
                  static_cast<unsigned long long>(cage->id));
        return;
    }
    // This model has no interface cards, so it is turned away before the file search.
    if (strcmp(model, "KXM2") == 0) {
        qor_print("%s: cage (ID %llu) does not have interface card.\n", __func__,
                  static_cast<unsigned long long>(cage->id));
        return;
    }
    spn_lookup(SPN_CAGE_FILE, "<I/O Module>", is_jorvik() ? "ALL" : form_factor(ff), sys_mn, comp_spn, len);
}
