// The handlers of the system-log rules, reached through syslog_cb.
#include <cstring>
#include <string>

#include "em_components.h"
#include "em_text.h"
#include "hulmad_monitor.h"
#include "hulmad_syslog.h"
#include "qor_clus.h"
#include "qor_print.h"

namespace {

// The component kind of the rule's named component; the default (and a
// name without a kind of its own) gives COMP_HW_NODE_IDE.
int comp_kind(qor_u32 comp)
{
    if (comp == RE_DEFAULT_COMP || comp == 0 || comp >= COMPONENT_NAME_CT)
        return COMP_HW_NODE_IDE;
    std::string want = std::string("comp_") + component_names[comp];
    for (int i = 0; i < COMP_LAST; i++)
        if (components[i].type_str != nullptr && want == components[i].type_str)
            return components[i].type;
    return COMP_HW_NODE_IDE;
}

// The rule reported: its frequency holds the next report back.
void move_gate(re_ent_t *rule)
{
    rule->re_next_time = hm_now() + rule->re_freq;
    rule->re_evt_ct = 0;
}

} // namespace

extern "C" {

void emit_invalid_type(re_ent_t *)
{
    qor_panic("%s was called\n", "emit_invalid_type");
}

void emit_notify_event(re_ent_t *rule)
{
    (void)evt_post_comp_str(rule->re_severity, static_cast<int>(rule->re_class), EVT_NOTIFY_COMP,
                            comp_kind(rule->re_comp), cluster_my_node_id(), COMP_UNDEFINED, 0, rule->re_msg);
    move_gate(rule);
}

// The dedicated handlers of aer, auth, dualboot, ide_smart and netc rules
// are not here yet: their rules report as notifications.
emit_syslog_proc_t syslog_cb[HDL_TYPE_NOTIFY + 1] = {
    emit_invalid_type, emit_notify_event, emit_notify_event, emit_notify_event,
    emit_notify_event, emit_notify_event, emit_notify_event,
};

} // extern "C"
