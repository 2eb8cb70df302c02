// The renderers of the remote-copy, management-client, battery, user
// operation, file-service, object-state and enclosure events on events
// that lie: a bare 48-byte header, a 100-byte and a full-length record of
// 0xFF bytes without any terminator, each through every row that names
// it.  Under ASan a read past total_len or a write past the caller's
// buffer fails the test; each text stays terminated inside its buffer.
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "em_comp.h"
#include "em_render.h"

namespace {

// Turns a function pointer of any signature into one common type, so that renderers, component
// builders and comparisons can share a set. A null pointer stays null.
template <typename F>
const void *mine(F *fn)
{
    return reinterpret_cast<const void *>(fn);
}

// The functions under test, built once on the first call and shared afterwards. A function added
// here must also be named by some row of type_info_table, or the final check of the test fails.
const std::set<const void *> &my_fns()
{
    static const std::set<const void *> fns = {
        mine(rmm_conv_fn),
        mine(rmm_snapvv_to_str),
        mine(rmm_snapvv_done_to_str),
        mine(xport_evt2str),
        mine(rmm_comp_info),
        mine(xport_add_comp),
        mine(rmm_link_compare),
        mine(rmm_cache_mgmt_event_compare),
        mine(update_status_evt_compare),
        mine(rmm_group_in_failsafe_compare),
        mine(rmm_group_status_compare),
        mine(rmm_vvsync_compare),
        mine(gs_client_to_str),
        mine(gs_vm_to_str),
        mine(guisrv_comp_info),
        mine(bat_rst_info_to_str),
        mine(bat_lifenew_to_str),
        mine(bat_nobats_to_str),
        mine(bat_badconf_to_str),
        mine(bat_batlife0_to_str),
        mine(bat_fail_to_str),
        mine(bat_oldt_to_str),
        mine(bat_delay_to_str),
        mine(bat_badcnt_to_str),
        mine(bat_endtest_to_str),
        mine(bat_change_to_str),
        mine(bat_badtest_to_str),
        mine(bat_eeprom_to_str),
        mine(bat_checksum_to_str),
        mine(bat_exp_comp_info),
        mine(bat_gen_comp_info),
        mine(bat_life_comp_info),
        mine(bat_comp_info_ps),
        mine(vscint_comp_info),
        mine(uart_error_to_str),
        mine(int_uart_comp_info),
        mine(grub_failed_compare),
        mine(ldmir_status_str),
        mine(ldmir_status_comp_info),
        mine(userop_to_str),
        mine(evt_ide_err_handling_to_str),
        mine(evt_too_many_to_str),
        mine(pfrec_done_to_str),
        mine(bad_pfhdr_to_str),
        mine(pldunavail_to_str),
        mine(pdinval_to_str),
        mine(evt_wextor_needshints_to_str),
        mine(ide_fileintegrity_to_str),
        mine(hport_up_to_str),
        mine(hport_down_to_str),
        mine(port_incomp_psa_to_str),
        mine(rm_pfail_evt_to_str),
        mine(process_unresponsive_to_str),
        mine(auth_helper_to_str),
        mine(transfer_request_to_str),
        mine(ha_input_to_str),
        mine(host_id_to_str),
        mine(host_id_ready_to_str),
        mine(task_update_to_str),
        mine(scsi_loop_echo_to_str),
        mine(ide_fileintegrity_to_short),
        mine(ide_fileintegrity_to_short_fail),
        mine(ide_fileintegrity_to_short_pass),
        mine(vlun_limit_ex_to_short_str),
        mine(hport_xml_conv),
        mine(transfer_request_xml_conv),
        mine(userop_comp_info),
        mine(pdinval_comp_info),
        mine(ide_fileintegrity_comp_info),
        mine(hport_comp_info),
        mine(auth_helper_comp_info),
        mine(task_update_comp_info),
        mine(ide_fileintegrity_compare),
        mine(port_incomp_psa_compare),
        mine(vlun_limit_compare),
        mine(wsapi_conv_fn),
        mine(wsapi_comp_info),
        mine(evt_subsys_comp_info),
        mine(ldck_done_comp_info),
        mine(overprov_free_to_str),
        mine(fsvc_to_str),
        mine(fsvc_comp_info),
        mine(fsvc_statechange_xml),
        mine(config_lock_hold_time_to_short_str),
        mine(rawsp_to_short),
        mine(rawspu_to_short),
        mine(tpgwp_to_short),
        mine(obj_str),
        mine(obj_comp_info),
        mine(obj_statechange_str),
        mine(obj_statechange_short_str),
        mine(obj_statechange_xml),
        mine(jbodlog2str),
        mine(jbodconf2str),
        mine(jbod_jtype_comp_info),
        mine(jbod_jconf_comp_info),
        mine(cage_log_evt_compare),
    };
    return fns;
}

// A row may leave some of its functions out, so null is answered first and counts as not listed.
bool is_mine(const void *fn)
{
    return fn != nullptr && my_fns().count(fn) != 0;
}

/* An event of exactly len bytes on the heap, its payload filled. */
std::unique_ptr<char[]> lying_event(int type, qor_u32 len, int fill)
{
    // The block has exactly len bytes with no slack, so ASan notices the first byte read past the
    // event. len must be at least the size of a header.
    std::unique_ptr<char[]> bytes(new char[len]);
    memset(bytes.get(), fill, len);
    // This comes after the fill, which would otherwise overwrite the type and the length. What
    // stays wrong is the payload, not the header.
    evt_init(reinterpret_cast<evt_t *>(bytes.get()), EVT_SEV_MAJOR, EVT_ALERT_CLASS, type, len);
    return bytes;
}

// Runs one text function on the event, skipping functions outside the list. The function is not
// told the size of its buffer, so size has to be the limit its callers promise for that kind of
// text.
void text_stays_inside(conv_data_to_str fn, evt_t *e, size_t size)
{
    if (!is_mine(mine(fn)))
        return;
    std::unique_ptr<char[]> buf(new char[size]);
    // A function that writes nothing thus leaves a valid empty text, not uninitialized bytes.
    buf[0] = '\0';
    fn(e, buf.get());
    // strnlen returns size itself when it finds no terminator, so a result below size proves that
    // there is one inside the buffer.
    EXPECT_LT(strnlen(buf.get(), size), size) << "text not terminated";
}

} // namespace

TEST(EmHandBounds, EveryRendererStaysInsideTheEvent)
{
    std::set<const void *> reached;
    testing::internal::CaptureStdout(); // the diagnostics of unknown host kinds
    for (const type_info_t &row : type_info_table) {
        // All five function slots of the row are collected, whatever their signature. Several rows
        // share a function, and the set keeps it once.
        for (const void *fn : {mine(row.evt_conv_fn), mine(row.short_conv_fn), mine(row.xml_conv_fn),
                               mine(row.get_compinfo_fn), mine(row.compare_evt_fn)})
            if (is_mine(fn))
                reached.insert(fn);
        // The shortest event has no payload at all, the second ends after 52 payload bytes,
        // possibly in the middle of a field, and the longest fills the record without a
        // terminator.
        for (qor_u32 len : {static_cast<qor_u32>(EVT_HDR_LEN), 100u, static_cast<qor_u32>(MAX_EVENT_LEN)}) {
            // Adds the type and length to a failure message, since the same checks run for each
            // row and size.
            SCOPED_TRACE(testing::Message() << "type " << row.type << ", " << len << " bytes");
            auto bytes = lying_event(row.type, len, len == EVT_HDR_LEN ? 0 : 0xFF);
            // The comparison gets its second event in a block of its own, so that a read past
            // either one is caught.
            auto other = lying_event(row.type, len, 0xFF);
            evt_t *e = reinterpret_cast<evt_t *>(bytes.get());
            text_stays_inside(row.evt_conv_fn, e, MAX_EVT_DATA_STRLEN);
            // The short form is held to its own, separate limit; the full and XML texts share the
            // larger one.
            text_stays_inside(row.short_conv_fn, e, MAX_EVT_SHORTDESC_STRLEN);
            text_stays_inside(row.xml_conv_fn, e, MAX_EVT_DATA_STRLEN);
            if (is_mine(mine(row.get_compinfo_fn))) {
                // The list starts out empty for each call. Payload bytes of 0xFF may give
                // meaningless components, but the count must stay within the array.
                evt_component_info_t info{};
                row.get_compinfo_fn(e, &info);
                EXPECT_LE(info.count, EVT_MAX_COMPONENTS);
            }
            // The result is ignored: with such payloads either answer is acceptable, and only the
            // memory that is read matters.
            if (is_mine(mine(row.compare_evt_fn)))
                row.compare_evt_fn(e, reinterpret_cast<evt_t *>(other.get()));
        }
    }
    // Capturing ends before the last check so that its message reaches the console.
    testing::internal::GetCapturedStdout();
    // reached holds only listed functions, so a difference means that a listed one is named by no
    // row and was therefore never run.
    EXPECT_EQ(reached, my_fns()) << "every function is reached through a row";
}
