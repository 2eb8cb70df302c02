// An in-process cluster of three nodes with a TOC in memory and logical
// disks defined both in the TOC and in the nodes' kernels, for the tests of
// the calls and actions that compare or send logical-disk descriptions.
// Each test runs in its own process (TearDown ends it).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "em_post.h"
#include "qor_ioctl.h"
#include "qor_print.h"
#include "qor_thdpool.h"
#include "qor_status.h"
#include "qorsim/ld.h"
#include "qorsim/sim_cluster.h"
#include "toc_index.h"
#include "toc_inject.h"
#include "toc_records_gen.h"
#include "toc_update.h"
#include "wextor_state.h"

namespace wx_test {

inline constexpr uint32_t ld_id = 5;
inline constexpr uint32_t chunks = 4;

inline std::vector<std::string> panics;
inline void record_panic(const char *text)
{
    panics.emplace_back(text);
}
inline void no_sleep(unsigned) {}

// One update entry of a whole marker (type, key words, record, tail).
template <class Rec>
inline void put(std::vector<uint8_t> &u, int type, uint32_t id0, const Rec &r,
                const std::vector<uint8_t> &tail = {}, uint32_t id1 = 0)
{
    mcts_updatetoc_marker_t e{};
    e.type = static_cast<uint8_t>(type);
    e.id[0] = id0;
    e.id[1] = id1;
    e.marker_length = static_cast<uint32_t>(TM_SIZE + sizeof(Rec) + tail.size());
    toc_marker_t tm{TM_STRUCT_ID, static_cast<uint8_t>(type), 0,
                    static_cast<uint16_t>(sizeof(Rec) + tail.size())};
    auto add = [&u](const void *p, size_t n) {
        const auto *b = static_cast<const uint8_t *>(p);
        u.insert(u.end(), b, b + n);
    };
    add(&e, sizeof(e));
    add(&tm, sizeof(tm));
    add(&r, sizeof(r));
    add(tail.data(), tail.size());
}

class LdCluster : public ::testing::Test {
protected:
    void SetUp() override
    {
        qor_print_use_timestamp = 0;
        cluster_ = new qorsim::SimCluster({.nodes = 0x7, .in_process = true}); // lives until _exit
        ASSERT_TRUE(cluster_->start());
        setenv("QOR_DEVICE", cluster_->device(0).c_str(), 1);
        ASSERT_EQ(sc_open_try(), 1);
        em_producer_init();
        ASSERT_TRUE(cluster_->ctl_ok("kernel delay panic_reboot_delay 0"));
        qor_mutex_init(&toc_mtx);
        toc_info_init(&sys_tocinfo, 0);
        sys_tocinfo.ti_my_node = 0;
        qor_mutex_init(&sys_tocinfo.ti_pool_mtx);
        qor_cv_init(&sys_tocinfo.ti_pool_cv);
        sys_tocinfo.ti_pool = qor_thdpool_create(1, 16, 2, 0, -1, "toc_pool", nullptr, nullptr);
        {
            qor::mutex_guard g(&toc_mtx);
            wextor_set_online_nodes(0x7);
        }
        wextor_init_inj();
        wextor_inj_host = {no_sleep, record_panic};
    }
    void TearDown() override
    {
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    // LD 5 (owner 1, backup 2) on disk 2's chunklets 0-3, in the TOC and
    // in both kernels, every chunklet normal.
    void define_ld()
    {
        add_ld(ld_id, chunks, true);
        define_in_kernels(ld_id, chunks);
    }
    // A logical disk in the TOC (the image made first): owner 1, backup 2,
    // with a map on disk pd from position first when asked (chunklet i at
    // first + i, or at the positions given), and RAID sets of the states
    // given.  A disk's chunklet list is one record per logical disk.
    void add_ld(uint32_t id, uint32_t n, bool map, const std::vector<uint8_t> &sets = {}, uint32_t pd = 2,
                const std::vector<uint32_t> &positions = {})
    {
        toc_info_t &ti = sys_tocinfo;
        if (ti.ti_toc == nullptr) {
            ti.ti_toc = static_cast<toc_header_t *>(calloc(1, 8 << 20));
            ti.ti_toc_alloc_size = 8 << 20;
            ti.ti_toc->th_struct_id = TH_STRUCT_ID;
            ti.ti_toc->th_version = TH_VER_LATEST;
            ti.ti_toc->th_generation = 3;
            ti.ti_disks[2].tid_id = 2;
            ti.ti_disks[2].tid_chunklet_size = 524288;
        }
        std::vector<uint8_t> u;
        toc_ld_entry_t ld{};
        ld.tl_id = id;
        ld.tl_owner = 1;
        ld.tl_backup = 2;
        ld.tl_num_chunklets = n;
        ld.tl_setsize = static_cast<uint8_t>(sets.empty() ? 0 : n / sets.size());
        std::vector<uint8_t> rsets(4 * sets.size());
        for (size_t i = 0; i < sets.size(); i++)
            rsets[4 * i] = sets[i];
        put(u, LD_TYPE, id, ld, rsets);
        if (map) {
            std::vector<uint32_t> at = positions;
            for (uint32_t i = static_cast<uint32_t>(at.size()); i < n; i++)
                at.push_back(i);
            toc_pd_chunk_list_t head{};
            head.tc_pdid = static_cast<uint16_t>(pd);
            head.tc_first_pdpos = at.front();
            std::vector<uint8_t> m(8 * (at.back() - at.front() + 1));
            for (size_t k = 0; k < m.size() / 8; k++) {
                toc_pd_chunk_v60 c{NODSK, 0, 0, {0}};
                memcpy(m.data() + 8 * k, &c, 8);
            }
            for (uint32_t i = 0; i < n; i++) {
                toc_pd_chunk_v60 c{id, static_cast<uint16_t>(i), 0, {0}};
                memcpy(m.data() + 8 * (at[i] - at.front()), &c, 8);
            }
            put(u, PDCH_TYPE, pd, head, m, at.front());
        }
        char erbuf[TOC_UPD_ERBUF_LEN] = {};
        uint8_t *rec = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(build_toc_log(&ti, u.data(), static_cast<uint32_t>(u.size()), &rec, &len, erbuf), TE_PASS)
            << erbuf;
        free(rec);
    }
    // The same logical disk defined by hand in the kernels of nodes 1 and 2.
    void define_in_kernels(uint32_t id, uint32_t n)
    {
        for (int node : {1, 2}) {
            size_t entry = 56 + 28 * n;
            void *buf = ioctl_alloc(LDCMD_NEWBK_BATCH, static_cast<qor_u32>(QORSIM_NEWBK_ENTRIES + entry));
            auto *h = static_cast<iohdr_t *>(buf);
            h->io_node = static_cast<node_t>(node);
            h->io_len = static_cast<qor_u32>(QORSIM_NEWBK_ENTRIES + entry);
            auto *e =
                reinterpret_cast<qorsim_newbk_entry_t *>(static_cast<uint8_t *>(buf) + QORSIM_NEWBK_ENTRIES);
            e->nb_len = static_cast<uint32_t>(entry);
            e->nb_ldid = id;
            e->nb_owner.nid = 1;
            e->nb_backup.nid = 2;
            e->nb_backup2.nid = QORSIM_NODE_NONE;
            e->nb_backup3.nid = QORSIM_NODE_NONE;
            e->nb_ldchcount = n;
            auto *ch = reinterpret_cast<qorsim_ldchunk_io_t *>(e + 1);
            for (uint32_t i = 0; i < n; i++)
                ch[i].ldch_cstate = QORSIM_CS_NORMAL;
            ASSERT_GE(ioctl_call(buf), 0) << h->io_ertxt;
            ioctl_free(&buf);
        }
    }
    qorsim::SimCluster *cluster_ = nullptr;
};

} // namespace wx_test
