// The fabricator's layouts.  A TOC of generations 1 .. head: generation 1
// is the given marker area, each change makes the next.  The current base
// holds generation base_gen (the old base old_base_gen) compressed; the
// log holds one record per generation from log_first to head, from
// log_start on, each at the next multiple of 512, wrapping at the log's
// end.  Every record carries one entry (its change) and the header of its
// generation; the header blocks hold the head's header and, in the other
// block, an older one or an empty header.
#include "toc_fab.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>

#include "qor_toc.h"
#include "toc_update.h"
#include "toc_rules.h"
#include "toc_rules_gen.h"
#include "toc_walk.h"

namespace toc_fab {

namespace {

// Turns a spec into TOC bytes in memory, then lays those bytes out as files. build replays the
// changes over one growing area, compresses the bases on the way, places the log records and only
// then makes headers, since header_of reads the lengths, positions and base size stored in the
// fabricated struct. The write functions take that struct as it stands, so hand edits go between
// build and the writing, with seal_block after any header change. The sample areas, labels, disk
// slots and updates further down are separate helpers.
const uint8_t fab_uuid[16] = {0x5e, 0xed, 0x00, 0x32, 0x10, 0x20, 0x40, 0x80,
                              0x91, 0xa2, 0xb3, 0xc4, 0xd5, 0xe6, 0xf7, 0x08};

// Rounds up to whole blocks: 0 stays 0, 1 becomes 512, 512 stays and 600 becomes 1024.
uint32_t pad512(uint64_t n)
{
    return static_cast<uint32_t>((n + 511) / 512 * 512);
}

// Must come after the last header field is set, as a later change to a covered field leaves the
// CRC stale.
void seal(toc_header_t &h)
{
    h.th_crc32 = build_crc32(&h, TH_CRC_BYTES);
}

// Room is first zlib's worst case for this input, and compress2 then lowers it to the real
// compressed size. The header can therefore be filled in only after compressing. Its th_disk_len
// leaves out the zero fill up to 512, while header_of takes the filled size of the base.
bytes compress_base(const bytes &area, uint32_t generation, int level)
{
    uLongf room = compressBound(area.size());
    bytes out(TH_SIZE + room);
    compress2(out.data() + TH_SIZE, &room, area.data(), area.size(), level);
    toc_header_t h{};
    h.th_struct_id = TH_STRUCT_ID;
    h.th_version = TH_VER_LATEST;
    h.th_generation = generation;
    h.th_toc_len = static_cast<uint32_t>(room);
    h.th_disk_len = static_cast<uint32_t>(TH_SIZE + room);
    h.th_uncompressed_len = static_cast<uint32_t>(area.size());
    h.th_mtoc_len = h.th_uncompressed_len;
    h.th_base_tocgen = generation;
    memcpy(h.th_uuid, fab_uuid, sizeof h.th_uuid);
    seal(h);
    memcpy(out.data(), &h, sizeof h);
    out.resize(pad512(TH_SIZE + room), 0);
    return out;
}

// The log entry is a toc_log_v2_t, with the change's offset in both offset fields, followed by the
// new bytes. An empty change gives the bare struct.
bytes entry_bytes(const change &c)
{
    toc_log_v2_t l{TLG_STRUCT_ID_V2, c.offset, c.offset, static_cast<uint32_t>(c.data.size())};
    bytes b(sizeof l + c.data.size());
    memcpy(b.data(), &l, sizeof l);
    if (!c.data.empty())
        memcpy(b.data() + sizeof l, c.data.data(), c.data.size());
    return b;
}

// With trunc false an existing file keeps its size and its other bytes, which lets several parts
// go into one image. A short write counts as failure, and the descriptor is closed whether or not
// the write worked.
bool write_file(const std::string &path, const bytes &b, off_t at = 0, bool trunc = true)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (trunc ? O_TRUNC : 0), 0644);
    if (fd < 0)
        return false;
    bool ok = b.empty() || pwrite(fd, b.data(), b.size(), at) == static_cast<ssize_t>(b.size());
    return close(fd) == 0 && ok;
}

} // namespace

// Needs f's area lengths, bases and record positions already filled in for g.
toc_header_t header_of(const spec &s, const fabricated &f, uint32_t g)
{
    toc_header_t h{};
    h.th_struct_id = TH_STRUCT_ID;
    h.th_version = TH_VER_LATEST;
    h.th_generation = g;
    h.th_mtoc_len = f.area_len[g];
    h.th_uncompressed_len = h.th_mtoc_len;
    h.th_total_tocs = s.total_tocs;
    h.th_base_toc_offset = static_cast<uint32_t>(f.base_block * 512);
    h.th_base_len = static_cast<uint32_t>(f.base.size());
    h.th_disk_len = h.th_base_len;
    // A fixed start plus the generation keeps the output repeatable and makes newer headers carry
    // later times.
    h.th_modified_time = 1700000000u + g;
    memcpy(h.th_uuid, fab_uuid, sizeof h.th_uuid);
    h.th_base_tocgen = s.base_gen;
    h.th_log_start = s.log_start;
    if (s.old_base_gen != 0) {
        h.th_old_base_tocgen = s.old_base_gen;
        h.th_old_mtoc_len = f.area_len[s.old_base_gen];
        h.th_old_base_toc_offset = static_cast<uint32_t>(f.old_base_block * 512);
    }
    // Generation 1 comes from no change, and generations before log_first have no record, so their
    // log fields stay zero. Change 0 makes generation 2, hence the index g - 2.
    if (g >= s.log_first && g >= 2) {
        bytes e = entry_bytes(s.changes[g - 2]);
        h.th_toc_len = static_cast<uint32_t>(e.size());
        h.th_log_cnt = 1;
        h.th_data_crc32 = build_crc32(e.data(), e.size());
        uint32_t end = f.record_pos[g] + pad512(TH_SIZE + e.size());
        // Bytes from log_start to the end of this record, across the wrap if need be. With a log
        // of 4096 starting at 3072 and records of 512, the first ends at 3584 and gives 512; the
        // third sits at 0, ends at 512 and gives 512 + 4096 - 3072 = 1536.
        h.th_log_used = end >= s.log_start ? end - s.log_start : end + s.log_len - s.log_start;
    }
    seal(h);
    return h;
}

// Works on a copy, so the block needs no particular alignment.
void seal_block(uint8_t *block)
{
    toc_header_t h;
    memcpy(&h, block, sizeof h);
    seal(h);
    memcpy(block, &h, sizeof h);
}

fabricated build(const spec &s)
{
    fabricated f;
    f.head = static_cast<uint32_t>(s.changes.size()) + 1;
    // Indexed by generation, so slot 0 is unused.
    f.areas.resize(f.head + 1);
    f.area_len.assign(f.head + 1, 0);
    const uint64_t place = toc_base_place_blocks(s.k_blocks);
    f.base_block = TOC_BASE_A_BLOCK;
    if (s.old_base_gen != 0)
        f.old_base_block = TOC_BASE_A_BLOCK + place;
    bytes a = s.area;
    for (uint32_t g = 1; g <= f.head; g++) {
        if (g >= 2) {
            const change &c = s.changes[g - 2];
            // Offsets count from the image start, header included, while the area begins after the
            // header. An offset must thus be at least TH_SIZE, and one of TH_SIZE plus the area's
            // length appends.
            size_t at = c.offset - TH_SIZE;
            if (a.size() < at + c.data.size())
                a.resize(at + c.data.size(), 0);
            memcpy(a.data() + at, c.data.data(), c.data.size());
        }
        // The length and the bases must be taken here, because the next round changes the area in
        // place. An old_base_gen of 0 matches no round, as g starts at 1.
        f.area_len[g] = static_cast<uint32_t>(a.size());
        if (g == s.base_gen)
            f.base = compress_base(a, g, s.level);
        if (g == s.old_base_gen)
            f.old_base = compress_base(a, g, s.level);
        if (s.keep_areas)
            f.areas[g] = a;
    }

    f.log.assign(s.log_len, 0);
    f.record_pos.assign(f.head + 1, 0);
    uint32_t pos = s.log_start;
    // Positions advance by the padded record size, the same size the copying loop below writes.
    // log_first must be at least 2, since a lower value ends both loops at once and leaves the log
    // zeroed.
    for (uint32_t g = s.log_first; g <= f.head && g >= 2; g++) {
        f.record_pos[g] = pos;
        bytes e = entry_bytes(s.changes[g - 2]);
        pos = toc_log_next_pos(s.log_len, pos, pad512(TH_SIZE + e.size()));
    }
    for (uint32_t g = s.log_first; g <= f.head && g >= 2; g++) {
        toc_header_t h = header_of(s, f, g);
        bytes rec(pad512(TH_SIZE + h.th_toc_len), 0);
        memcpy(rec.data(), &h, sizeof h);
        bytes e = entry_bytes(s.changes[g - 2]);
        memcpy(rec.data() + TH_SIZE, e.data(), e.size());
        toc_log_copy_in(f.log.data(), s.log_len, f.record_pos[g], rec.data(), rec.size());
        // Ends as the head's position, or stays 0 when log_first lies past the head and the log is
        // empty.
        f.newest_pos = f.record_pos[g];
    }

    f.pheaders.assign(2 * DBLK_UNTAGGED_SZ, 0);
    toc_header_t newest = header_of(s, f, f.head);
    toc_header_t other{};
    // The empty header carries only its struct id and version: generation 0, and no seal.
    if (s.second_empty) {
        other.th_struct_id = TH_STRUCT_ID;
        other.th_version = TH_VER_LATEST;
    } else {
        // Without a second_gen this is the generation before the head; with head 1 both blocks
        // hold the same header.
        uint32_t g2 = s.second_gen ? s.second_gen : (f.head > 1 ? f.head - 1 : 1);
        other = header_of(s, f, g2);
    }
    uint8_t *newest_at = f.pheaders.data() + (s.newest_in_block18 ? DBLK_UNTAGGED_SZ : 0);
    uint8_t *other_at = f.pheaders.data() + (s.newest_in_block18 ? 0 : DBLK_UNTAGGED_SZ);
    memcpy(newest_at, &newest, sizeof newest);
    memcpy(other_at, &other, sizeof other);
    return f;
}

bool write_dump(const fabricated &f, const std::string &prefix)
{
    bool ok = write_file(prefix + "_pheaders", f.pheaders) && write_file(prefix + "_base0", f.base) &&
              write_file(prefix + "_logs", f.log);
    if (ok && !f.old_base.empty())
        ok = write_file(prefix + "_base1", f.old_base);
    return ok;
}

bool write_disk_image(const fabricated &f, const std::string &path, uint64_t blocks)
{
    // Sets the full size first without writing data, which leaves the gaps as holes. The parts are
    // then written with trunc false, since truncating would drop the size and the parts already
    // placed.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(blocks * 512)) != 0) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    close(fd);
    bool ok = write_file(path, f.pheaders, TOC_PHEADER_BLOCK0 * 512, false) &&
              write_file(path, f.log, TOC_LOG_BLOCK * 512, false) &&
              write_file(path, f.base, static_cast<off_t>(f.base_block * 512), false);
    if (ok && !f.old_base.empty())
        ok = write_file(path, f.old_base, static_cast<off_t>(f.old_base_block * 512), false);
    return ok;
}

bool write_memory_log(const fabricated &f, const std::string &path)
{
    return write_file(path, f.log);
}

namespace {

// The PD ids of the disk and chunklet-status records of a sample area,
// ones the index takes, and the chunklet position 0.
void set_disk_ids(unsigned type, unsigned id, bytes &rec)
{
    // Copies as many bytes as v's type has, so each caller's cast must match the width of the
    // field.
    auto put = [&rec](size_t off, auto v) { memcpy(rec.data() + off, &v, sizeof v); };
    if (type == PD_TYPE) {
        put(offsetof(toc_pd_entry_t, tp_id), static_cast<uint32_t>(id));
    } else if (type == PDCH_STATUS_TYPE) {
        put(offsetof(toc_pd_chunk_status_t, tc_pdid), static_cast<uint16_t>(id));
        put(offsetof(toc_pd_chunk_status_t, tc_pdpos), uint32_t{0});
    }
}

} // namespace

bytes sample_area(unsigned n, uint32_t seed)
{
    bytes area;
    unsigned type = 1;
    for (unsigned i = 0; i < n; i++) {
        // Steps through 1 to LAST_TYPE - 1 and back to 1, passing over types without an assigned
        // rule. With a LAST_TYPE of 5, 3 goes to 4 and 4 to 1.
        while (!toc_type_rules[type].assigned)
            type = type % (LAST_TYPE - 1) + 1;
        const toc_type_rule &r = toc_type_rules[type];
        bytes rec(r.size + (r.tail_rule == TOC_TAIL_TEXT ? 1 : 0));
        // Capital letters that shift with the record and the seed: for record 0 and seed 0 they
        // run A, H, O, V, C.
        for (size_t b = 0; b < rec.size(); b++)
            rec[b] = static_cast<uint8_t>('A' + (b * 7 + i + seed) % 26);
        // The letters would otherwise read as a huge count, while the record has no tail elements.
        if (r.tail_rule == TOC_TAIL_COUNT || r.tail_rule == TOC_TAIL_BYTES)
            memset(rec.data() + r.count_off, 0, r.count_size);
        if (r.tail_rule == TOC_TAIL_TEXT)
            rec.back() = 0;
        // Must follow the filler, which would leave ids far out of range.
        set_disk_ids(type, i % TI_MAX_DISKS, rec);
        toc_marker_t tm{TM_STRUCT_ID, static_cast<uint8_t>(type), 1, static_cast<uint16_t>(rec.size())};
        const auto *p = reinterpret_cast<const uint8_t *>(&tm);
        area.insert(area.end(), p, p + TM_SIZE);
        area.insert(area.end(), rec.begin(), rec.end());
        type = type % (LAST_TYPE - 1) + 1;
    }
    return area;
}

namespace {

// Copies the record's raw bytes, so T must be a plain struct whose size fits the marker's 16-bit
// length.
template <typename T>
void append_record(bytes &area, uint8_t type, const T &rec)
{
    toc_marker_t tm{TM_STRUCT_ID, type, 1, static_cast<uint16_t>(sizeof(T))};
    const auto *m = reinterpret_cast<const uint8_t *>(&tm);
    const auto *r = reinterpret_cast<const uint8_t *>(&rec);
    area.insert(area.end(), m, m + TM_SIZE);
    area.insert(area.end(), r, r + sizeof(T));
}

} // namespace

// The order matters to callers: the cluster record is marker 0, the disks follow from 1, and the
// empty record is marker toc_wwns.size() + 1.
bytes disk_area(const std::vector<uint64_t> &toc_wwns, uint32_t onlines)
{
    bytes area;
    toc_cluster_entry_t cl{};
    cl.tc_onlines = onlines;
    append_record(area, CLUSTER_TYPE, cl);
    for (size_t i = 0; i < toc_wwns.size(); i++) {
        toc_pd_entry_t pd{};
        pd.tp_id = static_cast<uint32_t>(i);
        pd.tp_wwn = toc_wwns[i];
        pd.tp_is_toc_pd = 1;
        append_record(area, PD_TYPE, pd);
    }
    toc_empty_v2 spare{};
    append_record(area, EMPTY_TYPE, spare);
    return area;
}

bytes label_block(uint64_t wwn, uint32_t sysid, const char *sysname)
{
    label_header_t l{};
    l.lh_magic = QOR_LABEL_MAGIC;
    l.lh_sysid = sysid;
    memcpy(l.lh_sysname, sysname, strnlen(sysname, sizeof(l.lh_sysname))); // 32 characters fill the field
    l.lh_wwn = wwn;
    l.lh_crc32 = build_crc32_label(&l, LH_CRC_BYTES);
    bytes b(512, 0);
    memcpy(b.data(), &l, sizeof l);
    return b;
}

bool write_label(const bytes &label, const std::string &prefix)
{
    return write_file(prefix + "_label", label);
}

// Skips m markers by their stored lengths and aims at the byte just after the next marker header.
// For a first record of 20 bytes and m = 1 that is TH_SIZE + 2 * TM_SIZE + 20. The area must hold
// more than m markers. One byte is replaced and no length changes, so offsets taken from
// generation 1 hold for later generations.
change touch_marker(const bytes &area, unsigned m, uint8_t value)
{
    size_t off = 0;
    for (unsigned i = 0; i < m && off + TM_SIZE <= area.size(); i++) {
        uint16_t len;
        memcpy(&len, area.data() + off + offsetof(toc_marker_t, tm_len), sizeof len);
        off += TM_SIZE + len;
    }
    return change{static_cast<uint32_t>(TH_SIZE + off + TM_SIZE), bytes{value}};
}

// Fields not set here, and slots from n on, keep what they held.
void toc_disks(toc_info_t *ti, int n, uint64_t wwn0, int state)
{
    for (int i = 0; i < n; i++) {
        toc_info_disk_t &e = ti->ti_disks[i];
        e.tid_id = static_cast<uint32_t>(i + 1);
        e.tid_wwn = wwn0 + static_cast<uint64_t>(i);
        e.tid_is_toc_pd = 1;
        e.tid_toc_state = state;
        e.tid_devtype = 1; // devtype_fc
    }
    ti->ti_disks_end = static_cast<uint32_t>(n);
}

bytes fake_update(uint32_t id, const bytes &data)
{
    // Counts the marker, the 8 bytes of id and length, and the data, but not the update entry
    // before them. The marker's own length leaves the marker out as well: 10 bytes of data give
    // TM_SIZE + 18 here and 18 there.
    uint32_t len = TM_SIZE + 8 + static_cast<uint32_t>(data.size());
    bytes u(sizeof(mcts_updatetoc_marker_t) + len);
    mcts_updatetoc_marker_t e{};
    e.type = FAKE_TYPE;
    e.id[0] = id;
    e.marker_length = len;
    memcpy(u.data(), &e, sizeof e);
    toc_marker_t m{TM_STRUCT_ID, FAKE_TYPE, 0, static_cast<uint16_t>(8 + data.size())};
    memcpy(u.data() + sizeof e, &m, TM_SIZE);
    uint32_t head[2] = {id, static_cast<uint32_t>(data.size())};
    memcpy(u.data() + sizeof e + TM_SIZE, head, sizeof head);
    if (!data.empty())
        memcpy(u.data() + sizeof e + TM_SIZE + 8, data.data(), data.size());
    return u;
}

} // namespace toc_fab
