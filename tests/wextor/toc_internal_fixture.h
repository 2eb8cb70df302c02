// The TOC of the internal-change and event-handler tests, in this process
// on an in-process four-node cluster: disk 5 with two chunklet-list
// records of 16 (positions 0..23 serve logical disk 100, the rest are
// free) and the logical disk of 12 sets of 2.  Each test runs in its own
// process (the flusher and the event handler never end).
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "em_post.h"
#include "ld_fab.h"
#include "qor_ioctl.h"
#include "qor_print.h"
#include "qor_status.h"
#include "qor_textconv.h"
#include "qor_thdpool.h"
#include "qor_toc.h"
#include "qorsim/ld.h"
#include "qorsim/sim_cluster.h"
#include "toc_index.h"
#include "toc_internal.h"
#include "toc_kinfo.h"
#include "toc_update.h"
#include "toc_walk.h"
#include "wextor_cli.h"
#include "wextor_pfail.h"
#include "wextor_state.h"
#include "wextor_update_support.h"

namespace {

toc_info_t &ti = sys_tocinfo;
qorsim::SimCluster *cluster;

using ld_fab::ld_id;
using ld_fab::pd;
using ld_fab::set_size;
constexpr uint32_t ld_chunklets = 24; // pd 5 positions 0..23 serve ld 100, 24..31 are free

using bytes = std::vector<uint8_t>;

// The log record of the last update, decoded.
struct LogEntry {
    uint32_t offset, len;
    bytes data;
};

std::vector<LogEntry> last_record()
{
    const auto *h = reinterpret_cast<const toc_header_t *>(ti.ti_mem_log + ti.ti_last_log_pos);
    size_t len = toc_log_record_len(TH_SIZE, h->th_toc_len);
    toc_log_walk_t w;
    EXPECT_EQ(toc_log_walk_init(&w, h, len), TOC_WALK_OK);
    std::vector<LogEntry> out;
    toc_log_ref_t r;
    while (toc_log_next(&w, &r) == TOC_WALK_OK)
        out.push_back({r.offset, r.len, bytes(r.data, r.data + r.len)});
    return out;
}

bytes image()
{
    auto *p = reinterpret_cast<const uint8_t *>(ti.ti_toc);
    return bytes(p, p + TH_SIZE + ti.ti_toc->th_uncompressed_len);
}

// Logical-disk commands the kernel model of a node answered.
int ld_calls(const std::string &name, int target)
{
    std::string j = cluster->ctl("journal --limit 100000000 --name '" + name + "'");
    std::string key = "\"kind\":\"ld\",\"name\":\"" + name + "\",\"target\":" + std::to_string(target) + ",";
    int n = 0;
    for (size_t at = j.find(key); at != std::string::npos; at = j.find(key, at + 1))
        n++;
    return n;
}

// Logical disk 100 on the kernels of the mask: owner 1, backup 2, every
// chunklet normal on disk 5 at its own position, every set normal.
inline void define_ld(uint32_t nodes, uint8_t owner = 1, uint8_t backup = 2)
{
    for (int n = 0; n < 4; n++) {
        if (nodes & (1u << n)) {
            ASSERT_TRUE(ld_fab::define_on(static_cast<node_t>(n), ld_chunklets, owner, backup))
                << "LDCMD_NEWBK_BATCH to node " << n;
        }
    }
}

int nothing_after_pfail_calls;
void return_after_pfail()
{
    nothing_after_pfail_calls++;
}

class TocInternal : public ::testing::Test {
protected:
    void SetUp() override
    {
        qor_print_use_timestamp = 0;
        cluster = new qorsim::SimCluster({.nodes = 0xF, .in_process = true}); // lives until _exit
        ASSERT_TRUE(cluster->start());
        setenv("QOR_DEVICE", cluster->device(0).c_str(), 1);
        ASSERT_EQ(sc_open_try(), 1);
        em_producer_init();
        wextor_init(0);
        wx_test::inprocess_server(0xF, false);
        ti.ti_my_node = 0;
        wextor_pfail_after = return_after_pfail;
        wextor_pfail_pause_secs = 0;
        bytes u = ld_fab::records_update(ld_chunklets);
        qor::mutex_guard g(&toc_mtx);
        ASSERT_EQ(apply_updates(u.data(), static_cast<uint32_t>(u.size()), nullptr), TE_PASS);
        ASSERT_NE(wextor_read_pdch_entry(pd, 3), nullptr);
    }
    void TearDown() override
    {
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    // Commits the queued requests; the log record replayed onto the image
    // from before the changes must give the image now.
    void commit_and_replay(const bytes &before, uint32_t online = 0xF)
    {
        uint32_t gen = ti.ti_toc->th_generation;
        ASSERT_EQ(process_ts_req_list(online, 1), 0);
        EXPECT_EQ(ti.ti_toc->th_generation, gen + 1);
        EXPECT_EQ(ts_req_list_count(), 0u);
        bytes img = before;
        for (const LogEntry &e : last_record()) {
            if (img.size() < e.offset + e.len)
                img.resize(e.offset + e.len, 0);
            memcpy(img.data() + e.offset, e.data.data(), e.len);
        }
        bytes now = image();
        ASSERT_EQ(img.size(), now.size());
        EXPECT_EQ(0, memcmp(img.data() + TH_SIZE, now.data() + TH_SIZE, now.size() - TH_SIZE))
            << "the log differs from the served image";
    }
};

} // namespace
