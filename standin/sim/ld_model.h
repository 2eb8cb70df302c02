/*
 * The logical-disk model of every node's kernel, shared between its files:
 * each node's table of logical disks (owner and backups, chunklets, RAID
 * sets, relocation requests) and its volume marks. Kernel memory: lost when
 * the node goes down, kept while only the TOC server stops.
 *
 *   ld_model.cpp     the tables, ownership passing at node down, registration
 *   ld_commands.cpp  definition, owner, hold-off, state, relocation and marking commands
 *   ld_resync.cpp    LDCMD_CONCHECK, LDCMD_RESYNC, LDCMD_RSETRESYNC
 *   ld_requests.cpp  the kernel's requests posted as events (ld request-*, ld mederr, event ping)
 *   ld_control.cpp   ld show|set-owner|set-chunk|set-rset|rrq|drop, fault ld overcount|owner
 *
 * Every command and control change runs in one loop step, so no crash of
 * the simulator leaves half of a batch applied.
 *
 * Requests and hold-offs of a chunklet (a set likewise, with LDCMD_SBHIO,
 * LDCMD_CBHIO and LDCMD_RSETST, which ends both its request and the backup's
 * hold-off):
 *   event                          change                             done by
 *   ld request-chunk (any node)    reqstate := S, event 10 posted     request_chunk
 *   CHCMD_SBHIO to a backup        backup_holdoff, backup_state := S  ch_bhio
 *   CHCMD_SBHIO to the owner       none; answers csb_is_owner         ch_bhio
 *   CHCMD_CBHIO to a backup        backup_holdoff cleared             ch_bhio
 *   CHCMD_CBHIO to the owner       holdoff cleared                    ch_bhio
 *   CHCMD_STATE, cst_to_owner 1    state; reqstate := cs_none         ch_state
 *   CHCMD_STATE, cst_to_owner 0    state; backup_holdoff cleared      ch_state
 *   CHCMD_STATE, cst_is_reltgt     none                               ch_state
 *   ld set-chunk                   as given; never reqstate+holdoff   cmd_set_chunk
 */
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core.h"
#include "qorsim/ld.h"
#include "qorsim/toc.h"

namespace qorsim {

struct ld_chunk {
    qorsim_ldchunk_io_t io{};          /* as defined; io.ldch_statereq and io.ldch_bu_holdoffio unused */
    uint8_t reqstate = QORSIM_CS_NONE; /* a pending state request (cs_none: none) */
    bool holdoff = false;              /* I/O held off on the owner */
    bool backup_holdoff = false;       /* I/O held off here as a backup */
    uint8_t backup_state = 0;          /* the state that came with the backup hold-off */
    uint32_t logld = QORSIM_NODSK;
    int query_state = -1; /* CHCMD_QUERY_STATE's answer when set */
    uint8_t flags = 0;    /* bits 0-3: arcnt, errhandled, pbdone, prs (lcchunk_t) */
};

struct ld_rset {
    uint8_t state = QORSIM_RS_NONE;
    bool holdoff = false;        /* on the owner */
    bool backup_holdoff = false; /* here as a backup */
    uint8_t backup_state = 0;
    bool reqstate = false; /* a request is pending */
};

struct ld_entry {
    uint32_t id = 0;
    std::array<qorsim_clus_t, 4> nodes{}; /* owner, then three backups */
    uint32_t chlog = 0;
    std::array<uint8_t, 8> prilist{};
    std::vector<ld_chunk> chunks;
    std::vector<ld_rset> sets;
    std::set<uint32_t> rrq; /* positions with a relocation request */

    uint8_t owner() const { return nodes[0].nid; }
    uint8_t backup() const { return nodes[1].nid; }
};

struct ld_mark {
    uint8_t state = 0;
    std::vector<uint32_t> vvs;
};

struct ld_node {
    std::map<uint32_t, ld_entry> lds;
    std::map<std::pair<uint32_t, uint32_t>, ld_mark> marks; /* by (LD, set) */

    ld_entry *find(uint32_t id)
    {
        auto it = lds.find(id);
        return it == lds.end() ? nullptr : &it->second;
    }
};

struct ld_context {
    explicit ld_context(sim &sim_ref) : s(sim_ref) {}

    sim &s;
    std::array<ld_node, QORSIM_MAX_NODES> nodes;

    /* Extra chunklets or sets that node n's answers claim (fault ld overcount). */
    uint32_t overcount(int n);
    /* Node n answers a hold-off request for LD ld as its owner, its table
     * unchanged (fault ld owner). */
    bool claims_owner(int n, uint32_t ld);
};

/* The four lcchunk_t flags of ld_chunk::flags, in their record order. */
inline constexpr const char *ld_flag_names[4] = {"arcnt", "errhandled", "pbdone", "prs"};

/* State names: chunklet (cs_…) and set (rs_…) states by code, and back;
 * a number is taken as it is. */
const char *ch_state_name(uint32_t s);
const char *rs_state_name(uint32_t s);
bool parse_ch_state(const std::string &w, uint32_t &s);
bool parse_rs_state(const std::string &w, uint32_t &s);

/* A node handler naming node n (none: 253). */
qorsim_clus_t ld_handler(uint8_t n);

/* Journals one logical-disk command or change: LD, position (or set), state. */
void ld_journal(sim &s, const connection *c, const char *name, int node, int status, uint32_t ld, int64_t pos,
                int64_t state);

void register_ld_commands(ld_context &t);
void register_ld_resync(ld_context &t);
void register_ld_requests(ld_context &t);
void register_ld_control(ld_context &t);

} // namespace qorsim
