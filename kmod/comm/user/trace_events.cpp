/*
 * Trace-event vocabulary: category, group and task tables, the lookups over
 * them and the event-name table (generated from tables/trace_events.txt),
 * and the log-control variables of the portable logging interface.
 */
#include "qor_trace_events.h"

#include "qor_memory.h"

namespace {

// Maps trace events, names and task names to bit masks by scanning constant tables in order, where
// the first match wins. Two separate sets of bits are in play: events and category names use the
// category masks, while group names and task names share the group masks. A failed name lookup
// gives 0, which selects nothing, but an event outside the category ranges gives this value with
// every bit set.
constexpr qor_u32 no_category = 0xFFFFFFFFu;
// Linux keeps at most 15 characters of a task name, so longer table entries are compared only that
// far.
constexpr int kernel_task_name_len = 15;

// The member pointers name the text and mask columns, so one search serves both the category and
// the group table. A null or unknown name gives 0, which no named row uses as its mask.
template <typename Row>
qor_u32 qor_cat_by_name(const Row *table, const char *Row::*text, qor_u32 Row::*mask, const char *name)
{
    if (name == nullptr)
        return 0;
    for (const Row *row = table; row->*text != nullptr; ++row)
        if (qor_strcmp(row->*text, name) == 0)
            return row->*mask;
    return 0;
}

} // namespace

extern "C" {

/* Searched in this order; the code ranges are inclusive. */
const evtcat_t qor_event_cat[] = {
    {"vv", 0x1, 1, 342},           {"dd", 0x2, 475, 512},
    {"st", 0x4, 523, 535},         {"si", 0x8, 536, 537},
    {"ql", 0x10, 538, 551},        {"qlfc", 0x20, 555, 913},
    {"qors", 0x40, 914, 920},      {"tsdt", 0x80, 921, 943},
    {"io", 0x100, 944, 951},       {"ulv", 0x200, 952, 1167},
    {"ioq", 0x400, 1168, 1185},    {"qos", 0x800, 1535, 1550},
    {"rmm", 0x1000, 1186, 1370},   {"ch", 0x2000, 1371, 1385},
    {"pinld", 0x4000, 1386, 1488}, {"regmove", 0x8000, 1489, 1504},
    {"crdt", 0x10000, 1505, 1519}, {"kmem", 0x20000, 1520, 1523},
    {"compr", 0x40000, 343, 474},  {nullptr, 0, 0, 0},
};

// These bits are independent of those in qor_event_cat: "ulv" is 0x8 here and 0x200 there, so
// masks from the two tables must not be mixed.
const grpcat_t qor_group_cat[] = {
    {"vv", 0x1},  {"rdsk", 0x2}, {"mgr", 0x4},     {"ulv", 0x8}, {"flu", 0x10},
    {"rm", 0x20}, {"cr", 0x40},  {"other", 0x800}, {nullptr, 0},
};

/* Searched in this order. */
const tskcat_t qor_task_cat[] = {
    {"ldio_flusher", 0x10},
    {"cmp_dirty_flush", 0x10},
    {"cmp_tick_loop", 0x10},
    {"excp_ptbl_flush", 0x10},
    {"flush_adm_alloc", 0x10},
    {"rmp_pool_thread", 0x40},
    {"rem_pg_handler", 0x40},
    {"ulv_hwint_loop", 0x8},
    {"ulv_engine_loop", 0x8},
    {"ulv_consume_bhq", 0x8},
    {"ipc_consume_thr_req", 0x8},
    {"xcb_thread_func", 0x8},
    {"vio_srv", 0x1},
    {"vol_adm_srv", 0x1},
    {"vol_excp_adm_srv", 0x1},
    {"vol_admvv_srv", 0x1},
    {"vol_free_fbuf_srv", 0x1},
    {"vv_node_recovery_srv", 0x1},
    {"rdsrv_work", 0x2},
    {"qors_db_change_thread", 0x2},
    {"rm_ticket_srv", 0x20},
    {"rm_ticket_rcv_thread", 0x20},
    {"rmlink_kernel_local", 0x20},
    {"rmlink_kernel_remote", 0x20},
    {"rm_receive", 0x20},
    {"rm_transmit", 0x20},
    {"rmt_mirror_ipc", 0x20},
    {"rmt_mirror_response_ipc", 0x20},
    {"halvex", 0x4},
    {"tcli", 0x4},
    {"chc_move_chunklets", 0x4},
    {"command_server", 0x4},
    {"event_monitor", 0x4},
    {"mcall_work", 0x4},
    {"iosrv_work", 0x4},
    {"thctx_exec_loop", 0x800},
    {"init_thread", 0x800},
    {nullptr, 0},
};

int qor_log_level = 3;
int qor_rmm_log_level = 255;
int slog_drq_timeout = 5;
int num_qor_log_entry = 524288;
// One less than num_qor_log_entry (524288, or 2 to the power 19).
int num_qor_log_off = 524287;
int qor_log_load_numerator = 1;
int qor_log_load_denominator = 200;
int num_qor_log_v2_entry = 0;
void *isnuma = nullptr;
const char blanks[] = "                    ";
// Names are found by position, so their order matters. Should QOR_NUM_DBGMOD exceed the names
// given, the remaining entries are null.
const char *const dbgmod_name[QOR_NUM_DBGMOD] = {
    "BTL",  "SKT",     "RMM", "CSM",      "VNL", "SKK",    "RTI",   "MRQ",  "PSM",      "PSSM", "SSM",
    "SSSM", "RCPY_FW", "FWD", "RM_CACHE", "DTD", "RM_REC", "SYNCH", "RCIP", "BTL_LPID", "JOB",
};

// An unknown event yields the text of the closing row, whose event number is 0; asking for event 0
// gives the same text.
const char *qor_event_str(int event)
{
    const evtmap_t *row = qor_event_tbl;
    while (row->em_event != 0 && row->em_event != event)
        ++row;
    return row->em_text;
}

qor_u32 qor_str2evt(const char *name)
{
    if (name == nullptr)
        return 0;
    for (const evtmap_t *row = qor_event_tbl; row->em_event != 0; ++row)
        if (qor_strcmp(row->em_text, name) == 0)
            return static_cast<qor_u32>(row->em_event);
    return 0;
}

// Event 342 falls in "vv" and gives 0x1, while 343 gives 0x40000 from the last named row. Event
// 513 lies in the gap between "dd" and "st" and gives no_category.
qor_u32 qor_evt2cat(qor_u32 event)
{
    for (const evtcat_t *row = qor_event_cat; row->ec_text != nullptr; ++row)
        if (event >= row->ec_start && event <= row->ec_last)
            return row->ec_mask;
    return no_category;
}

qor_u32 qor_str2cat(const char *name)
{
    return qor_cat_by_name(qor_event_cat, &evtcat_t::ec_text, &evtcat_t::ec_mask, name);
}

qor_u32 qor_grp2cat(const char *name)
{
    return qor_cat_by_name(qor_group_cat, &grpcat_t::gc_text, &grpcat_t::gc_mask, name);
}

// Each table name is matched as a prefix of the task name, so "vio_srv" also covers "vio_srv_2".
qor_u32 qor_tsk2cat(const char *taskname)
{
    if (taskname == nullptr)
        return 0;
    for (const tskcat_t *row = qor_task_cat; row->tc_text != nullptr; ++row) {
        // Cuts "rmlink_kernel_local" to "rmlink_kernel_l", which still matches a task name the
        // kernel has shortened and still differs from "rmlink_kernel_r".
        int len = qor_strnlen(row->tc_text, kernel_task_name_len);
        if (qor_strncmp(taskname, row->tc_text, len) == 0)
            return row->tc_mask;
    }
    return 0;
}

} // extern "C"
