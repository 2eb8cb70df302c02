// The entries and batches of the logical-disk description calls: one
// entry built from the TOC's record and the server's chunklet map, the
// disk offset of a chunklet, copies of an entry, and batch sets sent as
// pool jobs that the caller waits for.
#include <algorithm>
#include <cstring>

#include "qor_lock.h"
#include "qor_print.h"
#include "qor_thdpool.h"
#include "qor_toc.h"
#include "toc_index.h"
#include "toc_info.h"
#include "toc_internal.h"
#include "toc_ldcalls.h"
#include "toc_records_gen.h"
#include "wextor_state.h"

namespace {

constexpr uint32_t devtype_volume = 5;
constexpr uint32_t fake_base_bytes_blocks = 16777216; // per = this / chunklet size
constexpr uint32_t no_node = 253;
constexpr size_t rset_size = 4; // toc_rset_entry_t

iohdr_t *hdr(void *nb)
{
    return static_cast<iohdr_t *>(nb);
}

// Returns null when the index gives location 0, which stands for no record; newbk_entry_bytes
// turns that into a size of 0, while the builder asserts on it.
const toc_marker_t *ld_marker(toc_info_t *ti, uint32_t ldid)
{
    uint32_t key[3] = {ldid, 0, 0};
    uint32_t loc = get_toc_location(ti, LD_TYPE, key);
    return loc != 0 ? toc_marker_at(ti, loc) : nullptr;
}

// A null request becomes node 253 with session 0. A request that itself names 253 also gets
// session 0, and the second test reads req only when it cannot be null.
node_handler_t handler_of(const node_handler_t *req)
{
    node_handler_t h{};
    h.nid = req != nullptr ? req->nid : no_node;
    h.session = h.nid != no_node ? req->session : 0;
    return h;
}

// A position past the map, or one whose disk id is out of range, still yields an entry with NODSK
// and zeros, so the entry keeps one slot per chunklet.
ldchunk_io_t chunk_of(toc_info_t *ti, const ld_info_t *info, uint32_t i)
{
    ldchunk_io_t io{};
    io.ldch_pdid = NODSK;
    if (info == nullptr || i >= info->pdmap_allocated)
        return io;
    const ld_pd_map_entry_t &e = info->pdmap_entries[i];
    if (e.pdid >= TI_MAX_DISKS)
        return io;
    const toc_info_disk_t &slot = ti->ti_disks[e.pdid];
    if (e.kstate == cs_none || e.kstate == cs_logging || e.kstate == cs_playback)
        qor_panic("Assertion failed: %s\n",
                  "dc->kstate != cs_none && dc->kstate != cs_logging && dc->kstate != cs_playback");
    io.ldch_pdid = e.pdid;
    io.ldch_pdchunk = e.pdpos;
    io.ldch_offsetmb = ld_chunk_offsetmb(&slot, e.pdpos);
    io.ldch_bits = (e.dostats ? LDCH_STATSON : 0) | (e.mfailed || slot.tid_mfailed ? LDCH_PREFREC : 0);
    io.ldch_cstate = e.kstate;
    return io;
}

} // namespace

extern "C" {

// The sum is 64-bit so that a huge chunklet count cannot wrap before check_entry compares it with
// the batch limit. Each whole set adds one state byte: 10 chunklets with a set size of 4 add 2.
uint64_t newbk_entry_size(uint32_t chunklets, uint32_t setsize)
{
    return NEWBK_ENTRY_FIXED + uint64_t{LDCHUNK_IO_SIZE} * chunklets + (setsize ? chunklets / setsize : 0);
}

uint32_t ld_chunk_offsetmb(const toc_info_disk_t *slot, uint32_t pdpos)
{
    uint64_t cs = slot->tid_chunklet_size;
    uint64_t p = pdpos;
    // Positions from the fake base up fold onto the per positions just below it. With cs 2097152,
    // per is 8; for a fake base of 16, position 21 becomes 21 % 8 + 8 = 13.
    if (slot->tid_fake_base != 0 && slot->tid_fake_base <= p && cs != 0) {
        uint64_t per = fake_base_bytes_blocks / cs;
        // A chunklet size above 16777216 makes per 0, which would divide by zero in the modulo.
        if (per != 0)
            p = p % per + (slot->tid_fake_base - per);
    }
    uint64_t offset = p * cs;
    // Disks of other types start after a lead rounded to 2048 blocks. For cs 2097152 the lead is
    // 2097152, so position 13 gives 13 * 1024 + 1024 = 14336.
    if (static_cast<uint32_t>(slot->tid_devtype) != devtype_volume)
        offset += (((cs + 0x7FF000u) % (1u << 23)) + 0x17FFu) & ~uint64_t{2047};
    return static_cast<uint32_t>(offset / 2048);
}

uint64_t newbk_entry_bytes(toc_info_t *ti, uint32_t ldid)
{
    const toc_marker_t *tm = ld_marker(ti, ldid);
    if (tm == nullptr)
        return 0;
    const auto *ld = reinterpret_cast<const toc_ld_entry_t *>(tm->tm_data);
    return newbk_entry_size(ld->tl_num_chunklets, ld->tl_setsize);
}

// Appends one entry at io_len and returns a pointer into nb itself, so copies for other nodes must
// be taken before that batch is sent.
newbk_entry_t *add_to_ioctl_and_return_pointer(void *nb, uint32_t ldid, const node_handler_t *owner,
                                               const node_handler_t *bkup, const node_handler_t *bkup2,
                                               const node_handler_t *bkup3)
{
    toc_info_t *ti = &sys_tocinfo;
    const toc_marker_t *tm = ld_marker(ti, ldid);
    QOR_ASSERT(tm != nullptr);
    const auto *ld = reinterpret_cast<const toc_ld_entry_t *>(tm->tm_data);
    uint32_t n = ld->tl_num_chunklets;
    uint32_t sets = ld->tl_setsize ? n / ld->tl_setsize : 0;
    auto len = static_cast<uint32_t>(newbk_entry_size(n, ld->tl_setsize));
    QOR_ASSERT(hdr(nb)->io_len + uint64_t{len} <= hdr(nb)->io_total);
    auto *p = static_cast<uint8_t *>(nb) + hdr(nb)->io_len;
    memset(p, 0, len);
    newbk_entry_t e{};
    e.nb_len = len;
    e.nb_ldid = ld->tl_id;
    e.nb_owner = handler_of(owner);
    e.nb_backup = handler_of(bkup);
    e.nb_backup2 = handler_of(bkup2);
    e.nb_backup3 = handler_of(bkup3);
    e.nb_chlog = ld->tl_savedbits & 0x80u;
    e.nb_ldchcount = n;
    // State bytes can leave the previous entry at any length, so p may be unaligned; the fields
    // are filled in a local and copied.
    memcpy(p, &e, sizeof e);
    const ld_info_t *info = get_ld_info(ti, ldid);
    for (uint32_t i = 0; i < n; i++) {
        ldchunk_io_t io = chunk_of(ti, info, i);
        memcpy(p + NEWBK_ENTRY_FIXED + LDCHUNK_IO_SIZE * uint64_t{i}, &io, sizeof io);
    }
    // Set states from the record's tail; sets it lacks stay 0.
    size_t have = tm->tm_len > sizeof(toc_ld_entry_t) ? (tm->tm_len - sizeof(toc_ld_entry_t)) / rset_size : 0;
    uint8_t *states = p + NEWBK_ENTRY_FIXED + LDCHUNK_IO_SIZE * uint64_t{n};
    for (uint32_t s = 0; s < sets && s < have; s++)
        states[s] = tm->tm_data[sizeof(toc_ld_entry_t) + rset_size * s];
    hdr(nb)->io_len += len;
    return reinterpret_cast<newbk_entry_t *>(p);
}

void just_add_to_ioctl(void *nb, const newbk_entry_t *src)
{
    QOR_ASSERT(hdr(nb)->io_len + uint64_t{src->nb_len} <= hdr(nb)->io_total);
    memcpy(static_cast<uint8_t *>(nb) + hdr(nb)->io_len, src, src->nb_len);
    hdr(nb)->io_len += src->nb_len;
}

// The size matters only when a buffer is allocated. An existing buffer is returned as it is, so
// callers send the set first when the next entry would not fit.
void *ld_batch_get(ld_batch_t *b, node_t node, uint32_t size)
{
    if (b->buf == nullptr) {
        b->buf = ioctl_allocn(LDCMD_NEWBK_BATCH, size);
        hdr(b->buf)->io_node = node;
        hdr(b->buf)->io_len = NEWBK_ENTRIES;
        memcpy(static_cast<uint8_t *>(b->buf) + sizeof(iohdr_t), &b->noflush, sizeof b->noflush);
    }
    return b->buf;
}

// A batch without a buffer counts as one holding just the head, so room checks work before
// allocation.
uint32_t ld_batch_used(const ld_batch_t *b)
{
    return b->buf != nullptr ? hdr(b->buf)->io_len : NEWBK_ENTRIES;
}

// The jobs point into ctl on this stack, so the function must not return before the active count
// reaches 0.
void ld_batch_send(ld_batch_t *set, int count)
{
    toc_info_t *ti = &sys_tocinfo;
    wextor_ioctl_proc_ctl_t ctl[WEXTOR_NODES];
    bool here[WEXTOR_NODES] = {};
    QOR_ASSERT(count <= WEXTOR_NODES);
    {
        qor::mutex_guard g(&ti->ti_pool_mtx);
        for (int n = 0; n < count; n++) {
            if (ld_batch_used(&set[n]) <= NEWBK_ENTRIES)
                continue;
            ctl[n] = {0, set[n].buf};
            set[n].buf = nullptr; // a fresh one when next used
            // Raised before dispatch and under the mutex the wait uses, so the wait cannot see 0
            // while a job is outstanding. Batches run on this thread are counted too.
            ti->ti_ioctl_proc_active++;
            if (ti->ti_pool == nullptr || qor_thdpool_dispatch(ti->ti_pool, wextor_ioctl_proc, &ctl[n]) != 0)
                here[n] = true;
        }
    }
    for (int n = 0; n < count; n++)
        if (here[n])
            wextor_ioctl_proc(&ctl[n]);
    qor::mutex_guard g(&ti->ti_pool_mtx);
    while (ti->ti_ioctl_proc_active > 0)
        qor_cv_wait(&ti->ti_pool_cv, &ti->ti_pool_mtx);
}

// Frees just the buffers still held here; ld_batch_send clears the slot of each one it hands over.
void ld_batch_free(ld_batch_t *set, int count)
{
    for (int n = 0; n < count; n++)
        if (set[n].buf != nullptr)
            ioctl_free(&set[n].buf);
}

} // extern "C"
