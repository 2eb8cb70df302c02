// The DIMM ECC tables and the error thresholds in this process as node 1:
// fresh tables and set-up per test, a stepped monotonic clock, a board
// series of the test's choosing, and what the code printed.
#pragma once

#include "hulmad_cecc.h"
#include "hulmad_cerrs.h"
#include "hulmad_monitor_fixture.h"
#include "hulmad_syslog.h"

namespace hm_mon {

inline time_t mono_now = 0;

class Cecc : public Monitors {
protected:
    void SetUp() override
    {
        Monitors::SetUp();
        cerr_forget_setup();
        hm_monotonic = [] { return mono_now; };
        mono_now = 0;
        firsttime = 1;
        have_bank = have_status = have_asic_info = have_asic_addr = 0;
        board_series_cache = 0x914;
        cerr_seq_num = 0;
        cerrs_last_total = 0;
        cerrs_last_since = 0;
    }
    void TearDown() override
    {
        free_all_cecc_buckets();
        board_series_cache = -1;
        threshold_debug_mode = 0;
        Monitors::TearDown();
    }

    // The set-up from a cerrs.conf text (none: no file), with its prints.
    std::string setup(const char *conf)
    {
        if (conf != nullptr)
            put(CERRS_CONF, conf);
        testing::internal::CaptureStdout();
        init_thresholds();
        return testing::internal::GetCapturedStdout();
    }

    static void mce_pass(std::string chunk)
    {
        qor::mutex_guard g(&hulmad_config_mutex);
        parse_syslog_output_for_mcelog(chunk.data());
    }
    static void asic_pass(std::string chunk)
    {
        qor::mutex_guard g(&hulmad_config_mutex);
        parse_syslog_output_for_asiclog(chunk.data());
    }

    // The bucket ids and counts of a DIMM, list order.
    static std::vector<std::pair<qor_u32, qor_u32>> buckets(const qor_mcelog_bucket_hdr &h)
    {
        std::vector<std::pair<qor_u32, qor_u32>> out;
        for (const qor_mcelog_bucket *b = h.bucket_head; b != nullptr; b = b->next)
            out.emplace_back(b->bucket_id, b->count);
        return out;
    }
};

} // namespace hm_mon
