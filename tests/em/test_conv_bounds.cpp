// The hand-written renderers of the kernel and hardware events on events
// that lie: a bare 48-byte header and a full-length record of 0xFF bytes
// without any terminator, each through every row that names it.  Under ASan a
// read past total_len or a write past the caller's buffer fails the test;
// each text stays terminated inside its buffer.  The ASIC layouts of all
// four generations are taken in turn.
#include <stdlib.h>

#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "em_comp.h"
#include "em_orvan_hook.h"
#include "em_render.h"

using namespace em_conv;

namespace {

// An event in a heap block of exactly len bytes, so ASan sees a read one byte past total_len as a
// read past the allocation. The pointer e looks into bytes and is valid only while the object
// lives.
struct heap_event {
    std::unique_ptr<char[]> bytes;
    evt_t *e;
    heap_event(int type, qor_u32 len, int fill)
        : bytes(new char[len]), e(reinterpret_cast<evt_t *>(bytes.get()))
    {
        // The fill has to come before evt_init. In the other order it would wipe the type and
        // length that the renderers go by; this way the header is sound and the body keeps the
        // fill.
        memset(bytes.get(), fill, len);
        evt_init(e, EVT_SEV_MAJOR, EVT_ALERT_CLASS, type, len);
    }
};

// Turns a function pointer of any signature into one common address type, so that renderers,
// component functions and comparers fit in one set. A null pointer stays null.
template <typename F>
const void *ours(F *fn)
{
    return reinterpret_cast<const void *>(fn);
}

// The functions under test. The sweep calls a row's function only if it is in this set, and the
// test demands that a row names each entry, so a new renderer needs both a line here and a row.
// Two names for one function, such as mederr_comp_info and pinfree_comp_info, collapse into one
// entry.
const std::set<const void *> &our_fns()
{
    static const std::set<const void *> fns = {
        ours(alert_change_to_str),
        ours(bat_fwrev_to_str),
        ours(bin_true_evt_compare),
        ours(cdbfwd_to_str),
        ours(cerr_comp_info),
        ours(cerr_to_str),
        ours(chstcr_comp_info),
        ours(chstcr_to_short),
        ours(chstcr_to_str),
        ours(clspc_comp_info),
        ours(clspc_to_str),
        ours(cmm_comp_info),
        ours(cpgreq_to_str),
        ours(cpuecc_2many_to_str),
        ours(cpuecc_comp_info),
        ours(cpuecc_to_str),
        ours(dif_error_to_str),
        ours(dn_toc_to_str),
        ours(drqhst_to_str),
        ours(dskabrt_comp_info),
        ours(dskabrt_to_str),
        ours(dskerr_comp_info),
        ours(dskerr_to_str),
        ours(dskmon_comp_info),
        ours(dskmon_to_str),
        ours(dskslow_comp_info),
        ours(dskslow_to_str),
        ours(dskstc_comp_info),
        ours(dskstc_to_str),
        ours(enb_to_str),
        ours(enid_to_str),
        ours(evt_subsys_failure_to_str),
        ours(evtrsp_comp_info),
        ours(evtrsp_to_str),
        ours(fcache_remove_to_str),
        ours(fcache_statechange_to_str),
        ours(fclesb_crc_to_str),
        ours(fclesb_to_str),
        ours(fclesberr_comp_info),
        ours(fcloop_comp_info),
        ours(gen_mcu_evt_to_compid),
        ours(gen_mcu_evt_to_str),
        ours(gethostaddr_to_str),
        ours(hsterr_to_str),
        ours(inqinfo_to_str),
        ours(inv_token_to_str),
        ours(invalid_template_comp_info),
        ours(lba_status_to_str),
        ours(ld_started_to_str),
        ours(ld_wrtthru_batch_comp_info),
        ours(ld_wrtthru_batch_to_str),
        ours(ld_wrtthru_comp_info),
        ours(ld_wrtthru_to_str),
        ours(ldck_done_str),
        ours(ldck_stat_comp_info),
        ours(ldck_status_to_str),
        ours(ldrstcr_comp_info),
        ours(ldrstcr_to_str),
        ours(lesberr_to_str),
        ours(mederr_comp_info),
        ours(mederr_to_str),
        ours(membership_to_str),
        ours(naca_to_str),
        ours(nd_ldck_str),
        ours(nd_rec_pfail_str),
        ours(nd_to_str),
        ours(pdata_ld_comp_info),
        ours(pdmon_comp_info),
        ours(pdmon_err_to_str),
        ours(peer_lunreset_to_str),
        ours(pelerr_comp_info),
        ours(pelerr_to_str),
        ours(pinfree_comp_info),
        ours(pinfree_to_str),
        ours(ping_to_str),
        ours(pinld_ifail_to_str),
        ours(pinned_vv_comp_info),
        ours(pinned_vv_to_str),
        ours(pop_token_to_str),
        ours(power_fail_to_str),
        ours(proc_exited_to_str),
        ours(proc_syslog_msg_to_str),
        ours(prsv_to_str),
        ours(ps_fwrev_to_str),
        ours(psd_comp_info),
        ours(psd_to_short),
        ours(psd_to_str),
        ours(rawsp_comp_info),
        ours(rawspavail_to_short),
        ours(rawspavail_to_str),
        ours(request_ldck_str),
        ours(resrel_to_str),
        ours(rollevt_to_str),
        ours(rtpg_to_str),
        ours(saspel_to_str),
        ours(scsi_to_str),
        ours(sendiscsitargets_to_str),
        ours(sgvva_to_short_fix),
        ours(sgvva_to_short_limit),
        ours(sgvva_to_short_warn),
        ours(sgvvf_to_short),
        ours(stale_sv_comp_info),
        ours(stale_sv_to_str),
        ours(syslog_msg_comp_info),
        ours(tpvva_to_short_fix),
        ours(tpvva_to_short_limit),
        ours(tpvva_to_short_warn),
        ours(tpvvf_to_short),
        ours(ulvhw_comp_info),
        ours(ulvhw_evt_to_str),
        ours(vioerr_to_str),
        ours(viohdr_to_str),
        ours(vsc_to_compid),
        ours(vsc_to_str),
        ours(vscint_err_to_str),
        ours(vv_lmeta_to_str),
        ours(vvcopy_evt_str),
    };
    return fns;
}

// Null is not in the set, so an empty row slot gives false and callers need no null test of their
// own before the call.
bool is_ours(const void *fn)
{
    return our_fns().count(fn) != 0;
}

// Runs one renderer into a heap buffer of exactly the size its callers are promised, so a write
// past that size leaves the allocation and ASan stops it.
void check_text(conv_data_to_str fn, evt_t *e, size_t size, int type)
{
    if (fn == nullptr || !is_ours(ours(fn)))
        return;
    std::unique_ptr<char[]> buf(new char[size]);
    // A renderer that writes nothing then leaves an empty string instead of uninitialised bytes
    // for the length check.
    buf[0] = '\0';
    fn(e, buf.get());
    // strnlen gives size itself when it finds no terminator within size bytes, so only a smaller
    // result proves the text ends inside the buffer.
    EXPECT_LT(strnlen(buf.get(), size), size) << "type " << type << ": text not terminated";
}

// Takes every row of the type table through both variants: variant 0 is a zero-filled bare header,
// where the first body field already lies past the allocation, and variant 1 is a record of the
// greatest length filled with 0xFF. The caller sets the series beforehand; here it only labels
// failures.
void sweep(int series)
{
    for (int type = 0; type < EM_EVT_TYPE_ROWS; type++) {
        const type_info_t &row = type_info_table[type];
        for (int variant = 0; variant < 2; variant++) {
            heap_event ev(type, variant == 0 ? EVT_HDR_LEN : MAX_EVENT_LEN, variant == 0 ? 0 : 0xFF);
            SCOPED_TRACE(testing::Message() << "series " << series << ", type " << type << ", "
                                            << (variant == 0 ? "48-byte event" : "0xFF record"));
            check_text(row.evt_conv_fn, ev.e, MAX_EVT_DATA_STRLEN, type);
            // Short texts have their own, separate limit, so this call gets a buffer of that size.
            check_text(row.short_conv_fn, ev.e, MAX_EVT_SHORTDESC_STRLEN, type);
            check_text(row.xml_conv_fn, ev.e, MAX_EVT_DATA_STRLEN, type);
            check_text(row.get_alertmeta_fn, ev.e, MAX_EVT_DATA_STRLEN, type);
            if (is_ours(ours(row.get_compinfo_fn))) {
                evt_component_info_t info{};
                row.get_compinfo_fn(ev.e, &info);
                // A count above the limit would claim more components than an event may have.
                EXPECT_LE(info.count, EVT_MAX_COMPONENTS);
            }
            // The second event is filled with 0xFF in both variants, so in variant 0 the pair
            // differs in fill; the comparer must still answer 1.
            heap_event other(type, variant == 0 ? EVT_HDR_LEN : MAX_EVENT_LEN, 0xFF);
            if (is_ours(ours(row.compare_evt_fn))) {
                EXPECT_EQ(row.compare_evt_fn(ev.e, other.e), 1);
            }
        }
    }
}

} // namespace

TEST(EmConvBounds, EveryRowFunctionStaysInsideTheEvent)
{
    // Collects our functions from four columns of the table. The xml and alertmeta columns are
    // swept but not counted here, so a function named only there would fail the comparison below.
    std::set<const void *> named;
    for (const auto &row : type_info_table)
        for (const void *fn : {ours(row.evt_conv_fn), ours(row.short_conv_fn), ours(row.get_compinfo_fn),
                               ours(row.compare_evt_fn)})
            if (is_ours(fn))
                named.insert(fn);
    // Since is_ours filters what goes in, named can only be a subset; a mismatch means a listed
    // function that no row names.
    EXPECT_EQ(named, our_fns()) << "every function is reached through a row";
    series_scope s(10);
    testing::internal::CaptureStdout(); // the diagnostics of unknown port types
    // One series for each ASIC layout, set before the sweep because the decoder picks the register
    // layout by it.
    for (int series : {10, 13, 24, 40}) {
        s.set(series);
        sweep(series);
    }
    // Ends the capture and gives stdout back; the collected text is dropped.
    testing::internal::GetCapturedStdout();
}
