/*
 * Texts and components of the node environment events: the environmental
 * controller's interrupts, the node micro-controller's messages, battery
 * and power-supply firmware, and failed node subsystems.
 */
#include <string.h>

#include "em_comp.h"
#include "em_evt_node.h"
#include "em_record_read.h"
#include "qor_ioctl.h"
#include "qor_platform.h"

// The last row doubles as the fallback of vscint_err_to_str for a code that is not listed, so new
// rows go above it. The rows must fill VSC_INTERRUPT_NAMES exactly: missing ones would be
// zero-filled at the end, and the fallback would have neither name nor advice.
extern "C" const vsc_interrupt_name_t vsc_interrupt_names[VSC_INTERRUPT_NAMES] = {
    {199, "TOD_BAT_LOW", "Replace Coin Battery"},
    {224, "PS1_PRESENT", "Replace PS"},
    {225, "PS1_DC_GOOD", "Replace PS"},
    {226, "PS1_AC_FAIL", "Check AC or replace PS"},
    {227, "PS1_FAN_FAIL", "Replace PS"},
    {228, "PS1_CHG_FAIL", "Replace Battery, cable or PS"},
    {229, "PS1_BAT_FAIL", "Replace Battery, cable or PS"},
    {240, "PS0_PRESENT", "Replace PS"},
    {241, "PS0_DC_GOOD", "Replace PS"},
    {242, "PS0_AC_FAIL", "Check AC or replace PS"},
    {243, "PS0_FAN_FAIL", "Replace PS"},
    {244, "PS0_CHG_FAIL", "Replace Battery, cable, or PS"},
    {245, "PS0_BAT_FAIL", "Replace Battery, cable, or PS"},
    {255, "Unknown", "Contact Vorn Technical Support"},
};

namespace {

// Only these two subsystem ids have an instance that evt_subsys_failure_to_str unpacks into board,
// channel and DIMM.
enum subsys_kind { subsys_cc_dimm = 1, subsys_dc_dimm = 2 };

/* The two words of a power-supply condition: with the good bit set, clear. */
struct ps_texts {
    const char *set, *clear;
};

const ps_texts *ps_condition(qor_u32 code)
{
    // Indexed by the code's distance from the supply's PRESENT code, so the order is fixed:
    // distance 2 gives the AC pair. The first row reads the other way round from the rest, a set
    // bit meaning "not present".
    static const ps_texts texts[] = {
        {"not present", "present"},
        {"DC OK", "DC FAIL"},
        {"AC OK", "AC FAIL"},
        {"Fan OK", "Fan FAIL"},
        {"Charger OK", "Charger Overload"},
    };
    qor_u32 base = code >= VSC_PS0_PRESENT ? VSC_PS0_PRESENT : VSC_PS1_PRESENT;
    // The subtraction is unsigned, so a code below the base wraps to a huge index and fails the
    // bound check just as one past the table does; both return null.
    qor_u32 i = code - base;
    return i < sizeof texts / sizeof texts[0] ? &texts[i] : nullptr;
}

// Both ranges include the battery code, for which ps_condition has no words. vsc_to_str therefore
// has to handle the battery codes before it asks this function.
bool power_supply_code(qor_u32 code)
{
    return (code >= VSC_PS1_PRESENT && code <= VSC_PS1_BATFAIL) ||
           (code >= VSC_PS0_PRESENT && code <= VSC_PS0_BATFAIL);
}

// Last resort of vsc_to_str for codes it does not know. The choice here rests on the event type,
// not on the interrupt code.
void vsc_other_to_str(const evt_t *e, const evt_vsc_t &r, int n, char *buf)
{
    switch (e->type) {
    case EVT_VRM_HOT:
        r.targ == 0 ? em_putf(buf, "Node %d CPU VRM OK", n)
                    : em_putf(buf, "Node %d CPU VRM Overtemp (0x%x)", n, r.targ);
        break;
    case EVT_CPU_HOT:
        r.targ == 0 ? em_putf(buf, "Node %d CPU OK", n)
                    : em_putf(buf, "Node %d CPU Overtemp (0x%x)", n, r.targ);
        break;
    case EVT_DIMM_HOT:
        // The target value is the temperature in both texts and cannot also signal recovery, as
        // zero does for the VRM and CPU, so the autofix flag decides.
        if (e->evt_autofix)
            em_putf(buf, "Node %d Control Cache DIMM%d OK (%d C)", n, r.ps_num, r.targ);
        else
            em_putf(buf, "Node %d Control Cache DIMM%d Overtemp (%d C)", n, r.ps_num, r.targ);
        break;
    default: em_putf(buf, "Node %d Invalid VSC interrupt 0x%x 0x%x", n, r.vsc_evt_type, r.targ); break;
    }
}

qor_i32 first_word(const evt_kaldur_t &r)
{
    qor_i32 v;
    // Copying the bytes puts no demand on the alignment or declared type of evt_gen.
    memcpy(&v, r.evt_gen, sizeof v);
    return v;
}

/* Component groups of the micro-controller types: {first, last, kind}. */
struct mcu_group {
    // Both ends are inclusive; a single type has first equal to last.
    int first, last;
    int kind;
};

// Where a component's number comes from: a constant 0, the first word of evt_gen, or an
// evt_kaldur_ps_t laid over evt_gen.
enum mcu_unit { unit_zero, unit_first_word, unit_ps };

struct mcu_kind {
    int kind;
    mcu_unit unit;
};

// The ranges do not overlap, so their order has no effect on the result. A new range must keep
// that, because the first match wins.
constexpr mcu_group mcu_groups[] = {
    {285, 293, COMP_HW_BATTERY}, {392, 392, COMP_HW_BATTERY}, {394, 395, COMP_HW_BATTERY},
    {402, 419, COMP_HW_BATTERY}, {294, 296, COMP_HW_MCU},     {308, 309, COMP_HW_MCU},
    {328, 335, COMP_HW_MCU},     {340, 341, COMP_HW_MCU},     {310, 321, COMP_HW_CPU},
    {336, 339, COMP_HW_NODEFAN}, {399, 399, COMP_HW_NODEFAN}, {420, 421, COMP_HW_NODEFAN},
    {299, 307, COMP_HW_PS},      {422, 427, COMP_HW_PS},      {431, 431, COMP_HW_PS},
};

// Type 300 gives a power supply with unit_ps, type 312 a CPU with unit_first_word. Type 393 lies
// in a gap between ranges and falls through to the node.
mcu_kind mcu_kind_of(int type)
{
    for (const auto &g : mcu_groups)
        if (type >= g.first && type <= g.last) {
            mcu_unit u = g.kind == COMP_HW_BATTERY || g.kind == COMP_HW_MCU ? unit_zero
                         : g.kind == COMP_HW_PS                             ? unit_ps
                                                                            : unit_first_word;
            return {g.kind, u};
        }
    return {COMP_HW_NODE, unit_zero};
}

/* The platform is asked only while the control device is open. */
bool device_open()
{
    // Zero counts as open; only a negative handle means closed.
    return __atomic_load_n(&sys_handle, __ATOMIC_ACQUIRE) >= 0;
}

} // namespace

extern "C" {

void vsc_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_vsc_t>(evt);
    int n = evt->evt_id.nid, p = r.ps_num;
    // This bit has a meaning only for the supply and battery codes; in the fan branch the same
    // field is a speed in rpm.
    bool good = (r.targ & 1) != 0;
    qor_u32 code = r.vsc_evt_type;
    if (code == VSC_PS1_BATFAIL || code == VSC_PS0_BATFAIL) {
        // A set good bit wins over test_bat. With the bit clear, test_bat turns what would be a
        // failure into the end of a battery test.
        if (good)
            em_putf(buf, "Node %d Power Supply %d Battery OK", n, p);
        else if (r.test_bat)
            em_putf(buf, "Node %d Power Supply %d Battery Test End", n, p);
        else
            em_putf(buf, "Node %d Power Supply %d Battery FAIL", n, p);
    } else if (power_supply_code(code)) {
        const ps_texts *t = ps_condition(code);
        em_putf(buf, "Node %d Power Supply %d %s", n, p, good ? t->set : t->clear);
    } else if (code == VSC_TOD_BAT_LOW) {
        good ? em_putf(buf, "Node %d Time of Day battery OK", n)
             : em_putf(buf, "Node %d Time of Day battery low", n);
    } else if (code == VSC_FAN_SPEED0 || code == VSC_FAN_SPEED1) {
        // Both nodes of an even/odd pair yield the same fan numbers: for node 5, 5 & ~1 is 4, so
        // ps_num 0 gives fan 4 and ps_num 1 gives fan 5.
        em_putf(buf, "Node %d Fan %d Speed Low (%d rpm)", n, (n & ~1) | p, r.targ);
    } else {
        vsc_other_to_str(evt, r, n, buf);
    }
}

void vsc_to_compid(evt_t *evt, evt_component_info_t *cinfo)
{
    auto r = em_record<evt_vsc_t>(evt);
    // Battery codes pass this test too, so a battery event is recorded against its power supply,
    // inside the node.
    if (power_supply_code(r.vsc_evt_type)) {
        add_component(cinfo, COMP_HW_PS, r.ps_num);
        add_container(cinfo, COMP_HW_NODE, evt->evt_id.nid);
    } else if (r.vsc_evt_type == VSC_FAN_SPEED0 || r.vsc_evt_type == VSC_FAN_SPEED1) {
        add_component(cinfo, COMP_HW_NODEFAN, r.ps_num);
    } else {
        add_component(cinfo, COMP_HW_NODE, evt->evt_id.nid);
    }
}

// Here the target field holds the interrupt code itself, and the node comes from the record's
// mynode instead of the event id.
void vscint_err_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_vsc_t>(evt);
    // Starting on the last row means that a failed search needs no extra handling.
    const vsc_interrupt_name_t *row = &vsc_interrupt_names[VSC_INTERRUPT_NAMES - 1];
    for (const auto &v : vsc_interrupt_names)
        if (v.code == r.targ) {
            row = &v;
            break;
        }
    bool fixed = evt->evt_autofix != 0;
    // For node 3, code 199 and ps_num 0 the open event reads "Node 3 TOD_BAT_LOW VSC Interrupt
    // (c7) is oscillating - Replace Coin Battery". The fixed one ends in "is ok; not oscillating",
    // without advice.
    em_putf(buf, "Node %d %s VSC Interrupt (%x) is %s%s%s%s", r.mynode, row->name, r.targ,
            fixed ? "ok; not " : "", r.ps_num < 2 ? "oscillating" : "stuck", fixed ? "" : " - ",
            fixed ? "" : row->advice);
}

void gen_mcu_evt_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_kaldur_t>(evt);
    // Supplies the ending zero for the copy below, which adds none. buf must have room for
    // MAX_EVT_DATA_STRLEN bytes, and msg must stay shorter than that.
    memset(buf, 0, MAX_EVT_DATA_STRLEN);
    memcpy(buf, r.msg, strnlen(r.msg, sizeof r.msg));
}

void gen_mcu_evt_to_compid(evt_t *evt, evt_component_info_t *cinfo)
{
    auto r = em_record<evt_kaldur_t>(evt);
    // Tested ahead of the group table because this event carries its node number in the first
    // payload word, not in r.nid.
    if (evt->type == EVT_BAD_CMD_REQ) {
        add_component(cinfo, COMP_HW_NODE, static_cast<qor_u32>(first_word(r)));
        return;
    }
    mcu_kind k = mcu_kind_of(evt->type);
    if (k.kind == COMP_HW_NODE) {
        add_component(cinfo, COMP_HW_NODE, r.nid);
        return;
    }
    if (k.unit == unit_ps) {
        evt_kaldur_ps_t ps;
        // Supply and node are both taken from the payload here, whereas the other groups use r.nid
        // for the container.
        memcpy(&ps, r.evt_gen, sizeof ps);
        add_component(cinfo, COMP_HW_PS, static_cast<qor_u32>(ps.pn));
        add_container(cinfo, COMP_HW_NODE, static_cast<qor_u32>(ps.nid));
        return;
    }
    add_component(cinfo, k.kind, k.unit == unit_zero ? 0 : static_cast<qor_u32>(first_word(r)));
    add_container(cinfo, COMP_HW_NODE, r.nid);
}

void bat_fwrev_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_bat_generic_data_t>(evt);
    // Both formats take the same four arguments in the same order, which lets one call serve
    // either; a change to one must be made to both.
    em_putf(buf,
            evt->evt_autofix ? "Node %d Power Supply %d Battery %d firmware is ok (%d)"
                             : "Node %d Power Supply %d Battery %d firmware is invalid (%d)",
            r.nid, r.pn, r.bn, static_cast<int>(r.data));
}

void ps_fwrev_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_bat_generic_t>(evt);
    em_putf(buf,
            evt->evt_autofix ? "Node %d Power Supply %d firmware is ok (%d)"
                             : "Node %d Power Supply %d firmware is invalid (%d)",
            r.nid, r.pn, r.bn);
}

void evt_subsys_failure_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_subsysfail_t>(evt);
    qor_u64 i = r.subsys_instance;
    // Three four-bit fields: instance 0x123 is board 1, channel 2, DIMM 3. They are used only for
    // the two DIMM subsystems.
    int board = (i >> 8) & 15, channel = (i >> 4) & 15, dimm = i & 15;
    auto node = static_cast<unsigned long long>(r.subsys_nid);
    const char *name = subsys_id_enum_to_string(static_cast<qor_u32>(r.subsys_id));
    if (r.subsys_id != subsys_cc_dimm && r.subsys_id != subsys_dc_dimm) {
        // Keeping the low 24 bits makes the number fit an int and stay non-negative.
        em_putf(buf, "Node %llu, %s failed, Instance: %d", node, name, static_cast<int>(i & 0xFFFFFF));
        return;
    }
    const char *tag = r.subsys_id == subsys_cc_dimm ? "CC" : "DC";
    // device_open comes first so that a closed device skips the platform calls. Both flags are
    // then false and the plain "DIMM1.2.3" form without a tag is used.
    bool zerath = device_open() && is_zerath() != 0;
    bool solen = !zerath && device_open() && is_solen() != 0;
    if (zerath)
        em_putf(buf, "Node %llu, %s failed, %s %d:%d", node, name, tag, channel, dimm);
    else if (solen)
        em_putf(buf, "Node %llu, %s failed, %s DIMM %d.%d.%d", node, name, tag, board, channel, dimm);
    else
        em_putf(buf, "Node %llu, %s failed, DIMM%d.%d.%d", node, name, board, channel, dimm);
}

} // extern "C"
