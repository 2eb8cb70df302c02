/*
 * The general duplicate tests: by components, by whole payload, by posting
 * node, by type, and the over-provisioning device class.
 */
#include <string.h>

#include <algorithm>

#include "em_comp.h"
#include "em_compare.h"
#include "em_render.h"

namespace {

// Decides whether two events count as duplicates, answering nonzero when they do. The component
// test is the base: the payload test adds type, length and every byte after the header, and the
// default test picks between the two by event type. The remaining tests look at one or two values
// only. None of them changes the events or keeps state.
size_t payload_len(const evt_t *e)
{
    size_t len = std::min<size_t>(e->total_len, MAX_EVENT_LEN);
    // A total_len at or below the header gives 0, so the unsigned subtraction cannot wrap.
    return len > EVT_HDR_LEN ? len - EVT_HDR_LEN : 0;
}

} // namespace

extern "C" {

int comp_evt_compare(evt_t *first, evt_t *second)
{
    evt_component_info_t a, b;
    evt_get_component_info(first, &a);
    evt_get_component_info(second, &b);
    if (a.count != b.count)
        return 0;
    // The clamp keeps memcmp inside the component array whatever count says; two events with a
    // count of 0 compare as equal here.
    int n = std::clamp(a.count, 0, EVT_MAX_COMPONENTS);
    return memcmp(a.components, b.components, sizeof a.components[0] * static_cast<size_t>(n)) == 0;
}

int memcmp_evt_compare(evt_t *first, evt_t *second)
{
    // Equal total_len is settled first, so the payload length of one event serves for both.
    if (first->type != second->type || first->total_len != second->total_len ||
        !comp_evt_compare(first, second))
        return 0;
    return memcmp(reinterpret_cast<const char *>(first) + EVT_HDR_LEN,
                  reinterpret_cast<const char *>(second) + EVT_HDR_LEN, payload_len(first)) == 0;
}

int memory_evt_compare(evt_t *first, evt_t *second)
{
    return memcmp_evt_compare(first, second);
}

int def_evt_compare(evt_t *first, evt_t *second)
{
    if (first->type != second->type)
        return 0;
    // Types served by the default component getter are held to the stricter test, payload
    // included.
    if (type_info_table[sanitize_evt_type(first->type)].get_compinfo_fn == def_comp_info)
        return memcmp_evt_compare(first, second);
    return comp_evt_compare(first, second);
}

int nid_evt_compare(evt_t *first, evt_t *second)
{
    return first->evt_id.nid == second->evt_id.nid;
}

int online_upgrade_evt_compare(evt_t *first, evt_t *second)
{
    return first->type == second->type;
}

int overprov_evt_comp(evt_t *first, evt_t *second)
{
    if (first->type != second->type)
        return 0;
    // A payload shorter than four bytes leaves its value at 0, so it equals an event that stores
    // 0.
    qor_u32 a = 0, b = 0;
    if (payload_len(first) >= sizeof a)
        memcpy(&a, reinterpret_cast<const char *>(first) + EVT_HDR_LEN, sizeof a);
    if (payload_len(second) >= sizeof b)
        memcpy(&b, reinterpret_cast<const char *>(second) + EVT_HDR_LEN, sizeof b);
    return a == b;
}

int overprov_evt_compare(evt_t *first, evt_t *second)
{
    return overprov_evt_comp(first, second);
}

int compare_id_name_name(qor_u64 id1, qor_u64 id2, const char *s1, const char *s2, const char *n1,
                         const char *n2)
{
    return id1 == id2 && strcmp(s1, s2) == 0 && strcmp(n1, n2) == 0;
}

} // extern "C"
