// What the TOC server uses of the runtime, the client libraries and the
// event library comes from their shared libraries: neither the wextor
// program's dynamic symbols nor the server's own libraries define any of
// those functions again.  The names wextor does use are undefined in it
// and defined by one of the built shared libraries.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

// The functions of the neighbouring subsystems that the TOC server, the
// node server and the updater rely on: the runtime (printing, memory,
// threads and locks, containers, the control device and typed ioctls,
// membership, IPC and server loops, the node file-service client, fault
// injection, tunables, text tables), the client libraries (management
// calls on both sides, the persistent repository, the updater's message
// catalogue and log) and the event library (set-up, posting, consuming,
// rendering).
const char *const neighbour_functions[] = {
    // runtime: printing, assertions, panic and logging
    "qor_print",
    "qor_cprint",
    "qor_print_no_evt",
    "qor_panic",
    "qor_setup_async_printing",
    "log_message_init",
    "log_message",
    "logmgr_spawn_monitorthread",
    "logmgr_check_logrollover",
    "logmgr_rollover_regfile",
    // memory and strings
    "qor_use_mlock",
    "qor_alloc",
    "qor_free",
    "get_memory",
    "get_memoryn",
    "malloc_or_die",
    "free_if_not_null",
    "qor_strlen",
    "qor_copy",
    "qor_set_memory",
    "qor_strncpy",
    "qor_snprintf",
    "qor_find_memory",
    "erbuff_printf",
    // time
    "qor_milli_sleep",
    "qor_my_thread_id",
    "get_tz_name",
    // threads, locks and pools
    "qor_thread_create",
    "qor_thread_join",
    "qor_thread_create_detached",
    "qor_thread_change_name",
    "qor_mutex_init",
    "qor_mutex_enter",
    "qor_mutex_exit",
    "qor_mutex_owned",
    "qor_cv_init",
    "qor_cv_wait",
    "qor_cv_signal",
    "qor_cv_broadcast",
    "qor_rw_init",
    "qor_rw_enter",
    "qor_rw_exit",
    "qor_rw_downgrade",
    "qor_thdpool_create",
    "qor_thdpool_dispatch",
    // containers
    "new_hashtable",
    "create_int_hashtable",
    "hashtable_get",
    "hashtable_put",
    "hashtable_remove",
    "hashtable_clear",
    "hashtable_size",
    "delete_hashtable",
    "hashtable_iterator",
    "hashtable_has_next",
    "hashtable_next",
    "int_hash",
    "int_cmp",
    "qor_u64_cmp",
    "new_int_key",
    "delete_int_key",
    "list_init",
    "list_add_back",
    "list_free",
    // control device and typed ioctls
    "sc_open",
    "sc_open_try",
    "ioctl_alloc",
    "ioctl_allocn",
    "ioctl_free",
    "ioctl_call",
    "ioctl_check",
    "ioctl_allnodes",
    "ioctl_errtext",
    "ioctl_set_source",
    "qor_krn_hook",
    "get_sys_series",
    // cluster membership
    "cluster_my_node_id",
    "cluster_master_node",
    "cluster_node_up",
    "cluster_num_nodes_alive",
    "wait_for_this_node_master",
    "node_mask_to_str",
    // interconnect IPC and server loops
    "ulvipc_get_phandle",
    "ulvipc_reply",
    "send_reply",
    "get_ph",
    "start_server",
    "mcall_start_server",
    "system_on_node",
    // node file-service client
    "fs_read_file",
    "fs_write_file",
    "os_get_time",
    "os_set_time",
    "os_get_ide_state",
    "fs_ls",
    "fs_rename_file",
    "fs_rm_file",
    "os_set_hostname",
    "os_ping",
    "os_rc_stress_start",
    "os_rc_stress_stop",
    "os_rc_stress_status",
    "os_get_versioninfo",
    "fs_ioctl_file",
    "fs_stat",
    // fault injection
    "init_inj_context",
    "register_inj",
    "remove_inj",
    "get_inj_points",
    "get_inj_actions",
    "get_inj_point_num",
    "get_inj_action_num",
    "qor_real_inj",
    // tunable variables, text tables and files
    "qor_mkvar_set",
    "qor_mkvar_get",
    "qor_mkvar_reset",
    "findtext",
    "parse_file",
    // platform facts and small helpers
    "is_dif_node",
    "is_dual_boot_platform",
    "solen_has_dualbootdisks",
    "get_sernum",
    "build_auth_keyname",
    "hexify_ascii",
    "alloc_darkey_data",
    "read_file_for_buffer",
    "translate_quelt_error",
    "ticks_to_milliseconds",
    "ticks_to_seconds",
    "snprintf_must_fit",
    "qor_coding_bug",
    // client libraries: management calls, client side
    "qoropen_sys",
    "mcall_alloc",
    "mcall_free",
    "qorcall",
    // management calls, server side
    "mcall_check_inputs",
    "mcall_invlen",
    "mcall_logentry",
    "mcall_unsupported",
    "init_reply",
    "grow_reply",
    "get_reply_count",
    "data",
    "realloc_reply_n",
    "errinfo_set_txt",
    "mcall_getsetval_inner",
    "mcall_callfunc_inner",
    // persistent repository
    "pr_err_to_string",
    "pr_init",
    "pr_get_state",
    "pr_get_state_node",
    "pr_lookup_table",
    "pr_start_trans",
    "pr_read_value",
    "pr_read_next_key",
    "pr_set_entry",
    "pr_remove_entry",
    "pr_set_entry_table",
    "pr_remove_entry_table",
    "pr_commit_trans",
    "pr_rollback_trans",
    "pr_release_table",
    "pr_remove_table",
    "pr_read_file",
    "pr_remove_file",
    // updater message catalogue and upgrade log
    "csu_output_always",
    "csu_error",
    "csu_debug",
    "csu_record_msg",
    // event library: set-up, posting, consuming, rendering
    "em_producer_init",
    "em_init",
    "evt_init",
    "evt_post",
    "evt_post_params",
    "evt_comp_printf",
    "evt_post_comp_str",
    "evt_post_modified_obj",
    "evt_fork_fail",
    "do_emit_software_update_event",
    "get_comp_spn",
    "find_display_desc_length",
    "evt_get_handle",
    "evt_set_no_max_threshold",
    "evt_get_next",
    "evt_free",
    "evt_ack_batch",
    "evt_type_string_to_type",
    "evt_get_classes_xml",
    "evt_get_evt_types_xml",
    "evt_get_comp_types_xml",
    "evt_get_alert_states_xml",
    "orvan_err_regs_to_str",
};

const std::set<std::string> &neighbours()
{
    static const std::set<std::string> s(std::begin(neighbour_functions), std::end(neighbour_functions));
    return s;
}

// The demangled names nm lists, each cut before its argument list (so a
// C++ definition of a listed name counts too); every line's kind kept.
struct nm_listing {
    std::set<std::string> defined, undefined;
};

void read_nm(const std::string &args, const std::string &file, nm_listing &out)
{
    std::string cmd = "nm -C " + args + " '" + file + "' 2>/dev/null";
    FILE *nm = popen(cmd.c_str(), "r");
    ASSERT_NE(nm, nullptr) << cmd;
    char line[4096];
    while (fgets(line, sizeof line, nm) != nullptr) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n')
            l.pop_back();
        // "<value> <kind> <name>", or "<blanks> <kind> <name>" when undefined.
        size_t at = l.find_first_not_of(' ');
        if (at == std::string::npos)
            continue;
        if (l.find(' ', at) != at + 1) // a value comes first
            at = l.find_first_not_of(' ', l.find(' ', at));
        if (at == std::string::npos || at + 2 >= l.size())
            continue;
        char kind = l[at];
        std::string name = l.substr(at + 2);
        name = name.substr(0, name.find('('));
        name = name.substr(0, name.find('@'));
        (kind == 'U' || kind == 'w' || kind == 'v' ? out.undefined : out.defined).insert(name);
    }
    ASSERT_EQ(pclose(nm), 0) << cmd;
}

std::vector<std::string> listed(const std::set<std::string> &names)
{
    std::vector<std::string> out;
    for (const std::string &n : names)
        if (neighbours().count(n))
            out.push_back(n);
    return out;
}

std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &n : v)
        s += (s.empty() ? "" : ", ") + n;
    return s;
}

TEST(WextorSymbols, NeighbourServicesAreNotDefinedAgain)
{
    nm_listing prog;
    read_nm("-D", WX_TEST_WEXTOR, prog);
    ASSERT_GT(prog.defined.count("wextor_handle_failover"), 0u) << "the server's own functions are exported";
    EXPECT_EQ(joined(listed(prog.defined)), "") << "defined by " << WX_TEST_WEXTOR;

    for (const char *lib : {WX_TEST_CORE_LIB, WX_TEST_FORMAT_LIB}) {
        nm_listing own;
        read_nm("-g --defined-only", lib, own);
        ASSERT_FALSE(own.defined.empty()) << lib;
        EXPECT_EQ(joined(listed(own.defined)), "") << "defined by " << lib;
    }
}

TEST(WextorSymbols, ServicesUsedComeFromTheSharedLibraries)
{
    nm_listing prog;
    read_nm("-D", WX_TEST_WEXTOR, prog);
    const std::vector<std::string> used = listed(prog.undefined);
    for (const char *n : {"qor_print", "ioctl_alloc", "ioctl_check", "hashtable_get", "evt_post", "qorcall"})
        EXPECT_NE(std::find(used.begin(), used.end(), n), used.end()) << n << " is not taken from a library";

    nm_listing libs;
    DIR *d = opendir(WX_TEST_LIB_DIR);
    ASSERT_NE(d, nullptr) << WX_TEST_LIB_DIR;
    while (dirent *e = readdir(d)) {
        std::string f = e->d_name;
        if (f.size() > 3 && f.compare(f.size() - 3, 3, ".so") == 0)
            read_nm("-D --defined-only", std::string(WX_TEST_LIB_DIR) + "/" + f, libs);
    }
    closedir(d);
    std::vector<std::string> missing;
    for (const std::string &n : used)
        if (!libs.defined.count(n))
            missing.push_back(n);
    EXPECT_EQ(joined(missing), "") << "used by wextor, defined by no library of " << WX_TEST_LIB_DIR;
}

} // namespace
