/*
 * Spare-part lookups answered from a fixture file (setting spn_fixture),
 * one item a line, "#" comments, fields as key=value without blanks:
 *
 *   disk   wwn= id= cage= last= devid=
 *   cage   id= type= name= aside= bside= kx2_sfp= sas_sfp= sfp0..sfp3= ps0..ps3=
 *   fcport lpid= cardtype= pcicard= sfp=        (no sfp: the SFP is not valid)
 *   eth    node= slot= port= model= sfp=
 *   iscsi  nsp= cardtype= sfp=
 *   dimm   node= class= slot= part=
 *   ide    node= found= model0= model1=
 *
 * A reply is the request's fixed part written over, then its records.
 * Settings per opcode: fail_<op> = status (no records), delay_<op> = ms
 * before answering, extra_count_<op> = records claimed beyond those sent,
 * short_<op> = bytes of a reply cut short (status 0); fail_aside = 1
 * fails the manufacturing data of side A.
 */
#include "spn_inventory.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "mcall_role.h"
#include "qorsim/spn.h"

namespace qorsim::svcd {

namespace {

using fields = std::map<std::string, std::string>;

// Answers nine lookup opcodes from a text inventory. spn_answer is the entry: it applies the
// configured delay or failure, reads the fixture, and lets one builder per opcode turn the request
// into the reply. The vector data is shared by all of them, holding the request on entry and the
// reply afterwards, so builders change it in place through reply_buf. Some list every item of a
// kind, others match a field of the request.
struct item {
    std::string kind;
    fields f;
    std::string text(const std::string &k) const
    {
        auto it = f.find(k);
        return it == f.end() ? std::string() : it->second;
    }
    // The default covers a missing key only; text that is no number gives 0. Base 0 reads "0x1f"
    // as 31.
    uint64_t num(const std::string &k, uint64_t dflt = 0) const
    {
        auto it = f.find(k);
        return it == f.end() ? dflt : strtoull(it->second.c_str(), nullptr, 0);
    }
    bool has(const std::string &k) const { return f.count(k) != 0; }
};

// A file that cannot be opened gives an empty inventory, not an error: list lookups then return no
// records and single-item lookups return status 1.
std::vector<item> read_fixture(const std::string &path)
{
    std::vector<item> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        item it;
        // Extraction fails on a blank line. "#" counts only at the start of the first word, so a
        // comment cannot follow an item on its line.
        if (!(words >> it.kind) || it.kind[0] == '#')
            continue;
        std::string w;
        while (words >> w) {
            size_t eq = w.find('=');
            // Split at the first "=", so "model=a=b" stores "a=b". Words without "=" are ignored
            // and a repeated key keeps its last value.
            if (eq != std::string::npos)
                it.f[w.substr(0, eq)] = w.substr(eq + 1);
        }
        out.push_back(std::move(it));
    }
    return out;
}

// Zeroes the whole field, then copies at most N bytes. A value of N bytes or more fills it without
// a closing NUL, so readers must bound their scan by the field size.
template <size_t N>
void put_text(char (&field)[N], const std::string &v)
{
    memset(field, 0, N);
    memcpy(field, v.data(), std::min(v.size(), N));
}

// Without the key the record is left untouched, which in a zeroed record means not valid. A key
// with an empty value still marks the SFP valid.
void put_sfp(qorsim_sfp_info_t &sfp, const item &it, const std::string &key)
{
    if (!it.has(key))
        return;
    sfp.valid = 1;
    put_text(sfp.part_num, it.text(key));
}

// Shared by the FC and iSCSI lookups; lpid is the number the request asked for, not one read from
// the item here.
void put_port(qorsim_portinfo_t &p, const item &it, uint64_t lpid)
{
    p.portinfo_nsp = static_cast<uint32_t>(lpid);
    put_text(p.portinfo_cardtype, it.text("cardtype"));
    p.portinfo_pcicard_type = static_cast<uint32_t>(it.num("pcicard", 1));
    put_sfp(p.portinfo_sfp, it, "sfp");
}

// A cage with id=3 and no name is called "cage3".
std::string cage_name(const item &c)
{
    return c.has("name") ? c.text("name") : "cage" + std::to_string(c.num("id"));
}

// Fields for supplies missing from the fixture are zeroed, not left as they were.
void put_mfg(qorsim_jbod_mfg_halvex_infos_t &mfg, const item &c)
{
    for (int i = 0; i < 4; i++)
        put_text(mfg.jbmf_ps[i].mfgsys_spares_pn, c.text("ps" + std::to_string(i)));
}

void put_jbod(qorsim_jbod_t &j, const item &c)
{
    j.jb_id = static_cast<uint32_t>(c.num("id"));
    j.jb_type = static_cast<uint32_t>(c.num("type"));
    put_text(j.jb_name, cage_name(c));
    // Both sides count as present unless the fixture says 0, while the two SFP flags below are off
    // unless it sets them.
    j.jb_avalid = static_cast<uint8_t>(c.num("aside", 1));
    j.jb_bvalid = static_cast<uint8_t>(c.num("bside", 1));
    j.jb_kx2_state.jext_sfp_valid = static_cast<uint8_t>(c.num("kx2_sfp"));
    j.jb_sas_state.jext_sas_sfp_valid = static_cast<uint8_t>(c.num("sas_sfp"));
    // One sfpN key fills entry N of both the kx2 and the sas tables; the separate flags kx2_sfp
    // and sas_sfp tell them apart.
    for (int i = 0; i < QORSIM_JB_SFP_ENTRIES; i++) {
        put_sfp(j.jb_kx2_state.jext_sfp_info.sfpinfo[i], c, "sfp" + std::to_string(i));
        put_sfp(j.jb_sas_state.jext_sas_sfp_info.sfpinfo[i], c, "sfp" + std::to_string(i));
    }
    j.jb_mfg_data_available = 1;
    put_mfg(j.jb_mfg_data, c);
}

/* A reply being built: the request's fixed part, then records. */
class reply_buf {
public:
    // Keeps the first fixed bytes of the request, drops anything after them, and pads a short
    // request with zeros.
    reply_buf(std::vector<uint8_t> &data, size_t fixed) : data_(data) { data_.resize(fixed, 0); }
    // The pointer goes stale once add grows the vector. Builders with records therefore call this
    // after the last add; those that hold the pointer add none.
    template <typename T>
    T *fixed_as()
    {
        return reinterpret_cast<T *>(data_.data());
    }
    template <typename T>
    void add(const T &rec)
    {
        // Records are packed with no padding between them: after a fixed part of 100 bytes,
        // records of 40 start at 100 and 140. Copying bytes avoids writing through a pointer that
        // may be misaligned, and needs T to be trivially copyable.
        size_t at = data_.size();
        data_.resize(at + sizeof(T));
        memcpy(data_.data() + at, &rec, sizeof(T));
        count_++;
    }
    uint32_t count() const { return count_; }
    uint32_t used() const { return static_cast<uint32_t>(data_.size()); }

private:
    // A reference, so the caller's vector is itself the reply and must outlive this object.
    std::vector<uint8_t> &data_;
    uint32_t count_ = 0;
};

/* The reply of one lookup: status (0: found) and an error text. */
struct answer {
    int status = 0;
    std::string text;
};

// Returns a copy that stays valid when data is resized; fields beyond the end of a short request
// read as zero.
template <typename T>
T read_req(const std::vector<uint8_t> &data)
{
    T r{};
    memcpy(&r, data.data(), std::min(data.size(), sizeof(T)));
    return r;
}

// Lists every disk, whatever the request asks. extra raises the claimed count only: 3 disks with
// an extra of 2 claim 5 while 3 records are sent.
answer show_disks(std::vector<uint8_t> &data, const std::vector<item> &inv, uint32_t extra)
{
    reply_buf r(data, sizeof(qorsim_pdscmd_t));
    for (const item &it : inv) {
        if (it.kind != "disk")
            continue;
        auto d = std::make_unique<qorsim_disk_t>();
        d->d_wwn = it.num("wwn");
        d->d_id = static_cast<uint32_t>(it.num("id"));
        d->d_jpos.jp_jbid = static_cast<uint32_t>(it.num("cage", QORSIM_JP_JBID_NONE));
        // Without "last" the disk's last cage is its present one: cage=2 alone gives 2 and 2, and
        // with neither key both hold QORSIM_JP_JBID_NONE.
        d->d_jlst.jp_jbid = static_cast<uint32_t>(it.num("last", d->d_jpos.jp_jbid));
        put_text(d->d_devid, it.text("devid"));
        r.add(*d);
    }
    r.fixed_as<qorsim_pdscmd_t>()->pscmd_count = r.count() + extra;
    return {};
}

// A port that is not in the fixture gives status 0 and no records, so the caller has to look at
// the count.
answer show_port(std::vector<uint8_t> &data, const std::vector<item> &inv, uint32_t extra)
{
    uint32_t lpid = read_req<qorsim_showport_t>(data).showport_lpid;
    reply_buf r(data, sizeof(qorsim_showport_t));
    for (const item &it : inv) {
        if (it.kind == "fcport" && it.num("lpid") == lpid) {
            qorsim_portinfo_t p{};
            put_port(p, it, lpid);
            r.add(p);
        }
    }
    r.fixed_as<qorsim_showport_t>()->showport_count = r.count() + extra;
    return {};
}

answer show_jbod(std::vector<uint8_t> &data, const std::vector<item> &inv, uint32_t extra)
{
    qorsim_showjbod_t req = read_req<qorsim_showjbod_t>(data);
    // The name may fill its field without a NUL, so its length is bounded by the field.
    std::string name(req.showjbod_name, strnlen(req.showjbod_name, sizeof req.showjbod_name));
    reply_buf r(data, sizeof(qorsim_showjbod_t));
    for (const item &it : inv) {
        // Either form matches: a cage with id=3 name=left answers to "cage3" and to "left".
        if (it.kind == "cage" && ("cage" + std::to_string(it.num("id")) == name || cage_name(it) == name)) {
            auto j = std::make_unique<qorsim_jbod_t>();
            put_jbod(*j, it);
            r.add(*j);
        }
    }
    r.fixed_as<qorsim_showjbod_t>()->showjbod_count = r.count() + extra;
    return {};
}

// Fills the fixed part in place and sends no records. The name is compared with cage_name alone,
// so a cage named "left" does not answer to "cage3" here.
answer jbod_mfg(std::vector<uint8_t> &data, const std::vector<item> &inv, const svc::settings &st)
{
    qorsim_jbod_mfg_scmd_t *req = nullptr;
    // Must come before req is used: it makes data long enough to hold the whole structure even
    // when the request was shorter.
    reply_buf r(data, sizeof(qorsim_jbod_mfg_scmd_t));
    req = r.fixed_as<qorsim_jbod_mfg_scmd_t>();
    std::string name(req->jbmf_name, strnlen(req->jbmf_name, sizeof req->jbmf_name));
    // Requests with jbmf_aside at zero skip this and go on to the lookup.
    if (req->jbmf_aside && setting_int(st, "fail_aside", 0) != 0)
        return {1, "qorsim: side A of " + name + " failed"};
    for (const item &it : inv) {
        if (it.kind == "cage" && cage_name(it) == name) {
            // put_mfg writes only the part numbers, so this clears what the request carried in the
            // rest.
            memset(&req->mfg_data, 0, sizeof req->mfg_data);
            put_mfg(req->mfg_data, it);
            return {};
        }
    }
    return {1, "qorsim: no cage " + name};
}

// Reports the modules of all nodes together; di_node in each record tells them apart.
answer dimm_info(std::vector<uint8_t> &data, const std::vector<item> &inv, uint32_t extra)
{
    reply_buf r(data, sizeof(qorsim_dimminfo_t));
    for (const item &it : inv) {
        if (it.kind != "dimm")
            continue;
        qorsim_dimm_entry_t d{};
        d.di_node = static_cast<uint32_t>(it.num("node"));
        d.di_info.mem_class = static_cast<uint32_t>(it.num("class"));
        d.di_info.slot_number = static_cast<uint32_t>(it.num("slot"));
        put_text(d.di_info.part_num, it.text("part"));
        r.add(d);
    }
    r.fixed_as<qorsim_dimminfo_t>()->di_dimm_count = r.count() + extra;
    return {};
}

answer ide_info(std::vector<uint8_t> &data, const std::vector<item> &inv, uint32_t extra)
{
    reply_buf r(data, sizeof(qorsim_ideinfo_t));
    for (const item &it : inv) {
        if (it.kind != "ide")
            continue;
        qorsim_ide_entry_t d{};
        d.ii_node = static_cast<uint32_t>(it.num("node"));
        // Taken from the fixture as given, not counted from the models, so the two may disagree.
        d.ii_info.disks_found = static_cast<uint32_t>(it.num("found"));
        put_text(d.ii_info.model[0], it.text("model0"));
        put_text(d.ii_info.model[1], it.text("model1"));
        r.add(d);
    }
    r.fixed_as<qorsim_ideinfo_t>()->ii_count = r.count() + extra;
    return {};
}

// The requested number goes into both the outer record and its inner port data.
answer iscsi_port(std::vector<uint8_t> &data, const std::vector<item> &inv, uint32_t extra)
{
    uint32_t nsp = read_req<qorsim_mciscsi_showport_t>(data).nsp;
    reply_buf r(data, sizeof(qorsim_mciscsi_showport_t));
    for (const item &it : inv) {
        if (it.kind == "iscsi" && it.num("nsp") == nsp) {
            qorsim_iscsi_port_t p{};
            p.nsp = nsp;
            p.tpgt = 1;
            put_port(p.port_inventory, it, nsp);
            r.add(p);
        }
    }
    r.fixed_as<qorsim_mciscsi_showport_t>()->port_count = r.count() + extra;
    return {};
}

// Lists all interfaces without their SFPs; those are asked for one port at a time through
// show_sfp.
answer list_addint(std::vector<uint8_t> &data, const std::vector<item> &inv, uint32_t extra)
{
    reply_buf r(data, sizeof(qorsim_mcnet_listaddint_t));
    for (const item &it : inv) {
        if (it.kind != "eth")
            continue;
        qorsim_nmla_addint_t a{};
        a.node = static_cast<uint32_t>(it.num("node"));
        a.slot = static_cast<uint32_t>(it.num("slot"));
        a.port = static_cast<uint32_t>(it.num("port"));
        put_text(a.model, it.text("model"));
        r.add(a);
    }
    r.fixed_as<qorsim_mcnet_listaddint_t>()->nmla_count = r.count() + extra;
    return {};
}

// The first matching port that has an sfp key wins. A port without the key gives the same status 1
// as an unknown port. Missing node, slot or port keys count as 0 in the match.
answer show_sfp(std::vector<uint8_t> &data, const std::vector<item> &inv)
{
    reply_buf r(data, sizeof(qorsim_mcnet_showsfp_t));
    qorsim_mcnet_showsfp_t *q = r.fixed_as<qorsim_mcnet_showsfp_t>();
    for (const item &it : inv) {
        if (it.kind == "eth" && it.num("node") == q->node && it.num("slot") == q->slot &&
            it.num("port") == q->port && it.has("sfp")) {
            memset(&q->sfp, 0, sizeof q->sfp);
            put_sfp(q->sfp, it, "sfp");
            return {};
        }
    }
    return {1, "qorsim: no SFP at that port"};
}

} // namespace

// False means the opcode is not handled here: nothing was sent and status is untouched. True means
// a reply was passed to mcall_reply and status holds its result, even when the lookup failed.
bool spn_answer(session &s, const qorsim_ipc_msg_t &m, std::vector<uint8_t> &data, const svc::settings &st,
                int *status)
{
    uint32_t op = m.msg_code;
    // Must agree with the switch below: an opcode added only here would fall to the default and be
    // answered by show_sfp.
    static const uint32_t ops[] = {15, 156, 198, 213, 362, 363, 390, 582, 598};
    if (std::find(std::begin(ops), std::end(ops), op) == std::end(ops))
        return false;
    std::string o = std::to_string(op);
    long long delay = setting_int(st, "delay_" + o, 0);
    if (delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    // Decided before the fixture is read, so a forced failure does not depend on it. The size
    // passed on is the one in the request's own header.
    int fail = static_cast<int>(setting_int(st, "fail_" + o, 0));
    if (fail != 0) {
        mcall_reply(s, m, data, fail, "qorsim: fail_" + o, hdr_of(data)->mc_size);
        *status = fail;
        return true;
    }
    // The cast wraps, so -1 makes the claimed count one less than the records sent.
    uint32_t extra = static_cast<uint32_t>(setting_int(st, "extra_count_" + o, 0));
    // Read anew for each request, so edits to the fixture show in the next answer.
    std::vector<item> inv = read_fixture(setting(st, "spn_fixture", ""));
    answer a;
    switch (op) {
    case 15: a = show_disks(data, inv, extra); break;
    case 156: a = show_port(data, inv, extra); break;
    case 198: a = show_jbod(data, inv, extra); break;
    case 213: a = jbod_mfg(data, inv, st); break;
    case 362: a = dimm_info(data, inv, extra); break;
    case 363: a = ide_info(data, inv, extra); break;
    case 390: a = iscsi_port(data, inv, extra); break;
    case 582: a = list_addint(data, inv, extra); break;
    default: a = show_sfp(data, inv); break;
    }
    uint32_t used = static_cast<uint32_t>(data.size());
    long long cut = setting_int(st, "short_" + o, 0);
    // Can only shorten, and not below the call header: with 500 bytes built, 100 sends 100 if the
    // header fits in that, and 1 sends just QORSIM_MCALL_HDR. Larger values have no effect, and
    // the status is kept.
    if (cut > 0 && static_cast<uint64_t>(cut) < used)
        used = std::max<uint32_t>(static_cast<uint32_t>(cut), QORSIM_MCALL_HDR);
    mcall_reply(s, m, data, a.status, a.text, used);
    *status = a.status;
    return true;
}

} // namespace qorsim::svcd
