// The in-memory TOC index: the location maps per record type, the per-disk
// chunklet-list tables, the chunklet maps of logical disks, the removed
// logical disks, the disks by WWN, and the rotation at a checkpoint.
#include "toc_index.h"

#include <cstdlib>
#include <initializer_list>
#include <cstring>

#include "qor_hashtable.h"
#include "qor_print.h"
#include "qor_toc.h"
#include "toc_records_gen.h"

extern "C" {

// Each row gives a record type, the number of 32-bit words in its key, the buckets and the hash.
// The word count also picks the compare and copy functions, so it must agree with the hash. The
// zero row ends the loops over the table. PDCH_TYPE has no row because its locations are kept in
// per-disk arrays; for another type without a row no map is made, and its locations are dropped.
const toc_hash_type_t toc_hash_types[TOC_HASH_TYPE_ROWS] = {
    {PD_TYPE, 1, 4096, tl_1_key_hash},
    {LD_TYPE, 1, 1024, tl_1_key_hash},
    {VV_TYPE, 1, 131072, tl_1_key_hash},
    {JB_TYPE, 1, 64, tl_1_key_hash},
    {H_DEF_TYPE, 1, 256, tl_1_key_hash},
    {FCLOOP_TYPE, 1, 512, tl_1_key_hash},
    {CLUSTER_TYPE, 1, 1, tl_1_key_hash},
    {RMSYS_TYPE, 1, 1, tl_1_key_hash},
    {RMTARGET_TYPE, 1, 64, tl_1_key_hash},
    {RMLINK_TYPE, 1, 64, tl_1_key_hash},
    {RMGROUP_TYPE, 1, 64, tl_1_key_hash},
    {TP_TYPE, 1, 2048, tl_1_key_hash},
    {FCRC_TYPE, 2, 512, tl_2_key_hash},
    {H_INS_TYPE, 2, 256, tl_2_key_hash},
    {PGR_TYPE, 2, 256, tl_2_key_hash},
    {KH_TYPE, 3, 256, tl_3_key_hash},
    {VVSG_TYPE, 1, 131072, tl_1_key_hash},
    {LOOP_VLUN_TYPE, 2, 65536, tl_2_key_hash},
    {HOST_VLUN_TYPE, 2, 16384, tl_2_key_hash},
    {VV_MEMB_TYPE, 3, 262144, tl_3_key_hash},
    {RMGROUPVV_TYPE, 2, 256, tl_2_key_hash},
    {RMFAILEDIOS_TYPE, 2, 256, tl_2_key_hash},
    {BOTH_VLUN_TYPE, 3, 65536, tl_3_key_hash},
    {PGR_REG_TYPE, 3, 4096, tl_3_key_hash},
    {VVID_TYPE, 1, 1, tl_1_key_hash},
    {PDCH_STATUS_TYPE, 2, 1024, tl_2_key_hash},
    {SYSINFO_TYPE, 1, 1, tl_1_key_hash},
    {DOMAIN_TYPE, 1, 512, tl_1_key_hash},
    {LD_PATTERNTYPE, 1, 512, tl_1_key_hash},
    {SET_TYPE, 1, 512, tl_1_key_hash},
    {SET_MEMBERS_TYPE, 2, 512, tl_2_key_hash},
    {SET_VLUN_TYPE, 2, 16384, tl_2_key_hash},
    {FAKE_TYPE, 1, 64, tl_1_key_hash},
    {CLOCK_TYPE, 1, 1, tl_1_key_hash},
    {OKV_KEY_TYPE, 1, 64, tl_1_key_hash},
    {OKV_MAP_TYPE, 3, 131072, tl_3_key_hash},
    {AO_TYPE, 1, 1024, tl_1_key_hash},
    {SERNUM_TYPE, 1, 1, tl_1_key_hash},
    {QOS_TYPE, 1, 131072, tl_1_key_hash},
    {FCACHE_TYPE, 1, 1, tl_1_key_hash},
    {VAR_TYPE, 1, 3, tl_1_key_hash},
    {FCACHE_SET_TYPE, 1, 131072, tl_1_key_hash},
    {FEDERATION_TYPE, 1, 1, tl_1_key_hash},
    {VLAN_ADDR_TYPE, 1, 512000, tl_1_key_hash},
    {0, 0, 0, nullptr},
};

} // extern "C"

namespace {

constexpr float max_load = 0.75f;

const uint32_t *words(void *key)
{
    return static_cast<const uint32_t *>(key);
}

// The location itself is stored in the map's value pointer, so there is nothing to allocate or
// free. Location 0 becomes a null pointer, the same as a missing key, which is why 0 means "no
// location" throughout.
void *as_value(uint32_t location)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(location));
}
uint32_t as_location(void *value)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value));
}

// Every bit of every key word reaches every bit of the value (the finaliser
// of MurmurHash3 per word), so that the low bits the bucket index takes
// differ for keys that differ anywhere; the values live in memory only.
uint32_t mix_word(uint32_t h)
{
    // Each step can be undone, so two different inputs give two different results. One-word keys
    // therefore never share a full 32-bit hash, though they may still share a bucket.
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}

uint32_t hash_words(const uint32_t *w, size_t n)
{
    // The start value is not zero because mix_word(0) is 0. Each word is mixed into the result of
    // the one before, so the order of the words counts: (1, 2) and (2, 1) take different paths.
    uint32_t h = 0x9E3779B9u;
    for (size_t i = 0; i < n; i++)
        h = mix_word(h ^ w[i]) + static_cast<uint32_t>(i + 1);
    return h;
}

int cmp_words(void *a, void *b, size_t n)
{
    // The result says equal (0) or different (1) and gives no order, so it cannot serve for
    // sorting.
    return memcmp(a, b, n * sizeof(uint32_t)) == 0 ? 0 : 1;
}

void *copy_words(void *key, size_t n)
{
    // The map gets its own heap copy, so callers may pass a key from their stack, as
    // add_toc_location does. Just n words are copied; further words of a longer array are ignored.
    void *k = malloc(n * sizeof(uint32_t));
    QOR_ASSERT(k != nullptr);
    memcpy(k, key, n * sizeof(uint32_t));
    return k;
}

hashtable_t *new_location_map(const toc_hash_type_t &row)
{
    return new_hashtable(row.th_buckets, max_load, row.th_hash, cmp_tl_key[row.th_nkeys],
                         new_tl_key[row.th_nkeys], delete_tl_key);
}

// The chunklet-list tables of the current or the old generation.
uint32_t **pdch_tables(toc_info_t *ti, int old_table)
{
    // A nonzero old_table selects the generation set aside by the last cycle_location_hashtables.
    // Pointer and size arrays must be picked with the same flag.
    return old_table ? ti->ti_old_pdch_table : ti->ti_pdch_table;
}
uint32_t *pdch_sizes(toc_info_t *ti, int old_table)
{
    return old_table ? ti->ti_old_pdch_table_size : ti->ti_pdch_table_size;
}

void free_pdch_table(uint32_t **table, uint32_t *size, uint32_t pdid)
{
    // Pointer and size are reset together, since a size left behind would let pdch_slot index a
    // null table. A second call for the same disk does nothing.
    free(table[pdid]);
    table[pdid] = nullptr;
    size[pdid] = 0;
}

void free_ld_info(ld_info_t *info)
{
    free(info->pdmap_entries);
    free(info);
}

// The slot of a chunklet position in a disk's table, growing the table;
// nullptr when the disk id is out of range or the table is not sized yet.
uint32_t *pdch_slot(toc_info_t *ti, uint32_t pdid, uint32_t pos, int old_table, bool grow)
{
    // The marker size is a divisor below, so zero or less has to be turned away first.
    if (pdid >= TI_MAX_DISKS || ti->ti_pdch_per_marker <= 0)
        return nullptr;
    // Growing comes before the table pointer is read, because realloc may move the table. For the
    // same reason the returned slot is valid only until the table next grows or is freed.
    if (grow)
        realloc_pdch_table_if_needed(ti, pdid, pos, old_table);
    uint32_t *table = pdch_tables(ti, old_table)[pdid];
    // One slot covers ti_pdch_per_marker positions: with 100 per marker, positions 200 to 299 all
    // use slot 2.
    uint32_t index = pos / static_cast<uint32_t>(ti->ti_pdch_per_marker);
    if (table == nullptr || index >= pdch_sizes(ti, old_table)[pdid])
        return nullptr;
    return &table[index];
}

uint32_t get_location(toc_info_t *ti, int type, const uint32_t *id, int old_table)
{
    if (type == PDCH_TYPE) {
        // A disk without a table gets 0 here, before pdch_slot would allocate one for it. An
        // existing table may still grow during a lookup, so reading also needs the lock that
        // guards the index.
        if (id[0] >= TI_MAX_DISKS || pdch_tables(ti, old_table)[id[0]] == nullptr)
            return 0;
        uint32_t *slot = pdch_slot(ti, id[0], id[1], old_table, true);
        return slot != nullptr ? *slot : 0;
    }
    if (type <= 0 || type >= TI_TYPE_SLOTS)
        return 0;
    hashtable_t *map = old_table ? ti->ti_old_locations[type] : ti->ti_locations[type];
    // The cast drops const because the map takes void pointers; the hash and compare functions
    // here do not write to the key. An old map is null until the first rotation, and then the
    // answer is 0.
    return map != nullptr ? as_location(hashtable_get(map, const_cast<uint32_t *>(id))) : 0;
}

void marker_key(int type, const toc_marker_t *tm, uint32_t *id)
{
    // All three ids are filled in whatever the type; the map's own functions use as many as its
    // row states.
    id[0] = get_marker_id1(type, tm);
    id[1] = get_marker_id2(type, tm);
    id[2] = get_marker_id3(type, tm);
}

} // namespace

extern "C" {

uint32_t tl_1_key_hash(void *key)
{
    return hash_words(words(key), 1);
}
uint32_t tl_2_key_hash(void *key)
{
    return hash_words(words(key), 2);
}
uint32_t tl_3_key_hash(void *key)
{
    return hash_words(words(key), 3);
}

int cmp_tl_1_key(void *a, void *b)
{
    return cmp_words(a, b, 1);
}
int cmp_tl_2_key(void *a, void *b)
{
    return cmp_words(a, b, 2);
}
int cmp_tl_3_key(void *a, void *b)
{
    return cmp_words(a, b, 3);
}
void *new_tl_1_key(void *key)
{
    return copy_words(key, 1);
}
void *new_tl_2_key(void *key)
{
    return copy_words(key, 2);
}
void *new_tl_3_key(void *key)
{
    return copy_words(key, 3);
}
void delete_tl_key(void *key)
{
    free(key);
}
// Indexed by the number of key words, 1 to 3. Entry 0 is null, and no row but the terminator has a
// count of zero.
int (*const cmp_tl_key[4])(void *, void *) = {nullptr, cmp_tl_1_key, cmp_tl_2_key, cmp_tl_3_key};
void *(*const new_tl_key[4])(void *) = {nullptr, new_tl_1_key, new_tl_2_key, new_tl_3_key};

// Just the low 32 bits are used, so 0x100000005 and 0x200000005 both hash to 5; ts_pd_key_cmp
// tells them apart by comparing all eight bytes. memcpy avoids any demand on the key's alignment.
qor_u32 ts_pd_key_hash(void *key)
{
    uint64_t wwn;
    memcpy(&wwn, key, sizeof(wwn));
    return static_cast<qor_u32>(wwn);
}
int ts_pd_key_cmp(void *a, void *b)
{
    return memcmp(a, b, sizeof(uint64_t)) == 0 ? 0 : 1;
}
void *ts_pd_key_new(void *key)
{
    return copy_words(key, 2);
}
void ts_pd_key_delete(void *key)
{
    free(key);
}

// Creates what is missing and empties what exists, so it serves the first start as well as a
// reload. The old generation is left as it is.
void init_toc_locations(toc_info_t *ti)
{
    for (const toc_hash_type_t *row = toc_hash_types; row->th_type != 0; row++) {
        hashtable_t *&map = ti->ti_locations[row->th_type];
        if (map == nullptr)
            map = new_location_map(*row);
        else
            hashtable_clear(map);
    }
    // Handlers are found by using the type as the index, so a filled row must stand at its own
    // type number.
    for (int i = 0; i < TI_TYPE_SLOTS; i++)
        QOR_ASSERT(toc_process_handlers[i].type == 0 || toc_process_handlers[i].type == i);
    if (ti->ti_ld_removed_temporary == nullptr)
        ti->ti_ld_removed_temporary = new_hashtable(TOC_LD_REMOVED_BUCKETS, max_load, tl_1_key_hash,
                                                    cmp_tl_1_key, new_tl_1_key, delete_tl_key);
    else
        hashtable_clear(ti->ti_ld_removed_temporary);
    if (ti->ti_ld_info == nullptr) {
        ti->ti_ld_info = create_int_hashtable(TOC_LD_INFO_BUCKETS, max_load);
    } else {
        // The records are freed while the map can still reach them. Clearing cannot do it: the
        // same call empties maps whose values are plain numbers.
        for (hashtable_itr_t it = hashtable_iterator(ti->ti_ld_info); hashtable_has_next(&it);)
            free_ld_info(static_cast<ld_info_t *>(hashtable_next(&it)));
        hashtable_clear(ti->ti_ld_info);
    }
    for (uint32_t pd = 0; pd < TI_MAX_DISKS; pd++)
        free_pdch_table(ti->ti_pdch_table, ti->ti_pdch_table_size, pd);
}

uint32_t get_toc_location(toc_info_t *ti, int type, const uint32_t *id)
{
    return get_location(ti, type, id, 0);
}

uint32_t get_old_toc_location(toc_info_t *ti, int type, const uint32_t *id)
{
    return get_location(ti, type, id, 1);
}

void add_toc_location(toc_info_t *ti, toc_marker_t *tm, uint32_t offset, int old_table)
{
    int type = tm->tm_type;
    if (type == PDCH_TYPE) {
        const auto *pc = reinterpret_cast<const toc_pd_chunk_list_t *>(tm->tm_data);
        // When the disk id is out of range or the marker size is not known yet there is no slot,
        // and the offset is dropped without an error.
        if (uint32_t *slot = pdch_slot(ti, pc->tc_pdid, pc->tc_first_pdpos, old_table, true))
            *slot = offset;
        return;
    }
    if (type <= 0 || type >= TI_TYPE_SLOTS)
        return;
    hashtable_t *map = old_table ? ti->ti_old_locations[type] : ti->ti_locations[type];
    if (map == nullptr)
        return;
    uint32_t id[3];
    marker_key(type, tm, id);
    hashtable_put(map, id, as_value(offset));
    if (type == PD_TYPE) {
        const auto *pd = reinterpret_cast<const toc_pd_entry_t *>(tm->tm_data);
        // A disk record sizes its chunklet table in advance. With 250 chunklets and 100 per marker
        // the highest position is 249, which gives (100 + 249) / 100 = 3 slots. A count of zero
        // has no highest position and is skipped.
        if (pd->tp_id < TI_MAX_DISKS && pd->tp_num_chunklets > 0)
            realloc_pdch_table_if_needed(ti, pd->tp_id, pd->tp_num_chunklets - 1, old_table);
    }
}

// Clears the record from both generations, so that a later look into the old one does not find it
// again. The result is the location from the current map, or 0; for chunklet lists it is 0 in any
// case.
uint32_t remove_toc_location(toc_info_t *ti, int type, const uint32_t *id)
{
    if (type == PDCH_TYPE) {
        if (uint32_t *slot = pdch_slot(ti, id[0], id[1], 0, true))
            *slot = 0;
        // The old table is not grown: a position beyond its end has no old location to clear.
        if (id[0] < TI_MAX_DISKS && ti->ti_old_pdch_table[id[0]] != nullptr)
            if (uint32_t *old = pdch_slot(ti, id[0], id[1], 1, false))
                *old = 0;
        return 0;
    }
    if (type <= 0 || type >= TI_TYPE_SLOTS || ti->ti_locations[type] == nullptr)
        return 0;
    auto *key = const_cast<uint32_t *>(id);
    uint32_t location = as_location(hashtable_remove(ti->ti_locations[type], key));
    if (ti->ti_old_locations[type] != nullptr)
        hashtable_remove(ti->ti_old_locations[type], key);
    if (type == PD_TYPE && id[0] < TI_MAX_DISKS)
        free_pdch_table(ti->ti_pdch_table, ti->ti_pdch_table_size, id[0]);
    return location;
}

void toc_index_free(toc_info_t *ti)
{
    // This frees the logical-disk records and the current chunklet tables, which deleting the maps
    // would leak. It may also create missing maps, and the loops below delete those again.
    init_toc_locations(ti);
    for (int t = 0; t < TI_TYPE_SLOTS; t++) {
        for (hashtable_t **map : {&ti->ti_locations[t], &ti->ti_old_locations[t]})
            if (*map != nullptr) {
                delete_hashtable(*map);
                *map = nullptr;
            }
    }
    for (uint32_t pd = 0; pd < TI_MAX_DISKS; pd++)
        free_pdch_table(ti->ti_old_pdch_table, ti->ti_old_pdch_table_size, pd);
    // The list holds the addresses of the fields, so that the null is stored in ti itself. The
    // disks in ti_disks_by_wwn are not freed with their map.
    for (hashtable_t **map : {&ti->ti_ld_info, &ti->ti_ld_removed_temporary, &ti->ti_disks_by_wwn})
        if (*map != nullptr) {
            delete_hashtable(*map);
            *map = nullptr;
        }
}

void cycle_location_hashtables(toc_info_t *ti)
{
    for (const toc_hash_type_t *row = toc_hash_types; row->th_type != 0; row++) {
        int t = row->th_type;
        // The oldest generation has to go before its pointer is overwritten, or it would leak. The
        // current map then moves over without copying, and a new empty one takes its place so that
        // the two generations do not share a map.
        if (ti->ti_old_locations[t] != nullptr)
            delete_hashtable(ti->ti_old_locations[t]);
        ti->ti_old_locations[t] = ti->ti_locations[t];
        ti->ti_locations[t] = new_location_map(*row);
    }
    for (uint32_t pd = 0; pd < TI_MAX_DISKS; pd++) {
        free(ti->ti_old_pdch_table[pd]);
        ti->ti_old_pdch_table[pd] = ti->ti_pdch_table[pd];
        // The size moves with its table, and the current pair is set to null and 0, so the next
        // add allocates a new table.
        ti->ti_old_pdch_table_size[pd] = ti->ti_pdch_table_size[pd];
        ti->ti_pdch_table[pd] = nullptr;
        ti->ti_pdch_table_size[pd] = 0;
    }
    // Takes the length as it stands at the call, or 0 when no TOC is loaded.
    ti->ti_old_toc_size = ti->ti_toc != nullptr ? ti->ti_toc->th_uncompressed_len : 0;
}

void realloc_pdch_table_if_needed(toc_info_t *ti, uint32_t pdid, uint32_t highest_chunklet, int old_table)
{
    if (ti->ti_pdch_per_marker == -1 || pdid >= TI_MAX_DISKS)
        return;
    uint32_t **pdch_table = pdch_tables(ti, old_table);
    uint32_t *size = pdch_sizes(ti, old_table);
    // 64 bits keep the product and the sum below from wrapping for high chunklet numbers.
    uint64_t per = static_cast<uint32_t>(ti->ti_pdch_per_marker);
    // With 100 per marker and 3 slots, positions 0 to 299 fit. Position 300 goes on to (100 + 300)
    // / 100 = 4 slots. Tables grow here but do not shrink.
    if (pdch_table[pdid] != nullptr && per * size[pdid] > highest_chunklet)
        return;
    auto entries = static_cast<uint32_t>((per + highest_chunklet) / per);
    pdch_table[pdid] = static_cast<uint32_t *>(realloc(pdch_table[pdid], entries * sizeof(uint32_t)));
    QOR_ASSERT(pdch_table[pdid] != NULL);
    // realloc leaves the added part undefined, and a stray value there would pass for a location.
    // The old size is still needed here, so it is updated last.
    if (entries > size[pdid])
        memset(pdch_table[pdid] + size[pdid], 0, (entries - size[pdid]) * sizeof(uint32_t));
    size[pdid] = entries;
}

// Does not return null: an unknown id gets a zeroed record, which stays in the map until
// remove_ld_info or a reset. Asking about a logical disk therefore adds it.
ld_info_t *get_ld_info(toc_info_t *ti, uint32_t ldid)
{
    // The id itself is the key, carried in the pointer, not the address of a variable.
    void *key = reinterpret_cast<void *>(static_cast<uintptr_t>(ldid));
    auto *info = static_cast<ld_info_t *>(hashtable_get(ti->ti_ld_info, key));
    if (info != nullptr)
        return info;
    info = static_cast<ld_info_t *>(calloc(1, sizeof(ld_info_t)));
    QOR_ASSERT(info != nullptr);
    hashtable_put(ti->ti_ld_info, key, info);
    return info;
}

void remove_ld_info(toc_info_t *ti, uint32_t ldid)
{
    void *key = reinterpret_cast<void *>(static_cast<uintptr_t>(ldid));
    auto *info = static_cast<ld_info_t *>(hashtable_remove(ti->ti_ld_info, key));
    // An unknown id is ignored. Pointers obtained earlier from get_ld_info for this id are invalid
    // after this.
    if (info != nullptr)
        free_ld_info(info);
}

// Counts in the global sys_tocinfo and its current generation, not in a toc_info_t of the caller's
// choice.
int get_marker_count(int type)
{
    if (type <= 0 || type >= TI_TYPE_SLOTS || sys_tocinfo.ti_locations[type] == nullptr)
        return 0;
    return hashtable_size(sys_tocinfo.ti_locations[type]);
}

void wextor_init_disks_by_wwn(toc_info_t *ti)
{
    if (ti->ti_disks_by_wwn == nullptr)
        ti->ti_disks_by_wwn = new_hashtable(TOC_WWN_BUCKETS, max_load, ts_pd_key_hash, ts_pd_key_cmp,
                                            ts_pd_key_new, ts_pd_key_delete);
    else
        hashtable_clear(ti->ti_disks_by_wwn);
}

toc_info_disk_t *get_wextor_disk_by_wwn(toc_info_t *ti, uint64_t wwn)
{
    auto *pd = static_cast<toc_info_disk_t *>(hashtable_get(ti->ti_disks_by_wwn, &wwn));
    // A disk whose id is NODSK is still in the map but is reported as not found.
    return pd != nullptr && pd->tid_id != NODSK ? pd : nullptr;
}

void set_wextor_disk_by_wwn(toc_info_t *ti, toc_info_disk_t *pd)
{
    uint64_t wwn = pd->tid_wwn;
    // The map copies the key, so a local variable will do, but it keeps the pointer pd itself. The
    // disk record must stay at its address as long as the entry exists.
    hashtable_put(ti->ti_disks_by_wwn, &wwn, pd);
}

} // extern "C"
