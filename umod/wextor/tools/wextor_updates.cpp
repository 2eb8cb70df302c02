/*
 * wextor_updates: sends TOC updates to the TOC server from any node (the
 * one QOR_DEVICE names), as the system manager would.  Built in the tree
 * for tests and the demo, not delivered.
 *
 *   wextor_updates wipe SYSID NAME        525: a new, empty TOC
 *   wextor_updates send COUNT [BYTES]     524 COUNT times: one FAKE record
 *                                         of BYTES data bytes (default 32)
 *                                         replaced in turn among 16 ids;
 *                                         the last waits for its flush
 *   wextor_updates generation             522: the generation in memory
 *   wextor_updates lds CHUNKLETS OWNER BACKUP
 *                                         524: disk 5 (chunklets of 524,288
 *                                         blocks) and logical disk 100 on
 *                                         its first CHUNKLETS chunklets, in
 *                                         sets of 2; waits for its flush
 *   wextor_updates ldowner OWNER BACKUP MASK
 *                                         543: logical disk 100's description
 *                                         to the kernels of MASK
 *
 * Exit status 0 when every call succeeded, 1 when one failed, 2 on usage.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ld_fab.h"
#include "qor_mcall.h"
#include "qor_status.h"
#include "toc_ldcalls.h"
#include "toc_records_gen.h"
#include "toc_update.h"
#include "wextor_calls.h"
#include "wextor_mcall_update.h"

namespace {

constexpr uint8_t no_node = 253;

int usage()
{
    fprintf(stderr, "usage: wextor_updates wipe SYSID NAME | send COUNT [BYTES] | generation | "
                    "lds CHUNKLETS OWNER BACKUP | ldowner OWNER BACKUP MASK\n");
    return 2;
}

bool parse_u32(const char *s, qor_u32 *v, unsigned long long max = 0xFFFFFFFFull)
{
    char *end = nullptr;
    errno = 0;
    unsigned long long x = strtoull(s, &end, 0);
    if (errno != 0 || end == s || *end != '\0' || x > max)
        return false;
    *v = static_cast<qor_u32>(x);
    return true;
}

status_t call(mcall_t **h)
{
    status_t st = qorcall(h);
    if (st != TE_PASS)
        printf("opcode %u: status %d: %.*s\n", (*h)->mc_opcode, st,
               static_cast<int>(strnlen((*h)->mc_ertxt, sizeof((*h)->mc_ertxt))), (*h)->mc_ertxt);
    return st;
}

int wipe(qor_u32 sysid, const char *name)
{
    auto *h = static_cast<mcall_t *>(mcall_alloc(525, sizeof(mcts_wipe_t)));
    auto *w = reinterpret_cast<mcts_wipe_t *>(h);
    w->tsw_sysid = sysid;
    memcpy(w->tsw_sysname, name, strnlen(name, sizeof(w->tsw_sysname)));
    status_t st = call(&h);
    mcall_free(h);
    return st == TE_PASS ? 0 : 1;
}

int send(qor_u32 count, qor_u32 bytes)
{
    const uint32_t marker = TM_SIZE + 8 + bytes, len = sizeof(mcts_updatetoc_marker_t) + marker;
    for (qor_u32 i = 0; i < count; i++) {
        auto *h = static_cast<mcall_t *>(mcall_alloc(524, sizeof(mcts_updatetoc_t) + len));
        auto *r = reinterpret_cast<mcts_updatetoc_t *>(h);
        r->tsut_sync_after = i + 1 == count;
        r->tsut_markers_length = len;
        mcts_updatetoc_marker_t e{};
        e.type = FAKE_TYPE;
        e.id[0] = i % 16;
        e.marker_length = marker;
        memcpy(r->tsut_markers, &e, sizeof e);
        toc_marker_t m{TM_STRUCT_ID, FAKE_TYPE, 0, static_cast<uint16_t>(8 + bytes)};
        memcpy(r->tsut_markers + sizeof e, &m, TM_SIZE);
        uint32_t head[2] = {i % 16, bytes};
        memcpy(r->tsut_markers + sizeof e + TM_SIZE, head, sizeof head);
        memset(r->tsut_markers + sizeof e + TM_SIZE + 8, static_cast<int>(i & 0xFF), bytes);
        status_t st = call(&h);
        mcall_free(h);
        if (st != TE_PASS)
            return 1;
    }
    printf("%u updates sent\n", count);
    return 0;
}

int generation()
{
    auto *h = static_cast<mcall_t *>(mcall_alloc(522, sizeof(mcts_getheader_t)));
    status_t st = call(&h);
    if (st == TE_PASS)
        printf("generation %u\n", reinterpret_cast<mcts_getheader_t *>(h)->tsgh_toc_header.th_generation);
    mcall_free(h);
    return st == TE_PASS ? 0 : 1;
}

// Disk 5's record, its chunklet lists and logical disk 100, as one update.
int lds(qor_u32 chunklets, qor_u32 owner, qor_u32 backup)
{
    toc_pd_entry_t pd{};
    pd.tp_id = ld_fab::pd;
    pd.tp_wwn = 0x5000C50000000500ull;
    pd.tp_sector_size = 512;
    pd.tp_chunklet_size = 524288;
    pd.tp_num_chunklets = 2 * ld_fab::per_marker;
    pd.tp_block_count = uint64_t{pd.tp_chunklet_size} * (pd.tp_num_chunklets + 1);
    ld_fab::bytes u;
    const auto *p = reinterpret_cast<const uint8_t *>(&pd);
    ld_fab::put_entry(u, PD_TYPE, ld_fab::pd, 0, ld_fab::bytes(p, p + sizeof pd));
    ld_fab::bytes recs =
        ld_fab::records_update(chunklets, static_cast<uint8_t>(owner), static_cast<uint8_t>(backup));
    u.insert(u.end(), recs.begin(), recs.end());
    auto *h = static_cast<mcall_t *>(mcall_alloc(524, sizeof(mcts_updatetoc_t) + u.size()));
    auto *r = reinterpret_cast<mcts_updatetoc_t *>(h);
    r->tsut_sync_after = 1;
    r->tsut_markers_length = static_cast<qor_u32>(u.size());
    memcpy(r->tsut_markers, u.data(), u.size());
    status_t st = call(&h);
    mcall_free(h);
    if (st == TE_PASS)
        printf("disk %u and LD %u of %u chunklets in the TOC\n", ld_fab::pd, ld_fab::ld_id, chunklets);
    return st == TE_PASS ? 0 : 1;
}

int ldowner(qor_u32 owner, qor_u32 backup, qor_u32 mask)
{
    auto *h = static_cast<mcall_t *>(mcall_alloc(543, MCTS_LDOWNER_ENTRIES + sizeof(mcts_ldowner_ent_t)));
    auto *base = reinterpret_cast<uint8_t *>(h);
    const int32_t count = 1;
    memcpy(base + sizeof(mcall_t) + 1, &count, sizeof count);
    mcts_ldowner_ent_t e{};
    e.tsg_ldid = ld_fab::ld_id;
    e.tsg_ldown.nid = static_cast<uint8_t>(owner);
    e.tsg_ldbkup.nid = static_cast<uint8_t>(backup);
    e.tsg_ldbkup2.nid = no_node;
    e.tsg_ldbkup3.nid = no_node;
    e.tsg_mask = mask;
    memcpy(base + MCTS_LDOWNER_ENTRIES, &e, sizeof e);
    status_t st = call(&h);
    mcall_free(h);
    if (st == TE_PASS)
        printf("LD %u: owner %u, backup %u, sent to nodes 0x%02x\n", ld_fab::ld_id, owner, backup, mask);
    return st == TE_PASS ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    std::string what = argv[1];
    qor_u32 a = 0, bytes = 32, b = 0, c = 0;
    bool ok = (what == "wipe" && argc == 4 && parse_u32(argv[2], &a)) ||
              (what == "lds" && argc == 5 && parse_u32(argv[2], &a, 2 * ld_fab::per_marker) &&
               a >= ld_fab::set_size && parse_u32(argv[3], &b, 7) && parse_u32(argv[4], &c, 7)) ||
              (what == "ldowner" && argc == 5 && parse_u32(argv[2], &a, 7) && parse_u32(argv[3], &b, 7) &&
               parse_u32(argv[4], &c, 0xFF)) ||
              (what == "send" && (argc == 3 || argc == 4) && parse_u32(argv[2], &a) &&
               (argc == 3 || parse_u32(argv[3], &bytes, 65000))) ||
              (what == "generation" && argc == 2);
    if (!ok)
        return usage();
    status_t st = qoropen_sys(0);
    if (st != TE_PASS) {
        printf("wextor_updates: cannot open a connection: %d\n", st);
        return 1;
    }
    if (what == "wipe")
        return wipe(a, argv[3]);
    if (what == "send")
        return send(a, bytes);
    if (what == "lds")
        return lds(a, b, c);
    if (what == "ldowner")
        return ldowner(a, b, c);
    return generation();
}
