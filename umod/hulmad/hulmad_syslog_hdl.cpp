// The handlers of the system-log rules, reached through syslog_cb: rule
// names turned into event types, authentication lines, S.M.A.R.T. and
// disk-health messages, boot-disk failure, DHCP and NTP messages, and the
// plain notification of every other rule.
#include <regex.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "em_components.h"
#include "em_convert.h"
#include "em_evt_sys.h"
#include "em_post.h"
#include "em_text.h"
#include "hulmad_cerrs.h"
#include "hulmad_emitters.h"
#include "hulmad_health.h"
#include "hulmad_monitor.h"
#include "hulmad_syslog.h"
#include "qor_clus.h"
#include "qor_platform.h"
#include "qor_print.h"

namespace {

// Longest text copied into the generic S.M.A.R.T. event; a longer message is cut, and the
// terminating zero comes on top.
constexpr size_t smart_msg_max = 679;

// One next-report time per S.M.A.R.T. attribute kind.
time_t smart_gate[SMART_ATTR_NAME_CT + 1];

unsigned my_node()
{
    return static_cast<unsigned>(cluster_my_node_id());
}

// Group n of the rule's last match, freed at the end of its scope.
struct group {
    // Starts null so that the free in the destructor is harmless when getparam sets nothing.
    char *text = nullptr;
    group(re_ent_t *rule, int n) { getparam(rule, &text, n); }
    ~group() { free(text); }
    // Copying is barred because two copies would free the same text twice.
    group(const group &) = delete;
    group &operator=(const group &) = delete;
};

// The component kind of the rule's named component; the default (and a
// name without a kind of its own) gives COMP_HW_NODE_IDE.
int comp_kind(qor_u32 comp)
{
    // This test must come before component_names is indexed, as it stops numbers past the end of
    // that table.
    if (comp == RE_DEFAULT_COMP || comp == 0 || comp >= COMPONENT_NAME_CT)
        return COMP_HW_NODE_IDE;
    // The two tables are joined by name: a component named "x" takes the type of the entry whose
    // type_str is "comp_x".
    std::string want = std::string("comp_") + component_names[comp];
    for (int i = 0; i < COMP_LAST; i++)
        if (components[i].type_str != nullptr && want == components[i].type_str)
            return components[i].type;
    return COMP_HW_NODE_IDE;
}

// The rule reported: its frequency holds the next report back.
void move_gate(re_ent_t *rule)
{
    // Unlike pass_gate, this moves the gate without testing it and also clears the event count.
    // Callers run it after a post whose result they ignore, so a failed post holds back the next
    // one too.
    rule->re_next_time = hm_now() + rule->re_freq;
    rule->re_evt_ct = 0;
}

// Whether the rule's own gate lets a report through now; moves it when so.
bool pass_gate(re_ent_t *rule)
{
    time_t now = hm_now();
    // A next time equal to now lets the report through. With re_freq 600, a report at 1000 sets
    // 1600: a match at 1599 is dropped and one at 1600 passes.
    if (rule->re_next_time > now)
        return false;
    rule->re_next_time = now + rule->re_freq;
    return true;
}

// Ties a rule name to its event type on single-boot and dual-boot platforms. getevttype picks the
// column, and emit_ide_smart_event hands extra on to post_disk_event.
struct disk_row {
    const char *name;
    int single, dual;
    int extra; // count of text fields after the disk: groups 2 and 3
};
// Names are compared whole and case-sensitively with re_name, so a rule renamed elsewhere loses
// its type here. Rows with the same type in both columns have no entry in disk_emitters;
// emit_notify_event and emit_netc_request post them.
const disk_row evt_names[] = {
    {"Lost interrupt", EVT_LOST_INTERRUPT, EVT_LOST_INTERRUPT, 0},
    {"failed self-check", EVT_IDE_FAILED_SELF_CHECK, EVT_DUAL_IDE_FAILED_SELF_CHECK, 0},
    {"unreadable sectors", EVT_IDE_UNREADABLE_SECTORS, EVT_DUAL_IDE_UNREADABLE_SECTORS, 1},
    {"uncorrectable sectors", EVT_IDE_UNCORRECTABLE_SECTORS, EVT_DUAL_IDE_UNFIXABLE_SECTORS, 1},
    {"failed Unit Ready", EVT_IDE_FAILED_UNIT_READY, EVT_DUAL_IDE_FAILED_UNIT_READY, 0},
    {"Failed usage Attr", EVT_IDE_FAILED_USAGE_ATTR, EVT_DUAL_IDE_FAILED_USAGE_ATTR, 2},
    {"SMART Failure", EVT_IDE_SMART_FAILURE, EVT_DUAL_IDE_SMART_FAILURE, 1},
    {"execute Test failed", EVT_IDE_TEST_FAILED, EVT_DUAL_IDE_TEST_FAILED, 1},
    {"new Self-Test Log error", EVT_IDE_NEW_LOG_ERROR, EVT_DUAL_IDE_NEW_LOG_ERROR, 0},
    {"repeat Self-Test Log error", EVT_IDE_REPEAT_LOG_ERROR, EVT_DUAL_IDE_REPEAT_LOG_ERROR, 0},
    {"ATA error increase", EVT_IDE_ATA_ERROR, EVT_DUAL_IDE_ATA_ERROR, 1},
    {"Attribute Data read fail", EVT_IDE_ATTR_DATA_READ_FAIL, EVT_DUAL_IDE_ATTR_DATA_READ_FAIL, 0},
    {"Attribute values read fail", EVT_IDE_ATTR_VAL_READ_FAIL, EVT_DUAL_IDE_ATTR_VAL_READ_FAIL, 0},
    {"Error Log read failure", EVT_IDE_ERROR_LOG_READ_FAIL, EVT_DUAL_IDE_ERROR_LOG_READ_FAIL, 0},
    {"self-test Log read failure", EVT_IDE_SELF_TEST_LOG_READ_FAIL, EVT_DUAL_IDE_SELFTESTLOG_READFAIL, 0},
    {"read values failed", EVT_IDE_READ_FAIL, EVT_DUAL_IDE_READ_FAIL, 0},
    {"prefailure attribute", EVT_IDE_PREFAIL_ATTR, EVT_DUAL_IDE_PREFAIL_ATTR, 1},
    {"usage attribute", EVT_IDE_USAGE_ATTR, EVT_DUAL_IDE_USAGE_ATTR, 1},
    {"temperature change", EVT_IDE_TEMP_CHANGE, EVT_DUAL_IDE_TEMP_CHANGE, 1},
    {"unexpected read values failed", EVT_IDE_UNEXPECTED_READ_FAIL, EVT_DUAL_IDE_UNEXPECTED_READ_FAIL, 0},
    {"DHCP lease expired", EVT_SYSLOG_MSG_DHCP, EVT_SYSLOG_MSG_DHCP, 0},
    {"ntp", EVT_SYSLOG_MSG_NTP, EVT_SYSLOG_MSG_NTP, 0},
};

// The result points into the static table and must not be freed; an unknown name gives null, which
// callers have to test.
const disk_row *find_row(const char *name)
{
    for (const disk_row &r : evt_names)
        if (strcmp(r.name, name) == 0)
            return &r;
    return nullptr;
}

using single_1 = int (*)(unsigned, const char *);
using single_2 = int (*)(unsigned, const char *, const char *);
using single_3 = int (*)(unsigned, const char *, const char *, const char *);
using dual_1 = int (*)(unsigned, unsigned, const char *);
using dual_2 = int (*)(unsigned, unsigned, const char *, const char *);
using dual_3 = int (*)(unsigned, unsigned, const char *, const char *, const char *);

// The emitters differ in their parameters, so the pointer is kept untyped; dual and the row's
// extra count select the signature it is cast back to. Calling through any other signature is
// undefined behaviour, and the compiler cannot catch it here.
struct disk_emitter {
    int type;
    void *fn;
    bool dual;
};
#define SINGLE(t, f)                          \
    {                                         \
        t, reinterpret_cast<void *>(f), false \
    }
#define DUAL(t, f)                           \
    {                                        \
        t, reinterpret_cast<void *>(f), true \
    }
// A new entry needs a row in evt_names whose extra equals the number of texts its emitter takes
// after the disk. EVT_IDE_FAILED_USAGE_ATTR has extra 2, so its emitter is called with node, disk
// and two texts.
const disk_emitter disk_emitters[] = {
    SINGLE(EVT_IDE_FAILED_SELF_CHECK, do_emit_ide_failed_self_check_event),
    SINGLE(EVT_IDE_UNREADABLE_SECTORS, do_emit_ide_unreadable_sectors_event),
    SINGLE(EVT_IDE_UNCORRECTABLE_SECTORS, do_emit_ide_uncorrectable_sectors_event),
    SINGLE(EVT_IDE_FAILED_UNIT_READY, do_emit_ide_failed_unit_ready_event),
    SINGLE(EVT_IDE_FAILED_USAGE_ATTR, do_emit_ide_failed_usage_attr_event),
    SINGLE(EVT_IDE_SMART_FAILURE, do_emit_ide_smart_failure_event),
    SINGLE(EVT_IDE_TEST_FAILED, do_emit_ide_test_failed_event),
    SINGLE(EVT_IDE_NEW_LOG_ERROR, do_emit_ide_new_log_error_event),
    SINGLE(EVT_IDE_REPEAT_LOG_ERROR, do_emit_ide_repeat_log_error_event),
    SINGLE(EVT_IDE_ATA_ERROR, do_emit_ide_ata_error_event),
    SINGLE(EVT_IDE_ATTR_DATA_READ_FAIL, do_emit_ide_attr_data_read_fail_event),
    SINGLE(EVT_IDE_ATTR_VAL_READ_FAIL, do_emit_ide_attr_val_read_fail_event),
    SINGLE(EVT_IDE_ERROR_LOG_READ_FAIL, do_emit_ide_error_log_read_fail_event),
    SINGLE(EVT_IDE_SELF_TEST_LOG_READ_FAIL, do_emit_ide_self_test_log_read_fail_event),
    SINGLE(EVT_IDE_READ_FAIL, do_emit_ide_read_fail_event),
    SINGLE(EVT_IDE_PREFAIL_ATTR, do_emit_ide_prefail_attr_event),
    SINGLE(EVT_IDE_USAGE_ATTR, do_emit_ide_usage_attr_event),
    SINGLE(EVT_IDE_TEMP_CHANGE, do_emit_ide_temp_change_event),
    SINGLE(EVT_IDE_UNEXPECTED_READ_FAIL, do_emit_ide_unexpected_read_fail_event),
    DUAL(EVT_DUAL_IDE_FAILED_SELF_CHECK, do_emit_dual_ide_failed_self_check_event),
    DUAL(EVT_DUAL_IDE_UNREADABLE_SECTORS, do_emit_dual_ide_unreadable_sectors_event),
    DUAL(EVT_DUAL_IDE_UNFIXABLE_SECTORS, do_emit_dual_ide_unfixable_sectors_event),
    DUAL(EVT_DUAL_IDE_FAILED_UNIT_READY, do_emit_dual_ide_failed_unit_ready_event),
    DUAL(EVT_DUAL_IDE_FAILED_USAGE_ATTR, do_emit_dual_ide_failed_usage_attr_event),
    DUAL(EVT_DUAL_IDE_SMART_FAILURE, do_emit_dual_ide_smart_failure_event),
    DUAL(EVT_DUAL_IDE_TEST_FAILED, do_emit_dual_ide_test_failed_event),
    DUAL(EVT_DUAL_IDE_NEW_LOG_ERROR, do_emit_dual_ide_new_log_error_event),
    DUAL(EVT_DUAL_IDE_REPEAT_LOG_ERROR, do_emit_dual_ide_repeat_log_error_event),
    DUAL(EVT_DUAL_IDE_ATA_ERROR, do_emit_dual_ide_ata_error_event),
    DUAL(EVT_DUAL_IDE_ATTR_DATA_READ_FAIL, do_emit_dual_ide_attr_data_read_fail_event),
    DUAL(EVT_DUAL_IDE_ATTR_VAL_READ_FAIL, do_emit_dual_ide_attr_val_read_fail_event),
    DUAL(EVT_DUAL_IDE_ERROR_LOG_READ_FAIL, do_emit_dual_ide_error_log_read_fail_event),
    DUAL(EVT_DUAL_IDE_SELFTESTLOG_READFAIL, do_emit_dual_ide_selftestlog_readfail_event),
    DUAL(EVT_DUAL_IDE_READ_FAIL, do_emit_dual_ide_read_fail_event),
    DUAL(EVT_DUAL_IDE_PREFAIL_ATTR, do_emit_dual_ide_prefail_attr_event),
    DUAL(EVT_DUAL_IDE_USAGE_ATTR, do_emit_dual_ide_usage_attr_event),
    DUAL(EVT_DUAL_IDE_TEMP_CHANGE, do_emit_dual_ide_temp_change_event),
    DUAL(EVT_DUAL_IDE_UNEXPECTED_READ_FAIL, do_emit_dual_ide_unexpected_read_fail_event),
};
#undef SINGLE
#undef DUAL

// Posts a disk-health type with the disk fields and the row's extra groups.
bool post_disk_event(int type, re_ent_t *rule, unsigned port, const char *disk, int extra)
{
    // True means that an emitter was called, whatever it returned; false means that the type has
    // no entry. A failed post is therefore not repeated in the generic form by the caller.
    for (const disk_emitter &d : disk_emitters) {
        if (d.type != type)
            continue;
        // Both groups are fetched even when extra is 0, and their texts are freed on return, after
        // the emitter has used them.
        group g2(rule, 2), g3(rule, 3);
        unsigned n = my_node();
        if (!d.dual) {
            if (extra == 0)
                (void)reinterpret_cast<single_1>(d.fn)(n, disk);
            else if (extra == 1)
                (void)reinterpret_cast<single_2>(d.fn)(n, disk, g2.text);
            else
                (void)reinterpret_cast<single_3>(d.fn)(n, disk, g2.text, g3.text);
        } else if (extra == 0) {
            (void)reinterpret_cast<dual_1>(d.fn)(n, port, disk);
        } else if (extra == 1) {
            (void)reinterpret_cast<dual_2>(d.fn)(n, port, disk, g2.text);
        } else {
            (void)reinterpret_cast<dual_3>(d.fn)(n, port, disk, g2.text, g3.text);
        }
        return true;
    }
    return false;
}

// The disk name of a disk-health rule: group 1, at most 3 characters.
std::string disk_name(re_ent_t *rule)
{
    // The cut drops a partition number, so "sda1" becomes "sda". The string is copied while g
    // still owns the text.
    group g(rule, 1);
    return std::string(g.text).substr(0, 3);
}

// One authentication expression over the match; the groups' texts.
bool auth_match(const char *re, const std::string &text, std::string &g1, std::string &g2)
{
    regex_t r;
    // Flags of 0 select basic regular expressions, in which groups need backslashed parentheses
    // and bare ones are literal. A pattern that does not compile counts as no match.
    if (regcomp(&r, re, 0) != 0)
        return false;
    regmatch_t m[3];
    bool hit = regexec(&r, text.c_str(), 3, m, 0) == 0;
    if (hit) {
        // A group that took no part in the match has rm_so -1 and gives an empty string, so a
        // pattern with one group leaves g2 empty.
        auto take = [&](int i) {
            return m[i].rm_so < 0 ? std::string()
                                  : text.substr(static_cast<size_t>(m[i].rm_so),
                                                static_cast<size_t>(m[i].rm_eo - m[i].rm_so));
        };
        g1 = take(1);
        g2 = take(2);
    }
    regfree(&r);
    return hit;
}

} // namespace

extern "C" {

// Fills slot 0 of syslog_cb, so a rule whose handler type is zero ends in a panic.
void emit_invalid_type(re_ent_t *)
{
    qor_panic("%s was called\n", "emit_invalid_type");
}

// An unknown name gives 0, which emit_ide_smart_event takes as "no type". "SMART Failure" gives
// EVT_DUAL_IDE_SMART_FAILURE on a dual-boot platform and EVT_IDE_SMART_FAILURE elsewhere.
int getevttype(const char *name)
{
    const disk_row *r = find_row(name);
    if (r == nullptr)
        return 0;
    return is_dual_boot_platform() ? r->dual : r->single;
}

void emit_notify_event(re_ent_t *rule)
{
    // This type is the same on both platforms, so one comparison is enough. The gate is not tested
    // in this handler, just moved after the post.
    if (getevttype(rule->re_name) == EVT_LOST_INTERRUPT) {
        group g(rule, 1);
        (void)do_emit_lost_interrupt_event(my_node(), g.text);
        move_gate(rule);
        return;
    }
    (void)evt_post_comp_str(rule->re_severity, static_cast<int>(rule->re_class), EVT_NOTIFY_COMP,
                            comp_kind(rule->re_comp), cluster_my_node_id(), COMP_UNDEFINED, 0, rule->re_msg);
    move_gate(rule);
}

// The patterns are tried in order and the first hit decides; a line that fits none is dropped
// silently. Only the "Authentication failure for" and invalid-user branches go through pass_gate,
// while the others report each match.
void emit_auth(re_ent_t *rule)
{
    // The text stops where the rule's own match ends, so a trailing .* cannot run past it, and the
    // $ in the last pattern means the end of that match rather than of the log line.
    std::string text(rule->re_found, static_cast<size_t>(rule->re_match[0].rm_eo));
    std::string g1, g2;
    // Here group 1 is the user and group 2 the source. The tty=ssh pattern captures them the other
    // way round, so its call swaps them.
    if (auth_match("Authentication failure for \\([A-Za-z0-9]*\\) from \\(.*\\)", text, g1, g2)) {
        if (pass_gate(rule))
            (void)do_emit_ssh_bad_password_event(g1.c_str(), g2.c_str());
    } else if (auth_match("authentication failure; .* tty=ssh .* rhost=\\(.*\\) .*user=\\([A-Za-z0-9]*\\)",
                          text, g1, g2)) {
        (void)do_emit_ssh_bad_password_event(g2.c_str(), g1.c_str());
    } else if (auth_match("Failed password for invalid user \\([A-Za-z0-9]*\\) from \\([^ ]*\\)", text, g1,
                          g2)) {
        if (pass_gate(rule))
            (void)do_emit_ssh_bad_user_event(g1.c_str(), g2.c_str());
    } else if (auth_match("Max num SSH conns from an IP:.* SRC=\\([^ ]*\\) .*", text, g1, g2)) {
        (void)do_emit_throttling_ssh_conns_from_ip_event(g1.c_str());
    } else if (auth_match("Max num of SSH conns:.* SRC=\\([^ ]*\\) .*", text, g1, g2)) {
        (void)do_emit_throttling_ssh_connections_event(g1.c_str());
    } else if (auth_match("authentication failure; logname=LOGIN .* rhost=  user=\\([A-Za-z0-9]*\\)", text,
                          g1, g2)) {
        (void)do_emit_console_bad_password_event(g1.c_str());
    } else if (auth_match("authentication failure; logname=LOGIN .* rhost= $", text, g1, g2)) {
        (void)do_emit_console_bad_user_event();
    }
}

// Gating comes first, then the disk event, and the generic message event only if no disk emitter
// fits. A "Failed usage Attr" rule with a known attribute goes by that attribute's gate; other
// reports go by the rule's gate.
void emit_ide_smart_event(re_ent_t *rule)
{
    time_t now = hm_now();
    bool attr_gated = false;
    if (strcmp(rule->re_name, "Failed usage Attr") == 0) {
        group num(rule, 2), name(rule, 3);
        smart_attr_enum_t attr = smart_attr_enum(name.text);
        if (attr != SMART_ATTR_NOT_FOUND) {
            // Returns before the gate is moved, so a dropped line does not use up the attribute's
            // next report.
            if (attr == SMART_ATTR_TEMPERATURE_CELSIUS && atoi(num.text) == 190)
                return;
            if (rule->re_severity != EVT_SEV_FATAL && rule->re_severity != EVT_SEV_CRITICAL)
                return;
            // Separate times keep one attribute from silencing another. With re_freq 3600, a
            // report at 1000 holds that attribute until 4600, while a different one can still be
            // reported at 1001.
            if (rule->re_freq > 0) {
                if (smart_gate[attr] > now)
                    return;
                smart_gate[attr] = now + rule->re_freq;
            }
            // Keeps the rule's shared gate from being tested and moved as well, which would let
            // the first attribute hold back the rest.
            attr_gated = true;
        }
    }
    if (!attr_gated && rule->re_freq > 0) {
        if (rule->re_next_time > now)
            return;
        rule->re_next_time = now + rule->re_freq;
    }
    std::string disk = disk_name(rule);
    // Stays unknown on a single-boot platform, where the emitters chosen take no port.
    unsigned port = NODE_DRIVE_SATAPORT_UNKNOWN;
    if (is_dual_boot_platform())
        port = get_node_drive_sata_port_up(disk.rfind("sda", 0) == 0 ? NODE_DRIVE_SDXDEV_SDA
                                                                     : NODE_DRIVE_SDXDEV_SDB);
    int type = getevttype(rule->re_name);
    const disk_row *row = find_row(rule->re_name);
    if (type != 0 && row != nullptr && post_disk_event(type, rule, port, disk.c_str(), row->extra))
        return;
    evt_syslog_msg_t e = {};
    // Only the used part of the event is posted: a message of 100 bytes gives the offset of msg
    // plus 101. The last byte is the terminator, which memcpy does not copy and the zeroed struct
    // supplies.
    size_t len = strnlen(rule->re_msg, smart_msg_max);
    memcpy(e.msg, rule->re_msg, len);
    e.comp = COMP_HW_NODE_IDE;
    e.ct = rule->re_evt_ct;
    snprintf(e.name, sizeof e.name, "%s", rule->re_name);
    (void)evt_post_params(&e.hdr, rule->re_severity, static_cast<int>(rule->re_class), EVT_IDE_SMART,
                          static_cast<qor_u32>(offsetof(evt_syslog_msg_t, msg) + len + 1));
    rule->re_evt_ct = 0;
}

void emit_netc_request(re_ent_t *rule)
{
    // The gate moves before the name is looked up, so the print for an unrecognized rule is held
    // to the same rate.
    if (!pass_gate(rule))
        return;
    int type = getevttype(rule->re_name);
    group g(rule, 1);
    if (type == EVT_SYSLOG_MSG_DHCP) {
        (void)do_emit_syslog_msg_dhcp_event(my_node(), g.text);
    } else if (type == EVT_SYSLOG_MSG_NTP) {
        (void)do_emit_syslog_msg_ntp_event(my_node(), g.text);
    } else {
        qor_print("Unrecognized netc event: %s\n", rule->re_name);
        rule->re_evt_ct = 0;
    }
}

void emit_dualboot_request(re_ent_t *rule)
{
    if (!is_dual_boot_platform())
        return;
    std::string disk = disk_name(rule);
    bool sda = disk.rfind("sda", 0) == 0;
    auto drive = sda ? NODE_DRIVE_SDXDEV_SDA : NODE_DRIVE_SDXDEV_SDB;
    // For sda the arguments are 0 and 1, for any other disk 1 and 0. Drive and port thus both
    // follow from the one disk name.
    auto port =
        static_cast<node_drive_sataport_enum_t>(get_node_drive_sata_port_down(sda ? 0 : 1, sda ? 1 : 0));
    (void)do_emit_dual_boot_drive_failure_event(0, my_node(), drive, drive, port, port);
    move_gate(rule);
}

// The PCIe correctable-error counter takes these lines once it is built.
void emit_aer(re_ent_t *rule)
{
    new_aer_message(rule);
}

// Indexed by handler type, so the order must follow the HDL_TYPE values. A handler inserted or
// moved here alone would send rules to the wrong function.
emit_syslog_proc_t syslog_cb[HDL_TYPE_NOTIFY + 1] = {
    emit_invalid_type,    emit_aer,          emit_auth,         emit_dualboot_request,
    emit_ide_smart_event, emit_netc_request, emit_notify_event,
};

} // extern "C"
