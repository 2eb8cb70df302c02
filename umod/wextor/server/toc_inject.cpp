// The TOC server's injection tables: 35 points and 20 actions with their
// names and help texts as the injection listing shows them, registered
// with the framework at start-up, and the test every site makes.  No point
// of this server has a validation or trigger function; every action has
// only its action function.
#include "toc_inject.h"

extern "C" {

// Two constant tables give the framework the ids, names and help texts of this server's sites and
// the functions that may run at them; wextor_init_inj hands both over, and a site then calls
// wextor_inj with its point id and one number. The framework joins a point to an action through an
// arming request, so nothing here ties the two: failed_checkpoint and kaldur_fpga_state stand in
// both tables as separate rows. A row carries its own id besides its position, so keep rows in
// enum order when adding one.
inj_point_t qort_inj_points[TIP_INJ_POINT_LAST] = {
    {{TIP_NO_WAIT, "no_wait", "Execute action immediately"}, nullptr, nullptr},
    {{TIP_WAIT, "wait", "Trigger after -dcnt ms"}, nullptr, nullptr},
    {{TIP_UPDATE_START, "update_start", "At update start"}, nullptr, nullptr},
    {{TIP_UPDATE_BEFORE_SETGEN, "update_before_setgen", "After update but before setting tocgen"}, nullptr, nullptr},
    {{TIP_UPDATE_END, "update_end", "At update end"}, nullptr, nullptr},
    {{TIP_CHECKPOINT_START, "checkpoint_start", "At checkpoint start"}, nullptr, nullptr},
    {{TIP_CHECKPOINT_BEFORE_SETGEN, "checkpoint_before_setgen", "After checkpoint but before setting tocgen"},
     nullptr, nullptr},
    {{TIP_CHECKPOINT_END, "checkpoint_end", "At checkpoint end"}, nullptr, nullptr},
    {{TIP_DOWNGRADE_START, "downgrade_start", "At downgrade start"}, nullptr, nullptr},
    {{TIP_DOWNGRADE_END, "downgrade_end", "At downgrade end"}, nullptr, nullptr},
    {{TIP_GETMARKERS, "getmarkers", "At MCTS_GETMARKERS"}, nullptr, nullptr},
    {{TIP_BEFORE_BUHOLDIO, "before_buholdio", "Before sending backup holdoff io ioctl"}, nullptr, nullptr},
    {{TIP_AFTER_BUHOLDIO, "after_buholdio", "After sending backup holdoff io ioctl"}, nullptr, nullptr},
    {{TIP_BEFORE_IOCTL, "before_ioctl", "Before sending ioctl"}, nullptr, nullptr},
    {{TIP_AFTER_CHSTCR_BU, "after_chstcr_bu", "After updating backup ch state"}, nullptr, nullptr},
    {{TIP_AFTER_CHSTCR_OWN, "after_chstcr_own", "After updating owner ch state"}, nullptr, nullptr},
    {{TIP_AFTER_RSTST, "after_rstst", "After sending reset state ioctl"}, nullptr, nullptr},
    {{TIP_BEFORE_EVT_MEDERR_BOUNCE, "before_evt_mederr_bounce", "Before bouncing media error event"}, nullptr,
     nullptr},
    {{TIP_AFTER_EVT_MEDERR_BOUNCE, "after_evt_mederr_bounce", "After bouncing media error event"}, nullptr, nullptr},
    {{TIP_BEFORE_EVT_LDRSETERR_BOUNCE, "before_evt_ldrseterr_bounce", "Before bouncing rset error event"}, nullptr,
     nullptr},
    {{TIP_AFTER_EVT_LDRSETERR_BOUNCE, "after_evt_ldrseterr_bounce", "After bouncing rset error event"}, nullptr,
     nullptr},
    {{TIP_BEFORE_EVT_CHSTCR_BOUNCE, "before_evt_chstcr_bounce", "Before bouncing chunklet state change request event"},
     nullptr, nullptr},
    {{TIP_AFTER_EVT_CHSTCR_BOUNCE, "after_evt_chstcr_bounce", "After bouncing chunklet state change request event"},
     nullptr, nullptr},
    {{TIP_AFTER_CHSTCR_TOC, "after_chstcr_toc", "After updating toc in chunklet state change event"}, nullptr,
     nullptr},
    {{TIP_SYNCPROC_BU, "after_syncproc_bu", "After issuing setup rel to backup in syncproc"}, nullptr, nullptr},
    {{TIP_SYNCPROC_TOC, "after_syncproc_toc", "After updating the toc in syncproc"}, nullptr, nullptr},
    {{TIP_BEFORE_LDRSTCR_BUHOLDIO, "before_ldrstcr_buholdio", "Before sending backup holdoff IO ioctl for RAID set"},
     nullptr, nullptr},
    {{TIP_AFTER_LDRSTCR_BUHOLDIO, "after_ldrstcr_buholdio", "After sending backup holdoff IO ioctl for RAID set"},
     nullptr, nullptr},
    {{TIP_AFTER_LDRSTCR_UPDATETOC, "after_ldrstcr_updatetoc", "After updating TOD state for RAID set"}, nullptr,
     nullptr},
    {{TIP_AFTER_LDRSTCR_BU, "after_ldrstcr_bu", "After updating backup RAID set state"}, nullptr, nullptr},
    {{TIP_AFTER_LDRSTCR_OWN, "after_ldrstcr_own", "After updating owner RAID set state"}, nullptr, nullptr},
    {{TIP_FAILED_CHECKPOINT, "failed_checkpoint", "Point for action failed_checkpoint"}, nullptr, nullptr},
    {{TIP_GET_KALDUR_FPGA_STATE, "kaldur_fpga_state", "Fake a fpga 0x20f entry"}, nullptr, nullptr},
    {{TIP_PRE_OOS_SYNC, "pre_oos_sync", "Prior to out of space sync"}, nullptr, nullptr},
    {{TIP_POST_OOS_SYNC, "post_oos_sync", "After to out of space sync"}, nullptr, nullptr},
};

// The action function gets the site's context and the arming request, and the request's fields
// mean different things from row to row. The panic rows up to panic_node3 compare the device id
// with the site's value, while panic_cluster ignores it. create_marker does not fire without a
// device id, yet remove_marker then takes out all test records. For sleep the value is seconds,
// with 0 meaning 60; for check_consistency it is the failure style, and for failed_checkpoint a
// block number. wait_file keeps toc_mtx if the site holds it, so other threads needing that lock
// stall until the file goes; wait_file_droplock releases it meanwhile.
inj_action_t qort_inj_actions[TIA_INJ_ACTION_LAST] = {
    {{TIA_PANIC, "panic", "Force toc server panic"}, nullptr, do_panic, nullptr},
    {{TIA_PANIC_NODE, "panic_node", "Force node panic"}, nullptr, do_panic_node, nullptr},
    {{TIA_PANIC_NODE0, "panic_node0", "Force node panic"}, nullptr, do_panic_node0, nullptr},
    {{TIA_PANIC_NODE1, "panic_node1", "Force node panic"}, nullptr, do_panic_node1, nullptr},
    {{TIA_PANIC_NODE2, "panic_node2", "Force node panic"}, nullptr, do_panic_node2, nullptr},
    {{TIA_PANIC_NODE3, "panic_node3", "Force node panic"}, nullptr, do_panic_node3, nullptr},
    {{TIA_PANIC_CLUSTER, "panic_cluster", "Force cluster panic"}, nullptr, do_panic_cluster, nullptr},
    {{TIA_SLEEP, "sleep", "Sleep for a while"}, nullptr, do_sleep, nullptr},
    {{TIA_WAIT_FILE, "wait_file", "Wait for a file to disappaar"}, nullptr, do_wait_file, nullptr},
    {{TIA_WAIT_FILE_DROPLOCK, "wait_file_droplock", "Wait for a file to disappaar with toc_mtx dropped"}, nullptr,
     do_wait_file_droplock, nullptr},
    {{TIA_SYNC, "synctocevt", "Force processing of toc updates and events"}, nullptr, do_inj_synctocevt,
     nullptr},
    {{TIA_CHECK_CONSISTENCY, "check_consistency", "Check consistency between wextor and kernel"}, nullptr,
     do_wextor_check_consistency, nullptr},
    {{TIA_RUN_CMD, "run_cmd", "Run the command specified with -c"}, nullptr, do_wextor_run_cmd, nullptr},
    {{TIA_TEST_CONVERT, "test_convert", "Test a TOC conversion to the specified version (-value) and back"},
     nullptr, do_wextor_test_convert, nullptr},
    {{TIA_VERIFY_LD_INFO, "verify_ld_info", "Verify that the ld_info data is not corrupted"}, nullptr,
     do_verify_wextor_ld_info, nullptr},
    {{TIA_DUMP_LD_PATTERNS, "dump_ld_patterns", "Show the ld patterns in thetoc"}, nullptr,
     do_dump_wextor_ld_patterns, nullptr},
    {{TIA_CREATE_MARKER, "create_marker", "Create a marker"}, nullptr, do_inj_create_marker, nullptr},
    {{TIA_REMOVE_MARKER, "remove_marker", "Remove a marker"}, nullptr, do_inj_remove_marker, nullptr},
    {{TIA_FAILED_CHECKPOINT, "failed_checkpoint", "Simulated a failed checkpoint and panic"}, nullptr,
     do_failed_checkpoint, nullptr},
    {{TIA_GET_KALDUR_FPGA_STATE, "kaldur_fpga_state", "Fake a fpga 0x20f entry"}, nullptr, do_inj_gkfs, nullptr},
};

// The lengths passed are the same enum ends that size the arrays. An id added before the end
// without its row therefore still compiles, but leaves a zero-filled last row with null name and
// null function, which would be registered along with the others.
void wextor_init_inj(void)
{
    init_inj_context(qort_inj_points, TIP_INJ_POINT_LAST, qort_inj_actions, TIA_INJ_ACTION_LAST);
}

// The value is what device-bound actions match against. With panic_node2 armed for device id 7, a
// site passing 7 lets it fire, while one passing 8 makes it return 1 and stay armed; a request
// without a device id fires at either.
void wextor_inj(uint32_t point, uint32_t value)
{
    // The context is the address of this function's own copy, so it is never null and do_inj_gkfs
    // does not refuse it. What an action writes there is gone on return: a site that wants a faked
    // reading back has to give qor_inj the address of its own variable.
    qor_inj(point, &value);
}

}  // extern "C"
