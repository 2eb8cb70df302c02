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
 *
 * Exit status 0 when every call succeeded, 1 when one failed, 2 on usage.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qor_mcall.h"
#include "qor_status.h"
#include "toc_update.h"
#include "wextor_calls.h"
#include "wextor_mcall_update.h"

namespace {

int usage()
{
    fprintf(stderr, "usage: wextor_updates wipe SYSID NAME | send COUNT [BYTES] | generation\n");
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

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    std::string what = argv[1];
    qor_u32 a = 0, bytes = 32;
    bool ok = (what == "wipe" && argc == 4 && parse_u32(argv[2], &a)) ||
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
    return generation();
}
