/* Single-value kernel answers and the control commands that set them. */
#include "helpers.h"

using namespace qst;
using qorsim::SimCluster;

namespace {

// Views the buffer's bytes as a record in place. The pointer goes into the vector's storage, so a
// resize that moves the storage leaves it dangling; take it again after one.
template <typename T>
T *as(std::vector<uint8_t> &b)
{
    return reinterpret_cast<T *>(b.data());
}

TEST(Values, DefaultsAndSettingsAsTheCallersReadThem)
{
    // A bit mask: 0x3 starts nodes 0 and 1.
    SimCluster c({.nodes = 0x3, .in_process = true});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(1)));

    // Each reader gives -1 when its call fails, so a failed call shows up as a wrong value instead
    // of as leftover buffer contents.
    auto get_vars = [] {
        auto b = iobuf(cmd::SCCMD_GET_VARS, 600);
        return issue(b) == 0 ? static_cast<long>(as<qorsim_get_vars_t>(b)->gv_num_logfiles) : -1;
    };
    auto series = [] {
        auto b = iobuf(cmd::SCCMD_SYSSERIES, 600);
        return issue(b) == 0 ? static_cast<long>(as<qorsim_sysseries_t>(b)->ss_series) : -1;
    };
    // The same number by the hook path; it must agree with the control call both before and after
    // the setting changes.
    auto hook_series = [] {
        uint32_t v = 0;
        return call_hook(hook::SERIES, &v) == 0 ? static_cast<long>(v) : -1;
    };
    EXPECT_EQ(get_vars(), 10);
    EXPECT_EQ(series(), 24);
    EXPECT_EQ(hook_series(), 24);
    // The device stays open across the settings: the next reads must see them without a reopen or
    // a restart.
    ASSERT_TRUE(c.ctl_ok("kernel set loggens 80"));
    ASSERT_TRUE(c.ctl_ok("kernel set series 35"));
    EXPECT_EQ(get_vars(), 80);
    EXPECT_EQ(series(), 35);
    EXPECT_EQ(hook_series(), 35);

    /* Serial number: word, text, the alternate system number only in a
     * buffer of at least 628 bytes. */
    {
        auto b = iobuf(cmd::SCCMD_GETSERNUM, 624);
        ASSERT_EQ(issue(b), 0);
        // The serial number sits above three low bits: 1234567 << 3 is 9876536, with those bits
        // zero by default.
        EXPECT_EQ(as<qorsim_sernum_t>(b)->sernum_word, 1234567u << 3);
        EXPECT_STREQ(as<qorsim_sernum_t>(b)->sernum_text, "1234567");
    }
    ASSERT_TRUE(c.ctl_ok("sernum set 4000001 --text ARRAY1 --alt-text ALT9 --alt-sysid 77 --quorum 2"));
    {
        auto b = iobuf(cmd::SCCMD_GETSERNUM, 624);
        // The vector grows after the request was built for 624 bytes, leaving eight guard bytes
        // behind the part the call may write.
        b.resize(632, 0xEE); /* bytes past io_total must stay the caller's */
        ASSERT_EQ(issue(b), 0);
        // The quorum value lands in the low three bits: 4000001 << 3 is 32000008, and with 2 it is
        // 32000010.
        EXPECT_EQ(as<qorsim_sernum_t>(b)->sernum_word, (4000001u << 3) | 2);
        EXPECT_STREQ(as<qorsim_sernum_t>(b)->sernum_text, "ARRAY1");
        EXPECT_STREQ(as<qorsim_sernum_t>(b)->sernum_alt_text, "ALT9");
        EXPECT_EQ(b[624], 0xEE);
        // 632 bytes is past the 628 limit, so this answer carries the alternate system number too.
        auto w = iobuf(cmd::SCCMD_GETSERNUM, 632);
        ASSERT_EQ(issue(w), 0);
        EXPECT_EQ(as<qorsim_sernum_t>(w)->sernum_alt_sysid, 77u);
    }
    qorsim_clus_t cl{};
    // nid goes in and the rest of the record comes back: it names the node asked about.
    cl.nid = 1;
    ASSERT_EQ(call_hook(hook::INCN, &cl, 0), 0);
    EXPECT_EQ(cl.nd_sysid, 77); /* the alternate system number */

    /* Uptime, cache pages, board. */
    ASSERT_TRUE(c.ctl_ok("node uptime 1 1800"));
    {
        auto b = iobuf(cmd::SCCMD_UPTIME, 600);
        ASSERT_EQ(issue(b), 0);
        // A range, because the uptime keeps counting between the command and the read.
        EXPECT_GE(as<qorsim_uptime_t>(b)->up_seconds, 1800u);
        EXPECT_LT(as<qorsim_uptime_t>(b)->up_seconds, 1900u);
        // The last argument picks node 0, whose uptime was not set and so still counts from the
        // recent start.
        auto o = iobuf(cmd::SCCMD_UPTIME, 600, 0);
        ASSERT_EQ(issue(o), 0);
        EXPECT_LT(as<qorsim_uptime_t>(o)->up_seconds, 100u);
    }
    ASSERT_TRUE(c.ctl_ok("node battery 1 15"));
    {
        auto b = iobuf(cmd::SCCMD_CACHEINFO, 600);
        ASSERT_EQ(issue(b), 0);
        // The battery setting is read back as cached pages: 15 of a total of 100.
        EXPECT_EQ(as<qorsim_cacheinfo_t>(b)->ci_cached_pgs, 15u);
        EXPECT_EQ(as<qorsim_cacheinfo_t>(b)->ci_total_pgs, 100u);
    }
    ASSERT_TRUE(c.ctl_ok("node board 1 0x0900 3 7"));
    uint32_t bs = 0, rev = 0, fpga = 0;
    ASSERT_EQ(call_hook(hook::BIOS, &bs, &rev, &fpga), 0);
    EXPECT_EQ(bs, 0x0900u);
    EXPECT_EQ(rev, 3u);
    EXPECT_EQ(fpga, 7u);
    close_dev();
}

TEST(Values, NodeErrorsVariablesAndSymbols)
{
    SimCluster c({.nodes = 0x3, .in_process = true});
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(open_dev(c.device(0)));

    // The last number of each command feeds the total checked below: 5 here and 7 for the next
    // give 12. The PCI address 1.2.3 comes back as bus 1 and function 3.
    ASSERT_TRUE(c.ctl_ok("node cerrs 0 add pcie0 'link retrain' 0x100 3 5 --pci 1.2.3 --slot 4"));
    ASSERT_TRUE(c.ctl_ok("node cerrs 0 add pcie1 other 0x200 1 7"));
    {
        /* Room for one record: one returned, the total counts both. */
        auto b = iobuf(cmd::SCCMD_GETNODECERRS, 632 + 128);
        // gnc_count goes both ways: the room for records on the way in, the number returned on the
        // way out.
        as<qorsim_getnodecerrs_t>(b)->gnc_count = 1;
        ASSERT_EQ(issue(b), 0);
        auto *g = as<qorsim_getnodecerrs_t>(b);
        EXPECT_EQ(g->gnc_count, 1u);
        EXPECT_EQ(g->gnc_total, 12u);
        EXPECT_GT(g->gnc_since, 0);
        // The records follow directly after the 632-byte head.
        auto *e = reinterpret_cast<qorsim_hwerr_t *>(b.data() + 632);
        EXPECT_STREQ(e->hwe_devname, "pcie0");
        EXPECT_STREQ(e->hwe_desc, "link retrain");
        EXPECT_EQ(e->hwe_reg, 0x100u);
        EXPECT_EQ(e->hwe_bus, 1);
        EXPECT_EQ(e->hwe_func, 3);
        EXPECT_EQ(e->hwe_slot, 4);
        /* The room asked for beyond the buffer is not used. */
        auto s = iobuf(cmd::SCCMD_GETNODECERRS, 632);
        as<qorsim_getnodecerrs_t>(s)->gnc_count = 5;
        ASSERT_EQ(issue(s), 0);
        EXPECT_EQ(as<qorsim_getnodecerrs_t>(s)->gnc_count, 0u);
    }

    // Gives 0 or the status from the header. The value is copied even after a failure, so it means
    // something only when the result is 0.
    auto var = [](const char *name, uint32_t *v) {
        auto b = iobuf(cmd::VACMD_GET, 648);
        strcpy(as<qorsim_mkaccess_t>(b)->mkv_name, name);
        int rc = issue(b);
        *v = as<qorsim_mkaccess_t>(b)->mkv_data;
        return rc == 0 ? 0 : static_cast<int>(hdr(b)->io_status);
    };
    uint32_t v = 0;
    EXPECT_EQ(var("orvan_timeout", &v), 0);
    EXPECT_EQ(v, 60u);
    EXPECT_EQ(var("no_such", &v), 150);
    // Setting a name the kernel did not know creates it; the same lookup then succeeds.
    ASSERT_TRUE(c.ctl_ok("kernel var no_such 9"));
    EXPECT_EQ(var("no_such", &v), 0);
    EXPECT_EQ(v, 9u);

    // Asks for count items of size bytes. out may be null; otherwise it receives the first eight
    // bytes whatever the outcome.
    auto memval = [](const char *expr, uint32_t size, uint32_t count, uint64_t *out) {
        auto b = iobuf(cmd::SCCMD_GETMEMVAL, sizeof(qorsim_getmemval_t));
        auto *m = as<qorsim_getmemval_t>(b);
        strcpy(m->gsmv_symbol, expr);
        m->gsmv_size = size;
        m->gsmv_count = count;
        int rc = issue(b);
        if (out)
            memcpy(out, as<qorsim_getmemval_t>(b)->gsmv_val, 8);
        return rc == 0 ? 0 : static_cast<int>(hdr(b)->io_status);
    };
    uint64_t val = 0;
    EXPECT_EQ(memval("pf_offsets+176", 8, 1, &val), 0);
    EXPECT_EQ(val, 0x1400000u);
    EXPECT_EQ(memval("nosym", 8, 1, nullptr), 150);
    // 32769 items of 4 bytes make 131076, just 4 over the limit.
    EXPECT_EQ(memval("pf_offsets", 4, 32769, nullptr), 8); /* above 131072 bytes */
    EXPECT_EQ(memval("pf_offsets+256", 8, 1, nullptr), 8); /* past the symbol */
    ASSERT_TRUE(c.ctl_ok("kernel sym mysym 0102030405060708"));
    EXPECT_EQ(memval("mysym", 8, 1, &val), 0);
    // The hex text is laid down in memory order, 01 first, so a little-endian 64-bit read has 08
    // as its top byte.
    EXPECT_EQ(val, 0x0807060504030201u);

    {
        ASSERT_TRUE(c.ctl_ok("node integrated 1 0"));
        auto b = iobuf(cmd::SCCMD_QUERY_LOG, 628);
        as<qorsim_query_log_t>(b)->ql_nodes = 0x3;
        ASSERT_EQ(issue(b), 0);
        // Only node 1 was taken out of integration, so bit 0 stays set for node 0 and is clear for
        // node 1.
        EXPECT_EQ(as<qorsim_query_log_t>(b)->ql_taglog_flags[0] & 1, 1);
        EXPECT_EQ(as<qorsim_query_log_t>(b)->ql_taglog_flags[1] & 1, 0);
        auto d = iobuf(cmd::SCCMD_GETDCINFO, 2664);
        ASSERT_EQ(issue(d), 0);
        // Node 1 still counts in this mask although it is no longer integrated.
        EXPECT_EQ(as<qorsim_dcinfo_t>(d)->cd_outer_mask, 0x3u);
        EXPECT_EQ(as<qorsim_dcinfo_t>(d)->cd_master, 0u);
    }
    close_dev();
}

} // namespace
