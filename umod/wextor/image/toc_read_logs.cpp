// The log replay of a read and the check of a log chain.
//
// The log is read into a buffer twice its length (the second half a copy
// of the first) so that a record that wraps from the log's end to its start
// is read in one piece.  Invariants of the walk:
//  1. Every position is below the log length L, and every record (header
//     and th_toc_len bytes) is at most L long, so a record read at a
//     position never passes the doubled buffer.
//  2. Every entry lies inside its record and inside the image it is
//     copied into.
//  3. A chain that has not reached its target generation after one lap of
//     the log is broken: it would otherwise replay records of an older
//     round of the log.
// A log record that fits neither base stops the process (corruption that
// must not be patched over), except in reads from dump files, where it is
// a failed read.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "qor_toc.h"
#include "toc_read_impl.h"

using namespace wextor_read;

namespace {

using ull = unsigned long long;
constexpr uint64_t log_max = TOC_LOG_BUF_BYTES / 2;

struct log_source {
    toc_info_t *ti;
    node_t node;
    uint64_t handle;
    uint64_t wwn;
    const char *prefix;
    bool files() const { return has_prefix(prefix); }
    bool from_memory() const { return memory_log_present && !files(); }
};

status_t failed_read(const log_source &s, char *reason)
{
    wextor_brief_print(s.wwn, "Failed to read toc data from %016llX\n", static_cast<ull>(s.wwn));
    set_reason(reason, "Unable to read TOC");
    return 1;
}

// The log bytes into buf; *log_len (bytes read), *ring_len (L) and
// *circular set.  A circular log is doubled.
status_t load_log(const log_source &s, uint32_t version, const toc_header_t *h, uint8_t *buf,
                  uint64_t *log_len, uint64_t *ring_len, bool *circular_out, char *reason)
{
    uint64_t ring = s.ti->ti_log_size;
    std::string logs;
    if (s.files()) {
        logs = dump_path(s.prefix, "_logs");
        errno = 0;
        int64_t n = file_size(logs);
        if (n < 0) {
            qor_print("Unable to open %s: %s\n", logs.c_str(),
                      errno ? strerror(errno) : "Not a regular file");
            set_reason(reason, "Unable to read TOC");
            return 1;
        }
        if (static_cast<uint64_t>(n) > log_max || n % DBLK_UNTAGGED_SZ != 0)
            return failed_read(s, reason);
        ring = static_cast<uint64_t>(n);
    }
    const bool circular = version > TH_VER_CRC - 1;
    uint64_t len = !circular ? h->th_log_used : version <= 130 ? log_max : ring;
    if (len == 0 || len > log_max || (s.from_memory() && len > ring))
        return failed_read(s, reason);
    int rc;
    if (s.from_memory()) {
        memcpy(buf, s.ti->ti_mem_log, len);
        rc = 0;
    } else if (s.files()) {
        rc = len % DBLK_UNTAGGED_SZ
                 ? 1
                 : read_from_file(logs.c_str(), buf, static_cast<uint32_t>(len / DBLK_UNTAGGED_SZ), 0);
    } else {
        QOR_ASSERT(len % DBLK_UNTAGGED_SZ == 0);
        rc = read_from_disk_handle(s.node, s.handle, buf, static_cast<uint32_t>(len / DBLK_UNTAGGED_SZ),
                                   TOC_LOG_BLOCK);
    }
    if (rc != 0)
        return failed_read(s, reason);
    if (circular)
        memcpy(buf + len, buf, len);
    *log_len = len;
    *ring_len = ring;
    *circular_out = circular;
    return 0;
}

struct replay {
    const log_source &s;
    toc_header_t *image;
    uint64_t capacity;
    uint32_t base_gen;
    uint32_t hsize;
    uint32_t count;
    char *reason;
};

status_t invalid_entry(const replay &r, uint32_t i)
{
    wextor_brief_print(r.s.wwn, "Incorrect log entry length in log %u of %u on %016llX\n", i, r.count,
                       static_cast<ull>(r.s.wwn));
    set_reason(r.reason, "Invalid log entry");
    return 1;
}

// Copy the entries of one record into the image (records at or below the
// base's generation are walked, not applied).
status_t apply_entries(const replay &r, const uint8_t *rec, const toc_header_t &rh, uint32_t i)
{
    const uint64_t end = static_cast<uint64_t>(r.hsize) + rh.th_toc_len;
    uint64_t pos = r.hsize;
    const bool apply = rh.th_generation > r.base_gen;
    for (uint32_t e = 0; e < rh.th_log_cnt; e++) {
        if (end - pos < sizeof(uint32_t))
            return invalid_entry(r, i);
        uint32_t id, offset, len;
        memcpy(&id, rec + pos, sizeof id);
        if (id == TLG_STRUCT_ID_V2 && end - pos >= sizeof(toc_log_v2_t)) {
            toc_log_v2_t l;
            memcpy(&l, rec + pos, sizeof l);
            len = l.tlg_len;
            pos += sizeof l;
            if (rh.th_base_tocgen == r.base_gen)
                offset = l.tlg_offset;
            else if (rh.th_old_base_tocgen == r.base_gen)
                offset = l.tlg_old_offset;
            else if (apply) {
                if (!r.s.files())
                    qor_panic("Log %u of %u can not be applied against base generation %d\n", i, r.count,
                              static_cast<int>(r.base_gen));
                return invalid_entry(r, i);
            } else
                offset = 0;
        } else if (id == TLG_STRUCT_ID_V1 && end - pos >= sizeof(toc_log_v1_t)) {
            toc_log_v1_t l;
            memcpy(&l, rec + pos, sizeof l);
            len = l.tlg_len;
            offset = l.tlg_offset;
            pos += sizeof l;
        } else {
            return invalid_entry(r, i);
        }
        if (len > end - pos)
            return invalid_entry(r, i);
        if (apply) {
            if (static_cast<uint64_t>(offset) + len > r.capacity)
                return invalid_entry(r, i);
            memcpy(reinterpret_cast<uint8_t *>(r.image) + offset, rec + pos, len);
        }
        pos += len;
    }
    return 0;
}

} // namespace

extern "C" {

status_t read_logs(toc_info_t *ti, node_t node, uint64_t handle, uint64_t wwn, const char *prefix,
                   uint32_t version, const toc_header_t *header, toc_header_t *image, uint32_t stop_gen,
                   char *reason, uint32_t *mtoc_len)
{
    const uint32_t bgen = image->th_generation;
    if (bgen == header->th_generation || (stop_gen != 0 && bgen == stop_gen)) {
        ti->ti_base_tocgen = bgen;
        if (image->th_version > TH_VER_CRC - 1)
            image->th_log_start = 0;
        *mtoc_len = image->th_mtoc_len;
        return 0;
    }
    log_source s{ti, node, handle, wwn, prefix};
    std::unique_ptr<uint8_t, decltype(&free)> buf(static_cast<uint8_t *>(malloc(TOC_LOG_BUF_BYTES)), free);
    if (buf == nullptr)
        return failed_read(s, reason);
    uint64_t len = 0, l_size = 0;
    bool ring = false;
    if (load_log(s, version, header, buf.get(), &len, &l_size, &ring, reason) != 0)
        return 1;
    const uint8_t *log = buf.get();

    uint64_t pos = ring ? header->th_log_start : 0;
    if (pos >= len || len - pos < TH_SIZE_OLD) {
        wextor_brief_print(wwn, "Log start %llu on %016llX lies outside the log\n", static_cast<ull>(pos),
                           static_cast<ull>(wwn));
        set_reason(reason, "Invalid log entry");
        return 1;
    }
    toc_header_t first;
    memcpy(&first, log + pos, TH_SIZE_OLD);
    if (first.th_version < TH_VER_EARLIEST || first.th_version > TH_VER_LATEST) {
        wextor_brief_print(wwn, "Log %u on %016llX claims version %u, which is out of range.\n", 0u,
                           static_cast<ull>(wwn), first.th_version);
        set_reason(reason, "Cannot understand version %u", first.th_version);
        return 1;
    }
    replay r{s,
             image,
             ti->ti_toc_alloc_size,
             bgen,
             header_size(first.th_version),
             header->th_generation - first.th_generation,
             reason};
    uint32_t target = header->th_generation;
    if (stop_gen != 0 && stop_gen < target)
        target = stop_gen < first.th_generation ? first.th_generation : stop_gen;

    uint64_t walked = 0, last_pos = 0;
    bool unsafe = ti->ti_unsafe_to_checkpoint != 0;
    toc_header_t rh{};
    for (uint32_t i = 0;; i++) {
        const uint8_t *rec = log + pos;
        // pos < len; the doubled copy holds len more bytes behind it.
        uint64_t avail = ring ? len : len - pos;
        uint8_t block[DBLK_UNTAGGED_SZ] = {};
        memcpy(block, rec, avail < r.hsize ? avail : r.hsize);
        if (avail < r.hsize || translate_toc_header(&rh, block) != 0 || check_toc_header_crc(&rh) != 0) {
            wextor_brief_print(wwn, "Mismatch of header CRC in log %u of %u on %016llX\n", i, r.count,
                               static_cast<ull>(wwn));
            set_reason(reason, "Mismatch of header CRC");
            return 1;
        }
        if (static_cast<uint64_t>(r.hsize) + rh.th_toc_len > avail)
            return invalid_entry(r, i);
        if (build_crc32(rec + r.hsize, rh.th_toc_len) != rh.th_data_crc32) {
            wextor_brief_print(wwn, "Mismatch of data CRC in log %u of %u on %016llX\n", i, r.count,
                               static_cast<ull>(wwn));
            set_reason(reason, "Mismatch of data CRC");
            return 1;
        }
        last_pos = pos;
        if (apply_entries(r, rec, rh, i) != 0)
            return 1;
        memcpy(image, rec, r.hsize);
        if (version > TH_VER_CRC - 1)
            unsafe = rh.th_old_base_tocgen != 0;
        uint64_t rec_len = round_up(pos + r.hsize + rh.th_toc_len, DBLK_UNTAGGED_SZ) - pos;
        walked += rec_len;
        pos += rec_len;
        if (ring)
            pos %= len;
        if (rh.th_generation == target)
            break;
        if (rh.th_generation > target || walked >= len || (!ring && len - pos < r.hsize))
            return invalid_entry(r, i);
    }
    ti->ti_base_tocgen = rh.th_base_tocgen;
    ti->ti_current_log_start = rh.th_log_start;
    ti->ti_next_log_offset = static_cast<uint32_t>(pos);
    ti->ti_unwritten_log_start = ti->ti_next_log_offset;
    ti->ti_unwritten_log_end = ti->ti_next_log_offset;
    ti->ti_last_log_pos = static_cast<uint32_t>(last_pos);
    ti->ti_unsafe_to_checkpoint = unsafe;
    if (s.files())
        ti->ti_log_size = static_cast<uint32_t>(l_size);
    if (!s.from_memory())
        memcpy(ti->ti_mem_log, log, len);
    *mtoc_len = image->th_mtoc_len;
    return 0;
}

int is_log_checksum_valid(toc_info_t *ti, const uint8_t *log, uint32_t position, uint32_t generation)
{
    const uint64_t len = ti->ti_log_size;
    if (log == nullptr || len == 0 || len > log_max || position >= len)
        return 0;
    std::unique_ptr<uint8_t, decltype(&free)> buf(static_cast<uint8_t *>(malloc(2 * len)), free);
    if (buf == nullptr)
        return 0;
    memcpy(buf.get(), log, len);
    memcpy(buf.get() + len, log, len);
    toc_header_t h;
    memcpy(&h, buf.get() + position, sizeof h);
    if (h.th_version < TH_VER_CRC || h.th_version > TH_VER_LATEST || !toc_header_crc_valid(&h) ||
        h.th_log_start >= len)
        return 0;
    uint64_t pos = h.th_log_start, walked = 0;
    while (walked < len) {
        const auto *rec = reinterpret_cast<const toc_header_t *>(buf.get() + pos);
        toc_header_t rh;
        memcpy(&rh, rec, TH_SIZE_OLD);
        uint32_t hsize = rh.th_version <= TH_VER_LATEST ? header_size(rh.th_version) : 0;
        if (hsize == 0 || static_cast<uint64_t>(hsize) + rh.th_toc_len > len ||
            !toc_header_data_crc_valid(rec))
            return 0;
        if (rh.th_generation == generation)
            return 1;
        uint64_t rec_len = round_up(pos + hsize + rh.th_toc_len, DBLK_UNTAGGED_SZ) - pos;
        walked += rec_len;
        pos = (pos + rec_len) % len;
    }
    return 0;
}

} // extern "C"
