// Hand-written renderers through their rows, each beside the same text
// formatted with every argument known beforehand: a disk SCSI error (the
// longest format, with eight table look-ups, a CDB, a port position and a
// world-wide name to format) beside one snprintf of its format, and an
// interconnect-ASIC error with three decoded registers (the series asked
// of a hook that answers at once, as the seam of the tests does) beside
// one snprintf per line with the bit names at hand.
//
// Aims: each rendering at most 3 times its baseline.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include "em_evt_hw.h"
#include "em_evt_io.h"
#include "em_render.h"
#include "orvan_seam.h"

namespace {

evt_largest_evt_t dskerr_event()
{
    evt_largest_evt_t e{};
    evt_init(&e.hdr, EVT_SEV_MAJOR, EVT_ALERT_CLASS, EVT_DSKERR, sizeof(evt_dskerr_t));
    auto *d = reinterpret_cast<evt_dskerr_t *>(&e);
    d->dskerr_total = 9;
    d->dskerr_lun_wwn = 0x5000C500A1B2C3D4ULL;
    d->dskerr_cdblen = 10;
    d->dskerr_cdb[0] = 0x28;
    d->dskerr_lpid = 0x0199;
    d->dskerr_scsistat = 2;
    d->dskerr_sense.sd_key = 3;
    d->dskerr_sense.sd_asc = 0x11;
    d->dskerr_time_ms = 1234;
    strcpy(d->dskerr_devname, "pd17");
    return e;
}

int series_hook(int hook, qor_u64 a1, qor_u64, qor_u64, qor_u64)
{
    if (hook != 52)
        return 1;
    *reinterpret_cast<int *>(a1) = 24;
    return 0;
}

evt_largest_evt_t asic_event()
{
    evt_largest_evt_t e{};
    evt_init(&e.hdr, EVT_SEV_MAJOR, EVT_ALERT_CLASS, EVT_ULV_LINK_ERR, sizeof(evt_ulvhw_t));
    auto *u = reinterpret_cast<evt_ulvhw_t *>(&e);
    u->ulv_nid = 3;
    u->eregs.u.zvk_err.zvk_link_err = 2;
    u->eregs.u.zvk_err.zvk_link_err_status = 0xC0000101;
    u->eregs.u.zvk_err.zvk_xcb_status = 0x81;
    u->eregs.u.zvk_err.zvk_pci_err[0].corr_err_status = 0x41;
    strcpy(u->ulv_err_txt, "ASIC link error");
    return e;
}

void render(benchmark::State &state, evt_largest_evt_t e)
{
    static char out[MAX_EVT_DATA_STRLEN];
    for (auto _ : state) {
        evt_type_data_to_alert_string(&e.hdr, out);
        benchmark::DoNotOptimize(out);
    }
}

void BM_snprintf_dskerr(benchmark::State &state)
{
    static char out[MAX_EVT_DATA_STRLEN];
    const char *t = "text of a code";
    for (auto _ : state) {
        snprintf(
            out, sizeof out,
            "%.*s on %s: cmdstat:0x%02x (%s), scsistat:0x%02x (%s), snskey:0x%02x (%s), asc/ascq:0x%x/0x%x "
            "(%s), info:0x%x, cmd_spec:0x%x, sns_spec:0x%x, host:0x%x, abort:%u, CDB:%s (%s), blk:0x%llx, "
            "blkcnt 0x%x, fru_cd:0x%x, LUN:%u, LUN_WWN:%s after %llu.%03llus, toterr:%llu, deverr:%u",
            32, "pd17", "3:3:1", 0u, t, 2u, t, 3u, t, 0x11u, 0u, t, 0u, 0u, 0u, 0u, 0u,
            "28000000000000000000", t, 0ULL, 0u, 0u, 0u, "5000C500A1B2C3D4", 1ULL, 234ULL, 9ULL, 0u);
        benchmark::DoNotOptimize(out);
    }
}

void BM_render_dskerr(benchmark::State &state)
{
    render(state, dskerr_event());
}

void BM_snprintf_asic(benchmark::State &state)
{
    static char out[MAX_EVT_DATA_STRLEN];
    for (auto _ : state) {
        int n = snprintf(out, sizeof out, "%.*s\nposted by node %d\n", 80, "ASIC link error", 3);
        n += snprintf(out + n, sizeof out - n, "XCB status reg [%#010x] [%s]\n", 0x81u, "P2_ProgER CM_XorER");
        n += snprintf(out + n, sizeof out - n, "PCI%d error CORR [%#010x] [%s]\n", 0, 0x41u, "BTLP  RCV_ES");
        snprintf(out + n, sizeof out - n, "Link %d status reg [%#010x] [%s]\n", 2, 0xC0000101u,
                 "HW_ERR SND_TO REPLAY_TO MSI_FAULT");
        benchmark::DoNotOptimize(out);
    }
}

void BM_render_asic(benchmark::State &state)
{
    qor_orvan_set_hook(series_hook);
    render(state, asic_event());
}

} // namespace

BENCHMARK(BM_snprintf_dskerr);
BENCHMARK(BM_render_dskerr);
BENCHMARK(BM_snprintf_asic);
BENCHMARK(BM_render_asic);
BENCHMARK_MAIN();
