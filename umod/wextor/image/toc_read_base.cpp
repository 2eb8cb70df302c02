// The base image of a read: which place (the old base first while one is
// named, then the current one), the read of th_base_len bytes and of what
// th_disk_len adds, the header checks and the decompression.
//
// A base length of 0 means the TOC has no base although one is required:
// only a read from a TOC disk answers it with the cluster-wide reboot into
// a manual start-up; dump files and the memory log give "Corrupt TOC".
// Base lengths are bounded by their place (one base place of the largest
// chunklet on a disk, the file's size in a dump) before they size a buffer.
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "qor_toc.h"
#include "toc_read_impl.h"

using namespace wextor_read;

namespace {

using ull = unsigned long long;

// One candidate location of the base, with the marker length and generation the header gives for
// it. The marker length goes back to the caller only when this place was read successfully.
struct base_place {
    bool old;
    uint32_t offset; // bytes from the disk's start
    uint32_t mtoc_len;
    uint32_t generation;
};

// The arguments shared by both tries. It owns nothing: the pointers belong to the caller of
// read_base_toc and must outlive the call.
struct base_read {
    toc_info_t *ti;
    node_t node;
    uint64_t handle;
    uint64_t wwn;
    const char *prefix;
    const toc_header_t *h;
    char *reason;
    bool files() const { return has_prefix(prefix); }
    bool from_memory() const { return memory_log_present && !files(); }
};

// A dump file that is missing or not regular gives a limit of 0, so the non-zero base length is
// then refused before anything is allocated.
uint64_t place_limit(const base_read &r)
{
    if (r.files()) {
        int64_t n = file_size(dump_path(r.prefix, "_base0"));
        return n < 0 ? 0 : static_cast<uint64_t>(n);
    }
    return toc_base_place_blocks(TOC_CHUNK_BLOCKS_DIF) * DBLK_UNTAGGED_SZ;
}

// Counts whole blocks, so from, len and the place's offset must be multiples of the block size;
// the divisions would silently drop a remainder. A dump holds a single base file, so the offset is
// ignored there and both places read the same bytes.
int read_bytes(const base_read &r, const base_place &p, uint8_t *buf, uint64_t from, uint64_t len)
{
    uint32_t count = static_cast<uint32_t>(len / DBLK_UNTAGGED_SZ);
    if (r.files())
        return read_from_file(dump_path(r.prefix, "_base0").c_str(), buf, count, from / DBLK_UNTAGGED_SZ);
    return read_from_disk_handle(r.node, r.handle, buf, count, (p.offset + from) / DBLK_UNTAGGED_SZ);
}

// The memory log names a base that a disk may no longer hold: its first
// block must be of this TOC and of the expected generation.
bool place_holds_base(const base_read &r, const base_place &p)
{
    uint8_t block[DBLK_UNTAGGED_SZ];
    if (read_from_disk_handle(r.node, r.handle, block, 1, p.offset / DBLK_UNTAGGED_SZ) != 0)
        return false;
    toc_header_t b;
    memcpy(&b, block, sizeof b);
    // The generation may be the base's own or that of the header itself. The uuid must match as
    // well, since another TOC could carry the same generation number.
    return (b.th_generation == p.generation || b.th_generation == r.h->th_generation) &&
           memcmp(b.th_uuid, r.h->th_uuid, sizeof b.th_uuid) == 0;
}

status_t corrupt(const base_read &r)
{
    set_reason(r.reason, "Corrupt TOC");
    return 1;
}

// Returns 0 with image and *mtoc_len filled, 1 with a reason set, or 150 without a reason when the
// place does not hold the memory log's base. The caller decides whether 150 leads to the other
// place or is final.
status_t read_place(const base_read &r, const base_place &p, toc_header_t *image, uint64_t key,
                    bool first_try, uint32_t *mtoc_len)
{
    const uint64_t limit = place_limit(r);
    const uint32_t base_len = r.h->th_base_len;
    if (!r.files() && p.offset % DBLK_UNTAGGED_SZ != 0) {
        wextor_brief_print(key, "Base TOC offset %u from %016llX is not a multiple of the block size\n",
                           p.offset, static_cast<ull>(r.wwn));
        return corrupt(r);
    }
    if (r.from_memory() && !place_holds_base(r, p))
        return 150;
    if (base_len > limit) {
        wextor_brief_print(key, "Base TOC length %u from %016llX is larger than its place\n", base_len,
                           static_cast<ull>(r.wwn));
        return corrupt(r);
    }
    // The first read uses the header's th_base_len for either place. The length recorded in the
    // base itself is known only after that and may ask for more.
    uint64_t have = base_len;
    std::unique_ptr<uint8_t, decltype(&free)> cbuf(static_cast<uint8_t *>(malloc(have)), free);
    bool ok = cbuf != nullptr && read_bytes(r, p, cbuf.get(), 0, have) == 0;
    if (ok) {
        uint32_t disk_len;
        memcpy(&disk_len, cbuf.get() + offsetof(toc_header_t, th_disk_len), sizeof disk_len);
        // Only the missing tail is fetched: with 4 blocks read and a th_disk_len that rounds up to
        // 6, the second read takes blocks 4 and 5. A smaller th_disk_len needs no second read.
        uint64_t need = round_up(disk_len, DBLK_UNTAGGED_SZ);
        if (need > have) {
            if (need > limit) {
                wextor_brief_print(key, "Base TOC on %016llX claims %u bytes, more than its place\n",
                                   static_cast<ull>(r.wwn), disk_len);
                return corrupt(r);
            }
            auto *grown = static_cast<uint8_t *>(realloc(cbuf.get(), need));
            ok = grown != nullptr;
            if (ok) {
                // realloc has already freed or moved the old block, so the pointer must be
                // released before the reset or it would be freed twice. When realloc fails, cbuf
                // still owns the old block and frees it on return.
                cbuf.release();
                cbuf.reset(grown);
                qor_print("Short read of %d, reading to %d now\n", static_cast<int>(have),
                          static_cast<int>(need));
                ok = read_bytes(r, p, cbuf.get() + have, have, need - have) == 0;
                have = need;
            }
        }
    }
    if (!ok) {
        wextor_brief_print(key, "Failed to read toc data from %016llX\n", static_cast<ull>(r.wwn));
        set_reason(r.reason, "Unable to read TOC");
        return 1;
    }
    // The raw version is checked first, because the translation and the header size below depend
    // on it.
    uint32_t version;
    memcpy(&version, cbuf.get() + offsetof(toc_header_t, th_version), sizeof version);
    if (version < TH_VER_EARLIEST || version > TH_VER_LATEST) {
        wextor_brief_print(key, "Base TOC on %016llX claims version %u, which is out of range.\n",
                           static_cast<ull>(r.wwn), version);
        set_reason(r.reason, "Cannot understand version %u", version);
        return 1;
    }
    toc_header_t bh;
    if (translate_toc_header(&bh, cbuf.get()) != 0 || check_toc_header_crc(&bh) != 0) {
        wextor_brief_print(key, "Mismatch of header CRC in base TOC on %016llX\n", static_cast<ull>(r.wwn));
        set_reason(r.reason, "Mismatch of header CRC");
        return 1;
    }
    // Keeps uncompress from reading past the buffer: its input starts behind the header and runs
    // for th_toc_len bytes. The sum is made in 64 bits so that a huge length cannot wrap.
    if (static_cast<uint64_t>(header_size(version)) + bh.th_toc_len > have) {
        wextor_brief_print(key, "Base TOC stream of %u bytes on %016llX passes the %llu bytes read\n",
                           bh.th_toc_len, static_cast<ull>(r.wwn), static_cast<ull>(have));
        return corrupt(r);
    }
    // Stored size over marker length, so 250 bytes for 1000 give 0.25; a marker length of 0 gives
    // 0 instead of a division by zero. It is set before the decompression, so a failed try can
    // leave its value behind until the next try or read_toc replaces it.
    r.ti->ti_compression_ratio =
        bh.th_mtoc_len ? static_cast<float>(bh.th_disk_len) / static_cast<float>(bh.th_mtoc_len) : 0.0f;
    if (do_base_toc_uncompress(image, cbuf.get(), &bh, r.ti->ti_toc_alloc_size, r.wwn, r.reason, first_try) !=
        0)
        return 1;
    *mtoc_len = p.mtoc_len;
    return 0;
}

// The current base was the last chance: a place that no longer holds the
// memory log's base is a failed read.
status_t final_try(const base_read &r, status_t st)
{
    // read_place sets no reason for 150, so one is supplied here. The status itself stays 150;
    // read_toc turns any failure of the base into 1.
    if (st == 150)
        set_reason(r.reason, "Unable to read TOC");
    return st;
}

} // namespace

extern "C" {

// Fills the buffer that *image already points to and does not replace it. That buffer must hold
// ti_toc_alloc_size bytes, which bounds the decompression and the clearing between two tries. A
// non-zero alternate skips the old base and goes straight to the current one.
status_t read_base_toc(toc_info_t *ti, node_t node, uint64_t handle, uint64_t wwn, const char *prefix,
                       const toc_header_t *header, toc_header_t **image, char *reason, int alternate,
                       uint32_t *mtoc_len)
{
    base_read r{ti, node, handle, wwn, prefix, header, reason};
    // With neither a disk nor a dump there is no base to read. The image is then just the header
    // with generation 0 and no marker bytes, and this must be settled before the test for a base
    // length of 0.
    if (node == TOC_NO_NODE && !r.files()) {
        memcpy(*image, header, sizeof *header);
        (*image)->th_generation = 0;
        *mtoc_len = 0;
        return 0;
    }
    if (header->th_base_len == 0) {
        if (r.files() || r.from_memory()) {
            wextor_brief_print(wwn, "TOC from %016llX names no base\n", static_cast<ull>(wwn));
            return corrupt(r);
        }
        wextor_reboot_into_manual_startup();
        // Should the reboot call return, the read still fails.
        return corrupt(r);
    }
    // read_bytes counts in whole blocks, so an uneven length would leave the end of the buffer
    // unread.
    if (header->th_base_len % DBLK_UNTAGGED_SZ != 0) {
        wextor_brief_print(wwn, "Base TOC length %u from %016llX is not a multiple of the block size\n",
                           header->th_base_len, static_cast<ull>(wwn));
        return corrupt(r);
    }
    // Versions up to 125 have no old-base fields: translated, they are 0.
    const base_place current{false, header->th_base_toc_offset, header->th_mtoc_len, header->th_base_tocgen};
    if (!alternate && header->th_old_base_tocgen != 0) {
        const base_place old{true, header->th_old_base_toc_offset, header->th_old_mtoc_len,
                             header->th_old_base_tocgen};
        status_t st = read_place(r, old, *image, wwn, true, mtoc_len);
        if (st == 0)
            return 0;
        // 150 only says that the old place has been given up, which is no error, so the switch to
        // the current base goes unreported.
        if (st != 150)
            wextor_brief_print(alternate_key(wwn), "Trying alternate base TOC on %016llX\n",
                               static_cast<ull>(wwn));
        // The failed try may have left a header and part of its output in the image. Clearing it
        // gives the second try the zeroed buffer that the first one had.
        memset(*image, 0, ti->ti_toc_alloc_size);
        return final_try(r, read_place(r, current, *image, alternate_key(wwn), false, mtoc_len));
    }
    return final_try(r, read_place(r, current, *image, wwn, !alternate, mtoc_len));
}

// The header lies uncompressed in front of the stream, so it is copied as it is and only the rest
// is inflated behind it. The image therefore keeps the layout of the base's own version until
// read_toc converts it.
int do_base_toc_uncompress(toc_header_t *image, const void *compressed, const toc_header_t *base_header,
                           uint64_t capacity, uint64_t wwn, char *reason, int first_try)
{
    uint32_t version;
    memcpy(&version, static_cast<const uint8_t *>(compressed) + offsetof(toc_header_t, th_version),
           sizeof version);
    uint32_t hsize = header_size(version);
    // Also protects the subtraction below: a capacity under the header size would wrap to a huge
    // output length.
    if (hsize == 0 || capacity < hsize) {
        set_reason(reason, "Decompression error");
        return 1;
    }
    memcpy(image, compressed, hsize);
    // Goes in as the room available and comes back as the number of bytes produced, which the Z_OK
    // case compares with the header.
    uLongf out_len = static_cast<uLongf>(capacity - hsize);
    int rc = uncompress(reinterpret_cast<Bytef *>(image) + hsize, &out_len,
                        static_cast<const Bytef *>(compressed) + hsize, base_header->th_toc_len);
    // A test hook that acts after the real decompression and only on a first try, so the fallback
    // to the current base can be exercised with intact data.
    if (first_try && wextor_touch_file_exists("fake_corrupt_first_base_toc")) {
        qor_print("Injecting fake corruption of base TOC\n");
        rc = Z_DATA_ERROR;
    }
    const ull disk = static_cast<ull>(wwn);
    switch (rc) {
    case Z_OK:
        // A stream that inflates without error is still refused if its length differs from the
        // header's: 900 bytes where 1000 were promised is a failure.
        if (out_len == base_header->th_uncompressed_len)
            return 0;
        wextor_brief_print(
            wwn,
            "Actual uncompressed length (%lu) differs from expected (%u) at point 2 in base TOC on %016llX\n",
            static_cast<unsigned long>(out_len), base_header->th_uncompressed_len, disk);
        break;
    case Z_MEM_ERROR:
        wextor_brief_print(wwn, "Not enough memory for uncompress of base TOC on %016llX\n", disk);
        break;
    case Z_DATA_ERROR: wextor_brief_print(wwn, "Base TOC data is corrupt on %016llX\n", disk); break;
    // zlib gives this code when the output does not fit in the room left behind the header, or
    // when the input ends early.
    case Z_BUF_ERROR:
        wextor_brief_print(
            wwn,
            "Actual uncompressed length (%lu) differs from expected (%u) at point 1 in base TOC on %016llX\n",
            static_cast<unsigned long>(out_len), base_header->th_uncompressed_len, disk);
        break;
    default: wextor_brief_print(wwn, "Unexpected error from uncompress (%d) on %016llX\n", rc, disk); break;
    }
    // Every case that did not return above ends here, so the caller sees one common reason while
    // the log line tells the cases apart.
    set_reason(reason, "Decompression error");
    return 1;
}

} // extern "C"
