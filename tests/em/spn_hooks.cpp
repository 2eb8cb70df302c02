// The system manager's seven lookups, exported by this test program as the
// system manager exports them, answering from the spare-part tests' table.
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "spn_e2e.h"

using namespace spn_e2e;

namespace {

// Fills a fixed-width record field, padding with zeros. A value of N or more characters leaves no
// terminator: "ABCDEF" in a 4-byte field is stored as "ABCD", so readers must stop at the field's
// width.
template <size_t N>
void put(char (&field)[N], const char *v)
{
    memset(field, 0, N);
    memcpy(field, v, std::min(strlen(v), N));
}

// An empty number leaves the record untouched, so the caller must have zeroed it for valid to read
// as 0.
void put_sfp(sfp_info_t &s, const char *pn)
{
    if (*pn == '\0')
        return;
    s.valid = 1;
    put(s.part_num, pn);
}

// Records are built at the first lookup and kept until the program ends, so the pointers handed
// out stay valid and repeated lookups return the same record.
std::map<qor_u32, std::unique_ptr<jbod_t>> jbods;
std::map<qor_u64, std::unique_ptr<disk_t>> disk_records;
std::map<qor_u32, std::unique_ptr<fcloop_t>> loops;
// Owns the SFP records that fl_sfp_info in the loop records points to, under the same port number.
std::map<qor_u32, std::unique_ptr<sfp_info_t>> loop_sfps;

// Keyed by WWN whichever lookup asked, so finding a disk by id and by WWN gives the same record.
// Indexing the map creates an empty slot for a new WWN, which is then filled.
disk_t *disk_of(const inv_disk &d)
{
    auto &rec = disk_records[d.wwn];
    if (!rec) {
        rec = std::make_unique<disk_t>();
        memset(rec.get(), 0, sizeof(disk_t));
        rec->d_wwn = d.wwn;
        rec->d_id = d.id;
        rec->d_jpos.jp_jbid = d.cage;
        rec->d_jlst.jp_jbid = d.last;
        put(rec->d_devid, d.devid);
    }
    return rec.get();
}

/* A reply of records after a fixed part, written over the call buffer. */
template <typename Fixed, typename Rec>
status_t reply_with(mcall_t **hdr, const std::vector<Rec> &recs, qor_u32 Fixed::*count)
{
    size_t size = sizeof(Fixed) + recs.size() * sizeof(Rec);
    // realloc may move the buffer, so the caller's pointer is replaced, but not before success is
    // known. On failure the old buffer stays with the caller and 1 is returned.
    auto *m = static_cast<mcall_t *>(realloc(*hdr, size));
    if (m == nullptr)
        return 1;
    *hdr = m;
    // The member pointer selects the count field of the reply type, di_dimm_count or ii_count.
    // Fixed has to begin with the mcall_t header for this cast to hold.
    reinterpret_cast<Fixed *>(m)->*count = static_cast<qor_u32>(recs.size());
    if (!recs.empty())
        memcpy(reinterpret_cast<char *>(m) + sizeof(Fixed), recs.data(), recs.size() * sizeof(Rec));
    // Both sizes cover the fixed part plus all records, so the reader sees the grown buffer and
    // not the size it passed in.
    m->mc_size = m->mc_bufsize = static_cast<qor_u32>(size);
    m->mc_status = 0;
    return 0;
}

} // namespace

extern "C" {

// Returns null for an id that is not in the table.
jbod_t *em_find_jbod(qor_u32 cage_id)
{
    for (const inv_cage &c : cages) {
        if (c.id != cage_id)
            continue;
        auto &rec = jbods[cage_id];
        if (!rec) {
            rec = std::make_unique<jbod_t>();
            memset(rec.get(), 0, sizeof(jbod_t));
            rec->jb_id = c.id;
            rec->jb_type = c.type;
            snprintf(rec->jb_name, sizeof rec->jb_name, "cage%u", c.id);
            rec->jb_avalid = static_cast<qor_u8>(c.aside);
            rec->jb_bvalid = static_cast<qor_u8>(c.bside);
            rec->jb_kx2_state.jext_sfp_valid = static_cast<qor_u8>(c.kx2_sfp);
            rec->jb_sas_state.jext_sas_sfp_valid = static_cast<qor_u8>(c.sas_sfp);
            // The same SFP list goes into both states; the two validity flags above tell them
            // apart. Cage 1 has the SAS flag set and the KX2 flag clear.
            for (int i = 0; i < 4; i++) {
                put_sfp(rec->jb_kx2_state.jext_sfp_info.sfpinfo[i], c.sfp[i]);
                put_sfp(rec->jb_sas_state.jext_sas_sfp_info.sfpinfo[i], c.sfp[i]);
                put(rec->jb_mfg_data.jbmf_ps[i].mfgsys_spares_pn, c.ps[i]);
            }
            rec->jb_mfg_data_available = 1;
        }
        return rec.get();
    }
    return nullptr;
}

disk_t *em_find_disk(qor_u32 pd_id)
{
    for (const inv_disk &d : disks)
        if (d.id == pd_id)
            return disk_of(d);
    return nullptr;
}

disk_t *em_find_disk_by_wwn(qor_u64 wwn)
{
    for (const inv_disk &d : disks)
        if (d.wwn == wwn)
            return disk_of(d);
    return nullptr;
}

// Ports of other kinds are skipped even when the number matches: 17 finds the FC port, while 18
// and 19 return null.
fcloop_t *em_find_loop(qor_u32 lpid)
{
    for (const inv_port &p : ports) {
        if (std::string(p.kind) != "fcport" || p.lpid() != lpid)
            continue;
        auto &rec = loops[lpid];
        if (!rec) {
            rec = std::make_unique<fcloop_t>();
            memset(rec.get(), 0, sizeof(fcloop_t));
            put(rec->fl_portinfo.portinfo_cardtype, p.model);
            rec->fl_portinfo.portinfo_pcicard_type = 1;
            auto &sfp = loop_sfps[lpid];
            sfp = std::make_unique<sfp_info_t>();
            memset(sfp.get(), 0, sizeof(sfp_info_t));
            put_sfp(*sfp, p.sfp);
            rec->fl_sfp_info = sfp.get();
        }
        return rec.get();
    }
    return nullptr;
}

// Matches on slot and port without a node. When nothing matches it returns -1 and leaves both
// buffers as they were; longer strings are cut to fit, with a terminator.
int netc_get_eth_sfp(int slot, int port, char *sfp_pn, int sfp_len, char *model, int model_len)
{
    for (const inv_port &p : ports) {
        if (std::string(p.kind) == "eth" && static_cast<int>(p.slot) == slot &&
            static_cast<int>(p.port) == port) {
            snprintf(sfp_pn, static_cast<size_t>(sfp_len), "%s", p.sfp);
            snprintf(model, static_cast<size_t>(model_len), "%s", p.model);
            return 0;
        }
    }
    return -1;
}

// Returns the whole table, so the caller has to pick out the node, class and slot it wants.
status_t mcall_dimminfo(mcall_t **hdr)
{
    std::vector<dimm_entry_t> recs;
    for (const inv_dimm &d : dimms) {
        dimm_entry_t e{};
        e.di_node = d.node;
        e.di_info.mem_class = d.mem_class;
        e.di_info.slot_number = d.slot;
        put(e.di_info.part_num, d.part);
        recs.push_back(e);
    }
    return reply_with<dimminfo_t>(hdr, recs, &dimminfo_t::di_dimm_count);
}

// Both models are copied whatever the found count says.
status_t mcall_ideinfo(mcall_t **hdr)
{
    std::vector<ide_entry_t> recs;
    for (const inv_ide &i : ides) {
        ide_entry_t e{};
        e.ii_node = i.node;
        e.ii_info.disks_found = i.found;
        put(e.ii_info.model[0], i.model[0]);
        put(e.ii_info.model[1], i.model[1]);
        recs.push_back(e);
    }
    return reply_with<ideinfo_t>(hdr, recs, &ideinfo_t::ii_count);
}

} // extern "C"
