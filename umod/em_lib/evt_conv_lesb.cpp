/*
 * Texts and components of the link-counter events of Fibre Channel ports
 * (link error status block) and SAS ports (phy event log): counter
 * changes, counter lists with their loop entries, and the disk error
 * monitor.
 */
#include "em_comp.h"
#include "em_evt_hw.h"
#include "em_record_read.h"
#include "em_render.h"

namespace {

/* The counters' names in record order. */
const char *const lesb_counters[EVT_LESB_COUNTERS] = {
    "Link Fail",   "Sync Loss", "Signal Loss", "Primitive Sequence Error", "Invalid Transmission Word",
    "Invalid CRC",
};

// counter_lines pairs names with values by index, so the order must follow pel_vals. The array's
// size is fixed by the constant: raising it without adding a name compiles and leaves a null
// pointer at the end.
const char *const pel_counters[EVT_PEL_COUNTERS] = {"InvDC", "RunDEC", "Loss DSC", "Phy RPC"};

/* One line per counter that changed. */
template <size_t N>
void counter_lines(char *buf, const evt_counter_t (&vals)[N], const char *const (&names)[N])
{
    // Both arrays share N, so a list of names with a different length does not compile. The
    // difference is taken from the record, not computed: a stored difference of 3 with values 12
    // and 9 prints "(3) (12 - 9)". If nothing changed, no line is added and the headline stands
    // alone.
    for (size_t i = 0; i < N; i++)
        if (vals[i].diff != 0)
            evt_appendf(buf, " %s Count changed by (%u) (%u - %u)\n", names[i], vals[i].diff, vals[i].cur_val,
                        vals[i].old_val);
}

/* The names of the counters in the map, at most about three to a line. */
struct counter_names {
    char *buf;
    // Names written since the last line break; it decides where the next break goes.
    int on_line = 0;

    // Never breaks the line, so it suits the first three counters, before which at most two names
    // can have been written.
    void counted(const char *name)
    {
        evt_appendf(buf, "%s", name);
        on_line++;
    }
    void new_line_first(const char *name)
    {
        // Three names already on the line force a break first. With map 0x1F, the LESB text has
        // three names on the first line and two on the second.
        if (on_line > 2) {
            evt_appendf(buf, "\n");
            on_line = 0;
        }
        counted(name);
    }
    // Leaves on_line as it is, so nothing may be written through this struct afterwards. With map
    // 0x27 the CRC name follows three others and gets a new line; with 0x3F the break came earlier
    // and it joins the second line.
    void last(const char *name)
    {
        if (on_line > 2)
            evt_appendf(buf, "\n");
        evt_appendf(buf, "%s", name);
    }
};

void entries(char *buf, const char *title, const qor_u32 (&list)[EVT_LOOP_ENTRIES], unsigned count)
{
    evt_appendf(buf, "%s", title);
    // The count comes from the record; without this limit a larger one would read past the list.
    if (count > EVT_LOOP_ENTRIES)
        count = EVT_LOOP_ENTRIES;
    for (unsigned i = 0; i < count; i++) {
        // The comma goes before every entry but the first, so none trails: entries 1, 2 and ef
        // print as " 1, 2, ef".
        if (i > 0)
            evt_appendf(buf, ",");
        // A single break, after the first twenty entries; a longer list does not break again.
        if (i == 20)
            evt_appendf(buf, "\n");
        evt_appendf(buf, " %x", list[i]);
    }
}

} // namespace

extern "C" {

void fclesb_crc_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_lesb_t>(evt);
    // The CRC counter is taken as the last in the record, matching the last name in lesb_counters.
    // A counter appended after it would change what this reports. The 24 hours are fixed wording
    // and are not checked here.
    em_putf(buf, "FC LESB CRC Error Port [%d:%d:%d] %d errors in last 24 hours:  Check FC cable", r.nid,
            r.slot, r.port, static_cast<int>(r.lesb_vals[EVT_LESB_COUNTERS - 1].diff));
}

void fclesb_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_lesb_t>(evt);
    em_putf(buf, "FC LESB Change: [%d:%d:%d] ALPA (0x%x) Port WWN (%llx)\n", r.nid, r.slot, r.port, r.alpa,
            static_cast<unsigned long long>(r.port_wwn));
    counter_lines(buf, r.lesb_vals, lesb_counters);
}

void saspel_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_pel_t>(evt);
    em_putf(buf, "SAS PEL Change: [%d:%d:%d] PID (0x%x) SAS addr (%llx)\n", r.nid, r.slot, r.port, r.pid,
            static_cast<unsigned long long>(r.sas_addr));
    counter_lines(buf, r.pel_vals, pel_counters);
}

void lesberr_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_looplesb_err_t>(evt);
    em_putf(buf, "FC LESB Error Port ID [%d:%d:%d]\nCounters:", r.nid, r.slot, r.port);
    counter_names n{buf};
    // Bits are tested from the lowest up, and the order matters: the line breaks depend on how
    // many names came before.
    qor_u8 map = r.counter_map;
    if (map & 0x01)
        n.counted(" (Link Fail)");
    if (map & 0x02)
        n.counted(" (Loss of Sync)");
    if (map & 0x04)
        n.counted(" (Loss of Signal)");
    if (map & 0x08)
        n.new_line_first(" (Primitive sequence error)");
    if (map & 0x10)
        n.new_line_first(" (Invalid transmission word)");
    if (map & 0x20)
        n.last(" (Invalid CRC) ");
    // alpa_ind serves as the number of valid entries in the list.
    entries(buf, "\nALPAs: ", r.alpas, r.alpa_ind);
}

void pelerr_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_looppel_err_t>(evt);
    em_putf(buf, "SAS PEL Error Port ID [%d:%d:%d]\nCounters:", r.nid, r.slot, r.port);
    counter_names n{buf};
    qor_u8 map = r.counter_map;
    if (map & 0x01)
        n.counted(" (Inv DC)");
    if (map & 0x02)
        n.counted(" (Run DEC)");
    if (map & 0x04)
        n.counted(" (Loss DSC)");
    // As the fourth and final name it breaks the line only when the other three are all present,
    // as in map 0x0F.
    if (map & 0x08)
        n.last(" (Phy RPC) ");
    entries(buf, "\nPIDs: ", r.pids, r.pid_ind);
}

void fcloop_comp_info(evt_t *evt, evt_component_info_t *cinfo)
{
    auto r = em_record<evt_lesb_t>(evt);
    // Node, slot and port are combined into one port id, the same way as for the error records
    // below.
    add_component(cinfo, COMP_SW_PORT, em_lpid_of(r.nid, r.slot, r.port));
}

/* Serves the LESB and the PEL error records, which share their layout. */
void fclesberr_comp_info(evt_t *evt, evt_component_info_t *cinfo)
{
    auto r = em_record<evt_looplesb_err_t>(evt);
    add_component(cinfo, COMP_SW_PORT, em_lpid_of(r.nid, r.slot, r.port));
}
// The node, slot and port of both records must keep the same offsets; a change to one record alone
// calls for a separate function here.
void pelerr_comp_info(evt_t *evt, evt_component_info_t *cinfo) __attribute__((alias("fclesberr_comp_info")));

void pdmon_err_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_pdmon_t>(evt);
    em_putf(buf, "pd %d (wwn 0x%016llX) error count increased by %llu.", static_cast<int>(r.pdmon_pdid),
            static_cast<unsigned long long>(r.pdmon_d_wwn),
            static_cast<unsigned long long>(r.pdmon_err_cnt_change));
}

void pdmon_comp_info(evt_t *evt, evt_component_info_t *cinfo)
{
    add_component(cinfo, COMP_SW_PD, em_record<evt_pdmon_t>(evt).pdmon_pdid);
}

} // extern "C"
