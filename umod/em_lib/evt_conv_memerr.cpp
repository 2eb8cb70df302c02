/*
 * Texts and components of the hardware-error events: correctable errors of
 * the control-cache memory, too many of them, other correctable device
 * errors, and the interconnect ASIC's errors with their saved registers.
 */
#include <string.h>

#include "em_comp.h"
#include "em_evt_hw.h"
#include "em_orvan.h"
#include "em_record_read.h"
#include "em_render.h"
#include "qor_print.h"

namespace {

// Slots 0 to 7 can be named in a text; from 8 on the DIMM is called unknown.
constexpr int known_dimm_slots = 8;

qor_u32 dimm_socket(const evt_cpumem_1bit_t &r)
{
    // The socket number is stored in two parts, the high one counting units of 65536: high 1 and
    // low 2 give 65538. The cast comes before the shift so that it is done unsigned.
    return (static_cast<qor_u32>(r.cecc_dimmsocket_high) << 16) | r.cecc_dimmsocket;
}

const char *correctable_kind(qor_u64 status)
{
    // A mask matches if any of its bits is set, and the first match wins. Status 0x2200 has bits
    // in both this mask and the next, and reads as an ECC error. Reordering the tests would rename
    // such errors.
    if (status & 0x1E000)
        return "Correctable ECC";
    if (status & 0x200)
        return "Correctable Write";
    if (status & 0x20C00)
        return "Correctable Channel";
    return "Unknown Correctable";
}

} // namespace

extern "C" {

void cpuecc_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_cpumem_1bit_t>(evt);
    // The node is taken from the event's id, as the record is not asked for one.
    int nid = evt->evt_id.nid;
    auto addr = static_cast<unsigned long long>(r.cecc_addr),
         status = static_cast<unsigned long long>(r.cecc_status);
    // With an unknown slot the text leaves out both slot and socket, and keeps address and status.
    if (r.cecc_dimmslot >= known_dimm_slots)
        em_putf(buf,
                "Node %d Unknown Control Cache DIMM Correctable ECC error. \nError at Addr = 0x%llx, HW "
                "status = 0x%llx",
                nid, addr, status);
    else
        em_putf(buf,
                "Node %d Control Cache DIMM %d (J%4d) Correctable ECC error. \nError at Addr = 0x%llx, HW "
                "status = "
                "0x%llx",
                nid, r.cecc_dimmslot, static_cast<int>(dimm_socket(r)), addr, status);
    // The suffix is dropped only when both fields hold these values together; if just one does,
    // both are still printed.
    if (!(r.cecc_syndrome == 0xFFFF && r.cecc_bitnum == 255))
        evt_appendf(buf, ", Syndrome = 0x%04x, Bit Number %d", r.cecc_syndrome, r.cecc_bitnum);
    // Ends the text within the event limit even if it filled the buffer; a shorter text is
    // unaffected. The caller's buffer must therefore be at least MAX_EVT_DATA_STRLEN bytes long.
    buf[MAX_EVT_DATA_STRLEN - 1] = '\0';
}

void cpuecc_2many_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_cpumem_1bit_t>(evt);
    int nid = evt->evt_id.nid;
    // Uses the same slot limit as cpuecc_to_str. Without a known slot the advice is in the plural,
    // since no single DIMM can be pointed out.
    if (r.cecc_dimmslot < known_dimm_slots)
        em_putf(buf, "Node %d Control Cache DIMM %d (J%4d) Correctable error rate too high. Replace DIMM",
                nid, r.cecc_dimmslot, static_cast<int>(dimm_socket(r)));
    else
        em_putf(buf, "Node %d Unknown Control Cache DIMM Correctable error rate too high. Replace DIMMs",
                nid);
}

void cpuecc_comp_info(evt_t *evt, evt_component_info_t *cinfo)
{
    auto r = em_record<evt_cpumem_1bit_t>(evt);
    // Socket and slot are reported as stored, without the range test the texts apply.
    add_component(cinfo, COMP_HW_DIMMSOCKET, dimm_socket(r));
    add_container(cinfo, COMP_HW_NODE, evt->evt_id.nid);
    add_component(cinfo, COMP_HW_DIMMSLOT, r.cecc_dimmslot);
}

void cerr_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_cerr_t>(evt);
    int nid = evt->evt_id.nid;
    auto data = static_cast<unsigned long long>(r.cerr_data),
         status = static_cast<unsigned long long>(r.cerr_status);
    // Type 0 is treated as control-cache memory, where the device id is the slot and the component
    // id the socket. For other types those meanings do not hold, so the ids are printed raw in
    // hex.
    if (r.cerr_devtype != 0)
        em_putf(buf,
                "Node %d Unknown device Type 0x%x Id 0x%x (0x%x) Correctable Error Status 0x%llx Data 0x%llx",
                nid, r.cerr_devtype, r.cerr_devid, r.cerr_compid, status, data);
    else if (r.cerr_devid < known_dimm_slots)
        em_putf(buf,
                "Node %d Control Cache DIMM %d (J%4d) %s error. \nHW status = 0x%llx, Addr/Data = 0x%llx",
                nid, r.cerr_devid, static_cast<int>(r.cerr_compid), correctable_kind(r.cerr_status), status,
                data);
    else
        em_putf(buf, "Node %d Unknown Control Cache DIMM %s error. \nHW status = 0x%llx, Addr/Data = 0x%llx",
                nid, correctable_kind(r.cerr_status), status, data);
    buf[MAX_EVT_DATA_STRLEN - 1] = '\0';
}

void cerr_comp_info(evt_t *evt, evt_component_info_t *cinfo)
{
    auto r = em_record<evt_cerr_t>(evt);
    add_component(cinfo, COMP_HW_DIMMSOCKET, r.cerr_compid);
    add_component(cinfo, COMP_HW_DIMMSLOT, r.cerr_devid);
    add_container(cinfo, COMP_HW_NODE, evt->evt_id.nid);
}

/* The headline, then the decoded registers in the room left; the headline
 * alone where the kernel cannot be asked for the ASIC generation. */
void ulvhw_evt_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_ulvhw_t>(evt);
    int len = em_putf(buf, "%.*s\nposted by node %d\n", EM_FIXED(r.ulv_err_txt), r.ulv_nid);
    // A failed or buffer-filling headline leaves no place to append. The reachability test comes
    // last and runs only when there is room for its result to matter.
    if (len < 0 || len >= MAX_EVT_DATA_STRLEN - 1 || !orvan_hooks_reachable())
        return;
    // The decoder starts on the headline's terminator and overwrites it, so the two texts join.
    // With a headline of 100 characters, the room is MAX_EVT_DATA_STRLEN - 100, terminator
    // included.
    int room = MAX_EVT_DATA_STRLEN - len;
    char *pos = buf + len;
    // A failed decoding is just logged; the event keeps whatever text buf holds by then.
    if (!orvan_err_regs_to_str(&r.eregs, &room, &pos))
        qor_print("%s: Orvan translation encountered an error\n", __func__);
}

void ulvhw_comp_info(evt_t *evt, evt_component_info_t *cinfo)
{
    // The cast holds the node number to 32 bits, so a negative one is not sign-extended if the id
    // is wider.
    add_component(cinfo, COMP_HW_ORVAN, static_cast<qor_u32>(em_record<evt_ulvhw_t>(evt).ulv_nid));
}

} // extern "C"
