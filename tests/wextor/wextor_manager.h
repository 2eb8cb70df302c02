// The system manager's side of the end-to-end runs of the TOC server on a
// simulated cluster: the calls it makes (wipe, update, header, records,
// 543, arming an injection, a variable), the records of logical disks and
// volumes it writes, the records of a served image as compared across a
// recovery, and the journal entries that name a command the stand-in does
// not simulate.
#pragma once

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "ld_fab.h"
#include "qor_inject.h"
#include "qor_mcall.h"
#include "qor_status.h"
#include "qor_test_wait.h"
#include "qor_toc.h"
#include "qorsim/sim_cluster.h"
#include "toc_ldcalls.h"
#include "toc_records_gen.h"
#include "toc_update.h"
#include "wextor_calls.h"
#include "wextor_mcall.h"
#include "wextor_mcall_update.h"

namespace wx_mgr {

using bytes = std::vector<uint8_t>;

inline status_t wipe(uint32_t sysid, const char *name)
{
    auto *h = static_cast<mcall_t *>(mcall_alloc(525, sizeof(mcts_wipe_t)));
    auto *w = reinterpret_cast<mcts_wipe_t *>(h);
    w->tsw_sysid = sysid;
    memcpy(w->tsw_sysname, name, strnlen(name, sizeof w->tsw_sysname));
    status_t s = qorcall(&h);
    mcall_free(h);
    return s;
}

inline status_t update(const bytes &entries, int sync_after = 0, std::string *text = nullptr)
{
    auto *h = static_cast<mcall_t *>(mcall_alloc(524, sizeof(mcts_updatetoc_t) + entries.size()));
    auto *r = reinterpret_cast<mcts_updatetoc_t *>(h);
    r->tsut_sync_after = static_cast<qor_u32>(sync_after);
    r->tsut_markers_length = static_cast<qor_u32>(entries.size());
    memcpy(r->tsut_markers, entries.data(), entries.size());
    status_t s = qorcall(&h);
    if (text != nullptr)
        *text = h->mc_ertxt;
    mcall_free(h);
    return s;
}

// The change records that add every marker of an area but EMPTY ones.
inline bytes entries_of(const bytes &area)
{
    bytes out;
    for (size_t off = 0; off + TM_SIZE <= area.size();) {
        toc_marker_t m;
        memcpy(&m, area.data() + off, sizeof m);
        uint32_t n = TM_SIZE + m.tm_len;
        if (m.tm_type != EMPTY_TYPE) {
            auto *tm = reinterpret_cast<toc_marker_t *>(const_cast<uint8_t *>(area.data() + off));
            mcts_updatetoc_marker_t e{};
            e.type = m.tm_type;
            e.id[0] = get_marker_id1(m.tm_type, tm);
            e.id[1] = get_marker_id2(m.tm_type, tm);
            e.id[2] = get_marker_id3(m.tm_type, tm);
            e.marker_length = n;
            const auto *h = reinterpret_cast<const uint8_t *>(&e);
            out.insert(out.end(), h, h + sizeof e);
            out.insert(out.end(), area.begin() + static_cast<long>(off),
                       area.begin() + static_cast<long>(off + n));
        }
        off += n;
    }
    return out;
}

// The generation call 522 shows; false while no TOC is served.
inline bool generation(uint32_t *gen)
{
    auto *h = static_cast<mcall_t *>(mcall_alloc(522, sizeof(mcts_getheader_t)));
    bool ok = qorcall(&h) == TE_PASS;
    if (ok)
        *gen = reinterpret_cast<mcts_getheader_t *>(h)->tsgh_toc_header.th_generation;
    mcall_free(h);
    return ok;
}

// A served image's records as a recovery must keep them: each record
// (marker header and data) but EMPTY ones and chunklet status records in
// the state a fresh one has, sorted, so that where a record sits does not
// count.
struct image {
    uint32_t gen = 0;
    std::vector<bytes> recs;
};

inline bool default_status(const toc_marker_t &m, const uint8_t *data)
{
    if (m.tm_type != PDCH_STATUS_TYPE || m.tm_len < sizeof(toc_pd_chunk_status_t))
        return false;
    toc_pd_chunk_status_t s;
    memcpy(&s, data, sizeof s);
    return s.tc_init_pdid == -2 && s.tc_init_pdpos == 0xFFFFFFF2u &&
           ((s.tc_usage == 1 && s.tc_kstate == cs_normal) || (s.tc_usage == 0 && s.tc_kstate == cs_none));
}

inline image records_of(const uint8_t *img, uint64_t len)
{
    image out;
    toc_header_t th;
    memcpy(&th, img, sizeof th);
    out.gen = th.th_generation;
    len = std::min<uint64_t>(len, TH_SIZE + static_cast<uint64_t>(th.th_uncompressed_len));
    for (uint64_t pos = TH_SIZE; pos + TM_SIZE <= len;) {
        toc_marker_t m;
        memcpy(&m, img + pos, sizeof m);
        if (m.tm_struct_id != TM_STRUCT_ID)
            break;
        uint64_t n = TM_SIZE + static_cast<uint64_t>(m.tm_len);
        if (pos + n > len)
            break;
        if (m.tm_type != EMPTY_TYPE && !default_status(m, img + pos + TM_SIZE))
            out.recs.emplace_back(img + pos, img + pos + n);
        pos += n;
    }
    std::sort(out.recs.begin(), out.recs.end());
    return out;
}

// The image call 523 serves; false while none is served.
inline bool served(image *out)
{
    auto *h = static_cast<mcall_t *>(mcall_alloc(523, sizeof(mcall_t)));
    bool ok = qorcall(&h) == TE_PASS && h->mc_size >= sizeof(mcts_getmarkers_t);
    if (ok) {
        const auto *m = reinterpret_cast<const mcts_getmarkers_t *>(h);
        *out = records_of(reinterpret_cast<const uint8_t *>(&m->tsgm_toc_header),
                          h->mc_size - offsetof(mcts_getmarkers_t, tsgm_toc_header));
    }
    mcall_free(h);
    return ok;
}

// The image once the server serves one (after a failover it waits for
// its checkpoint first); false when the time passes.
inline bool served_within(image *out, std::chrono::seconds limit)
{
    return qor_test::wait_until([&] { return served(out); }, limit);
}

// The record of a type whose data starts with the key word; null if none.
inline const bytes *find_record(const image &im, int type, uint32_t key)
{
    for (const bytes &r : im.recs) {
        toc_marker_t m;
        memcpy(&m, r.data(), sizeof m);
        uint32_t k;
        memcpy(&k, r.data() + TM_SIZE, sizeof k);
        if (m.tm_type == type && k == key)
            return &r;
    }
    return nullptr;
}

// The kernel state of the status record of disk pd's chunklet pos; -1 if none.
inline int status_of(const image &im, uint32_t pd, uint32_t pos)
{
    for (const bytes &r : im.recs) {
        toc_marker_t m;
        memcpy(&m, r.data(), sizeof m);
        if (m.tm_type != PDCH_STATUS_TYPE)
            continue;
        toc_pd_chunk_status_t s;
        memcpy(&s, r.data() + TM_SIZE, sizeof s);
        if (s.tc_pdid == pd && s.tc_pdpos == pos)
            return s.tc_kstate;
    }
    return -1;
}

// The state of set s of logical disk ld; -1 if there is no such record.
inline int set_state_of(const image &im, uint32_t ld, uint32_t s)
{
    const bytes *r = find_record(im, LD_TYPE, ld);
    size_t at = TM_SIZE + sizeof(toc_ld_entry_t) + sizeof(toc_rset_entry_t) * s;
    return r != nullptr && r->size() > at ? (*r)[at] : -1;
}

// A logical disk as the manager creates it: chunklets 0 to n-1 of its own
// disk (id pd), owner and two backups, RAID sets of setsize.
struct ld_spec {
    uint32_t id;
    uint8_t owner, backup, backup2;
    uint32_t chunklets = 8;
    uint8_t setsize = 2;
    uint32_t pd = 0;
};

// The update that adds the chunklet lists (16 a record) and the record of
// every logical disk, each set normal.
inline bytes ld_records(const std::vector<ld_spec> &lds)
{
    constexpr uint32_t per = ld_fab::per_marker;
    bytes u;
    for (const ld_spec &l : lds) {
        for (uint32_t first = 0; first < l.chunklets; first += per) {
            bytes r(sizeof(toc_pd_chunk_list_t) + per * sizeof(toc_pd_chunk_t), 0);
            auto *pc = reinterpret_cast<toc_pd_chunk_list_t *>(r.data());
            pc->tc_pdid = static_cast<uint16_t>(l.pd);
            pc->tc_first_pdpos = first;
            for (uint32_t i = 0; i < per; i++) {
                uint32_t p = first + i;
                pc->tc_chunks[i].tc_ldid = p < l.chunklets ? l.id : NODSK;
                pc->tc_chunks[i].tc_ldch = static_cast<uint16_t>(p < l.chunklets ? p : 0);
            }
            ld_fab::put_entry(u, PDCH_TYPE, l.pd, first, r);
        }
        const uint32_t sets = l.chunklets / l.setsize;
        bytes r(sizeof(toc_ld_entry_t) + sets * sizeof(toc_rset_entry_t), 0);
        auto *ld = reinterpret_cast<toc_ld_entry_t *>(r.data());
        ld->tl_id = l.id;
        snprintf(ld->tl_name, sizeof ld->tl_name, "ld%u", l.id);
        ld->tl_setsize = l.setsize;
        ld->tl_num_chunklets = l.chunklets;
        ld->tl_owner = ld->tl_sys_owner = l.owner;
        ld->tl_backup = ld->tl_sys_backup = l.backup;
        ld->tl_backup2 = l.backup2;
        ld->tl_backup3 = 253;
        for (uint32_t s = 0; s < sets; s++)
            ld->tl_rsets[s].tr_state = rs_normal;
        ld_fab::put_entry(u, LD_TYPE, l.id, 0, r);
    }
    return u;
}

// The update that adds a volume and its space record for each id given.
inline bytes vv_records(const std::vector<uint32_t> &ids)
{
    bytes u;
    for (uint32_t id : ids) {
        bytes r(sizeof(toc_vv_entry_t), 0);
        auto *vv = reinterpret_cast<toc_vv_entry_t *>(r.data());
        vv->tv_id = id;
        snprintf(vv->tv_name, sizeof vv->tv_name, "vv%u", id);
        ld_fab::put_entry(u, VV_TYPE, id, 0, r);
        bytes g(sizeof(toc_vvsg_entry_t), 0);
        auto *sg = reinterpret_cast<toc_vvsg_entry_t *>(g.data());
        sg->tg_id = id;
        ld_fab::put_entry(u, VVSG_TYPE, id, 0, g);
    }
    return u;
}

// Call 543: every logical disk's owner and backups to the nodes of mask.
inline status_t set_owners(const std::vector<ld_spec> &lds, uint32_t mask, std::string *text = nullptr)
{
    auto *h = static_cast<mcall_t *>(mcall_alloc(543, MCTS_LDOWNER_ENTRIES + 40 * lds.size()));
    auto *p = reinterpret_cast<uint8_t *>(h);
    uint32_t n = static_cast<uint32_t>(lds.size());
    memcpy(p + sizeof(mcall_t) + 1, &n, sizeof n);
    for (size_t i = 0; i < lds.size(); i++) {
        mcts_ldowner_ent_t e{};
        e.tsg_ldid = lds[i].id;
        e.tsg_ldown = {lds[i].owner, 0, 0, 0};
        e.tsg_ldbkup = {lds[i].backup, 0, 0, 0};
        e.tsg_ldbkup2 = {lds[i].backup2, 0, 0, 0};
        e.tsg_ldbkup3 = {253, 0, 0, 0};
        e.tsg_mask = mask;
        memcpy(p + MCTS_LDOWNER_ENTRIES + 40 * i, &e, sizeof e);
    }
    status_t s = qorcall(&h);
    if (text != nullptr)
        *text = h->mc_ertxt;
    mcall_free(h);
    return s;
}

// Call 532: action at point, once, with a value (no device id).
inline status_t arm(uint32_t point, uint32_t action, int value)
{
    auto *h = static_cast<mcall_t *>(mcall_alloc(532, sizeof(mcts_modinj_t)));
    auto *m = reinterpret_cast<mcts_modinj_t *>(h);
    m->tsai_inj.inj_ifp.inj_point = point;
    m->tsai_inj.inj_ifp.inj_action = action;
    m->tsai_inj.inj_ifp.inj_value = value;
    m->tsai_inj.inj_ifp.inj_device_id = 0xFFFFFFFEu;
    snprintf(m->tsai_inj.inj_ifp.inj_name, INJ_NAME_LEN, "e2e%u", point);
    status_t s = qorcall(&h);
    mcall_free(h);
    return s;
}

// Call 536: one of the server's variables.
inline status_t set_var(const char *name, uint32_t value)
{
    auto *h = static_cast<mcall_t *>(mcall_alloc(536, sizeof(mkvar_t)));
    auto *v = reinterpret_cast<mkvar_t *>(h);
    snprintf(v->mkv_name, sizeof v->mkv_name, "%s", name);
    v->mkv_data = value;
    status_t s = qorcall(&h);
    mcall_free(h);
    return s;
}

// (target, status) of each ioctl of that name the journal holds, in order.
inline std::vector<std::pair<int, int>> ioctl_targets(const qorsim::SimCluster &c, const std::string &name)
{
    std::string j = c.ctl("journal --limit 200000 --name '^" + name + "$'");
    std::vector<std::pair<int, int>> out;
    std::regex re("\"kind\":\"ioctl\",\"name\":\"" + name + "\",\"target\":(-?[0-9]+),\"status\":(-?[0-9]+)");
    for (auto it = std::sregex_iterator(j.begin(), j.end(), re); it != std::sregex_iterator(); ++it)
        out.emplace_back(std::stoi((*it)[1]), std::stoi((*it)[2]));
    return out;
}

// Journal entries of the run that name something the stand-in does not
// simulate: an ioctl it does not serve, a shell text it refused.  The
// ring is read in pages; *whole is false when it no longer holds the
// run's first entries.
inline std::vector<std::string> unsimulated(const qorsim::SimCluster &c, bool *whole)
{
    std::vector<std::string> out;
    long long since = 0, first = -1;
    for (;;) {
        std::string j = c.ctl("journal --since " + std::to_string(since) + " --limit 20000");
        int n = 0;
        for (size_t at = j.find("{\"seq\":"), next; at != std::string::npos; at = next) {
            next = j.find("{\"seq\":", at + 1);
            std::string e = j.substr(at, next == std::string::npos ? std::string::npos : next - at);
            since = std::stoll(e.substr(7));
            if (first < 0)
                first = since;
            n++;
            if (e.find("is not simulated") != std::string::npos ||
                e.find("\"refused\":true") != std::string::npos)
                out.push_back(e);
        }
        if (n < 20000)
            break;
    }
    *whole = first == 1;
    return out;
}

} // namespace wx_mgr
