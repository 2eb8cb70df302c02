// Calls 539 (MCTS_SET_BACKUP) and 543 (MCTS_SET_LDOWNER): the complete
// description of each named logical disk to every node of its mask, in
// batches.  539 keeps an owner batch and an other batch per node and
// sends the owner batches first; 543 keeps one batch per node.
//
// The request is checked whole before anything is sent: an entry count
// past the bytes sent, a node mask with a bit above 7, a logical disk the
// TOC lacks or an entry over 64 MiB answer 8 with a text.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "em_components.h"
#include "em_text.h"
#include "qor_mcall.h"
#include "qor_mcall_server.h"
#include "qor_print.h"
#include "qor_status.h"
#include "toc_info.h"
#include "toc_ldcalls.h"
#include "wextor_mcall.h"
#include "wextor_state.h"

namespace {

constexpr uint32_t owner_limit = NEWBK_OWNER_SIZE - 1;
constexpr uint32_t other_limit = NEWBK_OTHER_SIZE - 1;
constexpr uint32_t node_bits = (1u << WEXTOR_NODES) - 1;

__attribute__((format(printf, 2, 3))) status_t refuse(mcall_t *hdr, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsnprintf(hdr->mc_ertxt, sizeof(hdr->mc_ertxt), format, ap);
    va_end(ap);
    return TE_INVALID;
}

// An entry of either request in one form.
struct ld_ent {
    uint32_t ldid;
    const node_handler_t *nodes[4];
    uint32_t mask;
};

ld_ent from(const mcts_setbackup_entry_t *e)
{
    return {e->tsb_ldid, {&e->tsb_owner, &e->tsb_backup, &e->tsb_backup2, &e->tsb_backup3}, e->tsb_nodes};
}
ld_ent from(const mcts_ldowner_ent_t *e)
{
    return {e->tsg_ldid, {&e->tsg_ldown, &e->tsg_ldbkup, &e->tsg_ldbkup2, &e->tsg_ldbkup3}, e->tsg_mask};
}

// The checks of one entry; 0 or the refusal (a missing logical disk with
// the text both calls have always given).
status_t check_entry(mcall_t *hdr, const ld_ent &e)
{
    if (e.mask & ~node_bits)
        return refuse(hdr, "Node mask 0x%x names a node past 7", e.mask);
    uint64_t len = newbk_entry_bytes(&sys_tocinfo, e.ldid);
    if (len == 0)
        return refuse(hdr, "LD %u specified in MCTS_SET_BACKUP does not exist", e.ldid);
    if (len > NEWBK_MAX_SIZE - NEWBK_ENTRIES)
        return refuse(hdr, "LD %u is too large for one batch", e.ldid);
    return TE_PASS;
}

newbk_entry_t *build(void *nb, const ld_ent &e)
{
    return add_to_ioctl_and_return_pointer(nb, e.ldid, e.nodes[0], e.nodes[1], e.nodes[2], e.nodes[3]);
}

// The batch of a node with room for len more bytes; one of its own size
// when even an empty batch is too small (alone is then set).
void *room(ld_batch_t *b, int node, uint32_t len, bool *alone)
{
    if (NEWBK_ENTRIES + uint64_t{len} > b->size) {
        *alone = true;
        return ld_batch_get(b, static_cast<node_t>(node), NEWBK_ENTRIES + len);
    }
    return ld_batch_get(b, static_cast<node_t>(node), b->size);
}

bool passes(const ld_batch_t *b, uint32_t len, uint32_t limit)
{
    return ld_batch_used(b) + uint64_t{len} > limit;
}

struct batch_sets {
    ld_batch_t owner[WEXTOR_NODES];
    ld_batch_t other[WEXTOR_NODES];
    batch_sets()
    {
        for (int n = 0; n < WEXTOR_NODES; n++) {
            owner[n] = {nullptr, NEWBK_OWNER_SIZE, 0};
            other[n] = {nullptr, NEWBK_OTHER_SIZE, 0};
        }
    }
    ~batch_sets()
    {
        ld_batch_free(owner, WEXTOR_NODES);
        ld_batch_free(other, WEXTOR_NODES);
    }
    void send()
    {
        ld_batch_send(owner, WEXTOR_NODES);
        ld_batch_send(other, WEXTOR_NODES);
    }
};

void newbk_one(batch_sets &b, const ld_ent &e)
{
    evt_comp_printf(EVT_SEV_INFO, EVT_NOTIFY_CLASS, EVT_NOTIFY_COMP, COMP_SW_LD, e.ldid, COMP_UNDEFINED, 0,
                    "Update ld %u backup nodes to %u/%u/%u on nodes 0x%02X\n", e.ldid, e.nodes[1]->nid,
                    e.nodes[2]->nid, e.nodes[3]->nid, e.mask);
    if (e.mask == 0)
        return;
    auto len = static_cast<uint32_t>(newbk_entry_bytes(&sys_tocinfo, e.ldid));
    for (int n = 0; n < WEXTOR_NODES; n++)
        if ((e.mask & (1u << n)) &&
            (passes(&b.owner[n], len, owner_limit) || passes(&b.other[n], len, other_limit))) {
            b.send();
            break;
        }
    int own = e.nodes[0]->nid;
    bool owner_in = own < WEXTOR_NODES && (e.mask & (1u << own));
    int first = owner_in ? own : __builtin_ctz(e.mask);
    bool alone = false;
    newbk_entry_t *src = build(room(owner_in ? &b.owner[first] : &b.other[first], first, len, &alone), e);
    for (int n = 0; n < WEXTOR_NODES; n++)
        if ((e.mask & (1u << n)) && n != first)
            just_add_to_ioctl(room(&b.other[n], n, len, &alone), src);
    if (alone)
        b.send();
}

} // namespace

extern "C" {

status_t mcall_ldsk_newbk(mcall_t **hdr) REQUIRES(toc_mtx)
{
    if ((*hdr)->mc_size < MCTS_SETBACKUP_ENTRIES && mcall_invlen(*hdr, MCTS_SETBACKUP_ENTRIES))
        return TE_INVALID;
    while (!sys_tocinfo.ti_get_toc_tried) {
        qor_print("Waiting for TOC to be read.\n");
        wextor_toc_cv_wait();
    }
    uint32_t count;
    memcpy(&count, reinterpret_cast<const uint8_t *>(*hdr) + MCTS_SETBACKUP_ENTRIES - 4, sizeof count);
    if (MCTS_SETBACKUP_ENTRIES + 40ull * count > (*hdr)->mc_size)
        return refuse(*hdr, "Entry count %u is past the request", count);
    const auto *ents = reinterpret_cast<const mcts_setbackup_entry_t *>(
        reinterpret_cast<const uint8_t *>(*hdr) + MCTS_SETBACKUP_ENTRIES);
    for (uint32_t i = 0; i < count; i++)
        if (status_t s = check_entry(*hdr, from(&ents[i])))
            return s;
    qor_print("Received MCTS_SET_BACKUP for %u entries\n", count);
    {
        batch_sets b;
        for (uint32_t i = 0; i < count; i++)
            newbk_one(b, from(&ents[i]));
        b.send();
    }
    qor_print("MCTS_SET_BACKUP handling done\n");
    return TE_PASS;
}

status_t mcall_set_ldowner(mcall_t **hdr)
{
    if ((*hdr)->mc_size < MCTS_LDOWNER_ENTRIES && mcall_invlen(*hdr, MCTS_LDOWNER_ENTRIES))
        return TE_INVALID;
    const auto *base = reinterpret_cast<const uint8_t *>(*hdr);
    uint8_t noflush = base[sizeof(mcall_t)];
    int32_t count;
    memcpy(&count, base + sizeof(mcall_t) + 1, sizeof count);
    if (count < 0 || MCTS_LDOWNER_ENTRIES + 40ull * static_cast<uint32_t>(count) > (*hdr)->mc_size)
        return refuse(*hdr, "Entry count %u is past the request", static_cast<uint32_t>(count));
    std::vector<mcts_ldowner_ent_t> ents(static_cast<size_t>(count));
    if (count > 0)
        memcpy(ents.data(), base + MCTS_LDOWNER_ENTRIES, 40ull * static_cast<uint32_t>(count));
    for (const mcts_ldowner_ent_t &e : ents)
        if (status_t s = check_entry(*hdr, from(&e)))
            return s;
    ld_batch_t b[WEXTOR_NODES];
    for (ld_batch_t &x : b)
        x = {nullptr, NEWBK_OTHER_SIZE, noflush};
    for (const mcts_ldowner_ent_t &ent : ents) {
        ld_ent e = from(&ent);
        if (e.mask != 0) {
            auto len = static_cast<uint32_t>(newbk_entry_bytes(&sys_tocinfo, e.ldid));
            for (int n = 0; n < WEXTOR_NODES; n++)
                if ((e.mask & (1u << n)) && passes(&b[n], len, other_limit)) {
                    ld_batch_send(b, WEXTOR_NODES);
                    break;
                }
            int first = __builtin_ctz(e.mask);
            bool alone = false;
            newbk_entry_t *src = build(room(&b[first], first, len, &alone), e);
            for (int n = first + 1; n < WEXTOR_NODES; n++)
                if (e.mask & (1u << n))
                    just_add_to_ioctl(room(&b[n], n, len, &alone), src);
            if (alone)
                ld_batch_send(b, WEXTOR_NODES);
        }
        qor_print("Received ldsk_setowner for lid %d mask 0x%x\n", static_cast<int>(e.ldid), e.mask);
    }
    ld_batch_send(b, WEXTOR_NODES);
    ld_batch_free(b, WEXTOR_NODES);
    return TE_PASS;
}

} // extern "C"
