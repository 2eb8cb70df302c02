// The TOC fabricator: from a marker area and a run of changes, the bytes
// of every form a TOC takes outside the server (the two header blocks, the
// compressed bases, the circular log), laid out as dump files, as a disk
// image or as a memory log.  Tests, benchmarks and the demo use it; it is
// built in the tree, not delivered.
#ifndef TOC_FAB_H
#define TOC_FAB_H

#include <cstdint>
#include <string>
#include <vector>

#include "toc_format.h"
#include "toc_info.h"

namespace toc_fab {

using bytes = std::vector<uint8_t>;

// Change i turns generation i + 1 into generation i + 2: data written at
// offset (from the image start; 100 + the area's length appends).
struct change {
    uint32_t offset;
    bytes data;
};

struct spec {
    bytes area; // the marker area of generation 1
    std::vector<change> changes;
    uint32_t base_gen = 1;     // generation of the current base
    uint32_t old_base_gen = 0; // of the old base; 0: none
    uint32_t log_first = 2;    // first generation kept in the log
    uint32_t log_len = TOC_LOG_LEN_SMALL;
    uint32_t log_start = 0;    // byte of the first record (a multiple of 512)
    uint32_t second_gen = 0;   // generation of the other header block; 0: head - 1
    bool second_empty = false; // the other header block is an empty header
    bool newest_in_block18 = false;
    uint64_t k_blocks = TOC_CHUNK_BLOCKS_DEF;
    int level = 1;           // compression level
    bool keep_areas = true;  // keep every generation's area (else areas[] stay empty)
    uint32_t total_tocs = 3; // th_total_tocs of every header
};

struct fabricated {
    std::vector<bytes> areas;       // areas[g], g = 1 .. head (with keep_areas)
    std::vector<uint32_t> area_len; // area_len[g]
    uint32_t head = 0;
    bytes pheaders;          // blocks 17 and 18
    bytes base;              // the current base, filled to 512
    bytes old_base;          // the old base (empty: none)
    bytes log;               // log_len bytes
    uint32_t newest_pos = 0; // of the newest record in the log
    uint64_t base_block = 0, old_base_block = 0;
    std::vector<uint32_t> record_pos; // record_pos[g] for g in the log
};

fabricated build(const spec &s);

// The generation's header as the record of that generation carries it.
toc_header_t header_of(const spec &s, const fabricated &f, uint32_t generation);

// Sealing after hand edits: the header CRC of a 512-byte header block.
void seal_block(uint8_t *block);

// prefix_pheaders, prefix_base0 (and prefix_base1 for an old base), prefix_logs.
bool write_dump(const fabricated &f, const std::string &prefix);
// A sparse disk image of blocks blocks holding the TOC area.
bool write_disk_image(const fabricated &f, const std::string &path, uint64_t blocks);
// The memory log: log_len bytes.
bool write_memory_log(const fabricated &f, const std::string &path);

// A marker area the server indexes: the cluster record (tc_onlines the
// given node set), a TOC disk record per WWN (ids 0 up) and, last, an
// empty record for touch_marker to change.
bytes disk_area(const std::vector<uint64_t> &toc_wwns, uint32_t onlines);
// Block 16 of a TOC disk: its label, sealed.
bytes label_block(uint64_t wwn, uint32_t sysid, const char *sysname);
// prefix_label: the label block alone, for the simulator's disk seeding.
bool write_label(const bytes &label, const std::string &prefix);

// A marker area of n records cycling through every record type (tails of
// two elements, PD ids the index takes), and a change that rewrites the
// first data byte of marker m of an area.
bytes sample_area(unsigned n, uint32_t seed = 0);
change touch_marker(const bytes &area, unsigned m, uint8_t value);

// Disk slots 0 to n-1 of a server state as TOC disks of type fc: ids 1 to
// n, WWNs wwn0 + i, in the TOC state given; ti_disks_end becomes n.
void toc_disks(toc_info_t *ti, int n, uint64_t wwn0, int state);

// One change record of an update that adds a FAKE record holding its id,
// the data's length and the data.
bytes fake_update(uint32_t id, const bytes &data);

} // namespace toc_fab

#endif
