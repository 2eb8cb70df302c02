/*
 * Spare-part numbers of ports and SFPs.  A port is either the
 * controller's own (slot rules of each platform) or an adapter's, whose
 * model and SFP come from, in turn, its FC loop, its Ethernet interface
 * or its iSCSI port; the first kind that answers wins.
 */
#include <cstring>

#include "em_render.h"
#include "em_spn_impl.h"
#include "qor_platform.h"

namespace {

// Resolves a port to either the controller or an adapter model, and an SFP to its part number.
// get_hba_model tries FC, then Ethernet, then iSCSI, each filling the caller's model and sfp_pn
// buffers. get_port_spn uses the model as its key, while get_sfp_spn uses the SFP part number,
// which for enclosure cards comes from get_cage_sfp_pn. The helpers share the port encoding that
// decode takes apart.
constexpr qor_u32 no_port = 0xFFFC;
// This length excludes the terminator while sfp_len includes it, so model buffers are declared
// with model_len + 1 and SFP buffers with plain sfp_len.
constexpr int model_len = PORT_CARDTYPE_LEN;
constexpr int sfp_len = SFP_PART_NUM_LEN + 1;

struct nsp_t {
    int node, slot, port;
};

// The low three bits are the port, the next four the slot and the next three the node. For example
// 0x113 gives node 2, slot 2, port 3. Higher bits are ignored.
nsp_t decode(qor_u64 nsp)
{
    qor_u32 l = static_cast<qor_u32>(nsp);
    return {static_cast<int>((l >> 7) & 7), static_cast<int>((l >> 3) & 15), static_cast<int>(l & 7)};
}

void no_sfp(const nsp_t &p)
{
    qor_print("%s: No SFP info available for port %d:%d:%d\n", "get_hba_model", p.node, p.slot, p.port);
}

void copy_sfp(char *sfp_pn, const sfp_info_t &sfp)
{
    spn_copy_field(sfp_pn, sfp_len, sfp.part_num, SFP_PART_NUM_LEN);
    trim_trailing_spaces(sfp_pn);
}

/* 1 found, 0 not this kind (try the next), by the loop's record or call. */
int hba_fc(qor_u64 nsp, char *model, char *sfp_pn)
{
    nsp_t p = decode(nsp);
    auto hook = spn_hook_as<em_find_loop_fn>(SPN_FIND_LOOP);
    if (hook != nullptr) {
        const fcloop_t *loop = hook(static_cast<qor_u32>(nsp));
        // A card type of 0 is treated like a missing loop, so the search moves on to Ethernet.
        if (loop == nullptr || loop->fl_portinfo.portinfo_pcicard_type == 0)
            return 0;
        spn_copy_field(model, model_len + 1, loop->fl_portinfo.portinfo_cardtype, PORT_CARDTYPE_LEN);
        // A port without SFP data still counts as found: the model is valid and sfp_pn keeps what
        // the caller put there. Callers therefore start with an empty string.
        if (loop->fl_sfp_info == nullptr)
            no_sfp(p);
        else
            copy_sfp(sfp_pn, *loop->fl_sfp_info);
        return 1;
    }
    spn_call call(MCLP_SHOW, sizeof(showport_t));
    showport_t *s = call.as<showport_t>();
    s->showport_lpid = static_cast<qor_u32>(nsp);
    s->showport_fdmap = 0;
    s->showport_count = 0;
    s->showport_flags = 1;
    if (call.send() != 0 ||
        call.records(sizeof(showport_t), sizeof(portinfo_t), call.as<showport_t>()->showport_count) < 1)
        return 0;
    const portinfo_t *pi = reinterpret_cast<const portinfo_t *>(call.bytes() + sizeof(showport_t));
    spn_copy_field(model, model_len + 1, pi->portinfo_cardtype, PORT_CARDTYPE_LEN);
    if (!pi->portinfo_sfp.valid)
        no_sfp(p);
    else
        copy_sfp(sfp_pn, pi->portinfo_sfp);
    return 1;
}

// With the in-process lookup, its result decides alone, and its 0 for success is turned into this
// file's 1. Otherwise two calls are made: one lists the interfaces for the model, the other reads
// the SFP.
int hba_eth(qor_u64 nsp, char *model, char *sfp_pn)
{
    nsp_t p = decode(nsp);
    auto hook = spn_hook_as<netc_get_eth_sfp_fn>(SPN_NETC_GET_ETH_SFP);
    if (hook != nullptr)
        return hook(p.slot, p.port, sfp_pn, sfp_len, model, model_len) == 0 ? 1 : 0;
    {
        spn_call list(MCNET_LISTADDINT, sizeof(mcnet_listaddint_t));
        if (list.send() != 0)
            return 0;
        int n = list.records(sizeof(mcnet_listaddint_t), sizeof(nmla_addint_t),
                             list.as<mcnet_listaddint_t>()->nmla_count);
        if (n < 0)
            return 0;
        const nmla_addint_t *a =
            reinterpret_cast<const nmla_addint_t *>(list.bytes() + sizeof(mcnet_listaddint_t));
        // Finding no matching interface is not an error here: model is left alone and the SFP call
        // below decides the result.
        for (int i = 0; i < n; i++) {
            if (static_cast<int>(a[i].node) == p.node && static_cast<int>(a[i].slot) == p.slot &&
                static_cast<int>(a[i].port) == p.port) {
                spn_copy_field(model, model_len + 1, a[i].model, NET_MODEL_LEN);
                break;
            }
        }
    }
    spn_call show(MCNET_SHOWSFP, sizeof(mcnet_showsfp_t));
    mcnet_showsfp_t *s = show.as<mcnet_showsfp_t>();
    s->node = static_cast<qor_u32>(p.node);
    s->slot = static_cast<qor_u32>(p.slot);
    s->port = static_cast<qor_u32>(p.port);
    if (qorcall(show.slot()) != 0 || !show.whole(sizeof(mcnet_showsfp_t)))
        return 0;
    spn_copy_field(sfp_pn, sfp_len, show.as<mcnet_showsfp_t>()->sfp.part_num, SFP_PART_NUM_LEN);
    return 1;
}

// This kind has no in-process lookup, so it goes through the management call in every process. It
// is the last one tried.
int hba_iscsi(qor_u64 nsp, char *model, char *sfp_pn)
{
    spn_call call(MCISCSI_SHOWPORT, sizeof(mciscsi_showport_t));
    mciscsi_showport_t *s = call.as<mciscsi_showport_t>();
    s->nsp = static_cast<qor_u32>(nsp);
    s->tpgt = 0xFFFF;
    s->port_count = 0;
    if (call.send() != 0 || call.records(sizeof(mciscsi_showport_t), sizeof(iscsi_port_t),
                                         call.as<mciscsi_showport_t>()->port_count) < 1)
        return 0;
    const iscsi_port_t *ip =
        reinterpret_cast<const iscsi_port_t *>(call.bytes() + sizeof(mciscsi_showport_t));
    spn_copy_field(model, model_len + 1, ip->port_inventory.portinfo_cardtype, PORT_CARDTYPE_LEN);
    spn_copy_field(sfp_pn, sfp_len, ip->port_inventory.portinfo_sfp.part_num, SFP_PART_NUM_LEN);
    return 1;
}

} // namespace

extern "C" int get_hba_model(qor_u64 nsp, char *model, char *sfp_pn)
{
    // The order matters, since || stops at the first kind that returns 1 and the later ones are
    // then not called.
    return hba_fc(nsp, model, sfp_pn) || hba_eth(nsp, model, sfp_pn) || hba_iscsi(nsp, model, sfp_pn);
}

void get_port_spn(evt_component_info_t *c, const char *sys_mn, char *comp_spn, int len)
{
    qor_u64 id = spn_comp(c).id;
    int slot = decode(id).slot;
    // On is_jorvik() platforms slot 2 holds the adapter and other slots belong to the controller.
    // Elsewhere it is the reverse: slot 9 is the controller's and the rest are adapters. An ID of
    // 0x4B decodes to slot 9, port 3, so it is a controller port there.
    bool adapter = is_jorvik() ? id != no_port && slot == 2 : !(id != no_port && slot == 9);
    if (!adapter) {
        // The system model serves twice, as the key of the entry and as the section to search.
        spn_lookup(SPN_NODE_FILE, "<Controller>", sys_mn, sys_mn, comp_spn, len);
        return;
    }
    char model[model_len + 1] = "", sfp_pn[sfp_len] = "";
    if (get_hba_model(id, model, sfp_pn))
        spn_lookup(SPN_NODE_FILE, "<HBA>", model, sys_mn, comp_spn, len);
}

void get_sfp_spn(evt_component_info_t *c, const char *sys_mn, char *comp_spn, int len)
{
    const component_t *first = spn_cont(c, 0), *second = spn_cont(c, 1);
    char sfp_pn[sfp_len] = "";
    // For an enclosure SFP the containers run from the inside out: the first is the interface card
    // and the second the cage, so they are passed in swapped order.
    if (first != nullptr && em_comp_kind(first) == COMP_HW_CAGE_IFC && second != nullptr) {
        if (!get_cage_sfp_pn(static_cast<qor_u32>(second->id), static_cast<qor_u32>(first->id),
                             static_cast<qor_u32>(spn_comp(c).id), sfp_pn))
            return;
    } else if (first != nullptr && em_comp_kind(first) == COMP_SW_PORT) {
        char model[model_len + 1] = "";
        // get_hba_model can succeed without an SFP, so the part number must be checked as well; an
        // empty one could match no entry.
        if (!get_hba_model(first->id, model, sfp_pn) || sfp_pn[0] == '\0')
            return;
    } else {
        qor_print("%s: Missing required info to retrieve SFP SPN.\n", __func__);
        return;
    }
    spn_lookup(SPN_SFP_FILE, "<SFP>", sfp_pn, sys_mn, comp_spn, len);
}
