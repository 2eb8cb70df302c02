/*
 * Duplicate tests of the remote-copy and update-status events.  The link,
 * cache and synchronisation events carry fixed records; the group,
 * failsafe and update-status types are generated, so their fields are the
 * packed arguments of their definitions (group status: f1 group id, f2
 * target id; failsafe: f2 group id; update status: the name f1, whose
 * text starts the payload).
 */
#include "em_compare.h"
#include "em_hand_impl.h"
#include "em_rmm.h"

namespace {

constexpr size_t update_name_len = 28;

/* Argument i of both events (integer kinds); false when either event has
 * no definition. */
bool same_args(evt_t *a, evt_t *b, std::initializer_list<int> idx)
{
    event_argv_t va, vb;
    if (!em_event_args(a, &va) || !em_event_args(b, &vb))
        return false;
    for (int i : idx)
        if (va.eav_dta[i].val != vb.eav_dta[i].val)
            return false;
    return true;
}

/* The first n characters of the texts at off, each bounded by its event. */
bool prefix_equal(const evt_t *a, const evt_t *b, size_t off, size_t n)
{
    size_t la = strnlen(reinterpret_cast<const char *>(a) + off, std::min(n, em_room_at(a, off)));
    size_t lb = strnlen(reinterpret_cast<const char *>(b) + off, std::min(n, em_room_at(b, off)));
    return la == lb &&
           memcmp(reinterpret_cast<const char *>(a) + off, reinterpret_cast<const char *>(b) + off, la) == 0;
}

} // namespace

extern "C" {

int rmm_link_compare(evt_t *first, evt_t *second)
{
    if (first->type != EVT_RMM_LINK || second->type != EVT_RMM_LINK)
        return 0;
    auto a = em_record<evt_rmm_link_t>(first), b = em_record<evt_rmm_link_t>(second);
    for (qor_u8 st : {a.rmm_status, b.rmm_status})
        if (st == 5 || st == 7)
            return 0;
    return memcmp(a.rmm_ipcname, b.rmm_ipcname, sizeof a.rmm_ipcname) == 0 &&
           a.rmm_link_ID == b.rmm_link_ID && a.rmm_node == b.rmm_node;
}

int rmm_cache_mgmt_event_compare(evt_t *first, evt_t *second)
{
    auto a = em_record<rm_res_mgmt_event_t>(first), b = em_record<rm_res_mgmt_event_t>(second);
    return a.rm_res_evt_node == b.rm_res_evt_node && a.rm_res_evt_type == b.rm_res_evt_type;
}

int update_status_evt_compare(evt_t *first, evt_t *second)
{
    return prefix_equal(first, second, EVT_HDR_LEN, update_name_len);
}

int rmm_group_in_failsafe_compare(evt_t *first, evt_t *second)
{
    return same_args(first, second, {1});
}

int rmm_group_status_compare(evt_t *first, evt_t *second)
{
    return same_args(first, second, {0, 1});
}

int rmm_vvsync_compare(evt_t *first, evt_t *second)
{
    auto a = em_record<evt_rmm_vvsync_v1_t>(first), b = em_record<evt_rmm_vvsync_v1_t>(second);
    for (qor_u8 st : {a.rmm_status, b.rmm_status})
        if (st != 8 && st != 9)
            return 0;
    return strncmp(a.rmm_group, b.rmm_group, EVT_RMM_NAME_LEN) == 0 &&
           strncmp(a.rmm_target, b.rmm_target, EVT_RMM_NAME_LEN) == 0;
}

} // extern "C"
