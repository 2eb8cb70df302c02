/*
 * The component record's builders: components and containers appended to
 * an evt_component_info_t within its limits, the conditional builders of
 * the generated component functions, and the collection of an event's
 * components through its row.
 */
#include <string.h>

#include "em_comp.h"
#include "em_render.h"

namespace {

// Builds an evt_component_info_t, a bounded list of components that each carry a bounded list of
// containers. evt_get_component_info clears the record and runs the event type's function from
// type_info_table, which is expected to call the builders here. They take a slot from
// new_component or new_container and fill it with set_entry. A container goes to the component
// added last, so a component must be added before its containers. Entries beyond either limit are
// dropped without notice.
bool has_name(const char *name)
{
    return name != nullptr && name[0] != '\0' && strcmp(name, "(NULL)") != 0;
}

void set_entry(component_t *c, int type, int id_specified, qor_u64 id, const char *name)
{
    memset(c, 0, sizeof *c);
    /* Any kind number is kept as given (the texts clamp it), so it is
     * stored as the int it is rather than through the enumeration. */
    static_assert(sizeof c->type == sizeof type);
    memcpy(&c->type, &type, sizeof type);
    c->id_specified = id_specified;
    c->id = id;
    if (name != nullptr) {
        // Longer names are cut to EVT_COMP_NAME_LEN - 1 bytes; the memset above has already
        // supplied the terminator.
        size_t n = strnlen(name, EVT_COMP_NAME_LEN - 1);
        memcpy(c->name, name, n);
    }
}

component_t *new_component(evt_component_info_t *info)
{
    // The count is checked on both sides because it becomes an array index. A full record gives
    // null, and the callers then add nothing.
    if (info->count < 0 || info->count >= EVT_MAX_COMPONENTS)
        return nullptr;
    component_info_t *ci = &info->components[info->count++];
    memset(ci, 0, sizeof *ci);
    return &ci->component;
}

component_t *new_container(evt_component_info_t *info)
{
    // The count may equal EVT_MAX_COMPONENTS here, unlike in new_component, since the slot used is
    // count - 1. Zero means there is no component to hold a container.
    if (info->count <= 0 || info->count > EVT_MAX_COMPONENTS)
        return nullptr;
    component_info_t *ci = &info->components[info->count - 1];
    if (ci->count < 0 || ci->count >= EVT_MAX_CONTAINERS)
        return nullptr;
    return &ci->containers[ci->count++];
}

void component_entry(evt_component_info_t *info, int type, int id_specified, qor_u64 id, const char *name)
{
    if (component_t *c = new_component(info))
        set_entry(c, type, id_specified, id, name);
}

void container_entry(evt_component_info_t *info, int type, int id_specified, qor_u64 id, const char *name)
{
    if (component_t *c = new_container(info))
        set_entry(c, type, id_specified, id, name);
}

} // namespace

extern "C" {

void add_component_typeonly(evt_component_info_t *info, int type)
{
    component_entry(info, type, 0, 0, nullptr);
}

void add_component(evt_component_info_t *info, int type, qor_u64 id)
{
    component_entry(info, type, 1, id, nullptr);
}

void add_component_noid(evt_component_info_t *info, const char *name, int type)
{
    component_entry(info, type, 0, 0, name);
}

void add_named_component(evt_component_info_t *info, const char *name, int type, qor_u64 id)
{
    component_entry(info, type, 1, id, name);
}

void add_named_wwn_component(evt_component_info_t *info, const char *name, int type, qor_u64 id, qor_u64 wwn,
                             qor_u64 wwn_re)
{
    component_t *c = new_component(info);
    if (c == nullptr)
        return;
    set_entry(c, type, 1, id, name);
    // These are set after set_entry, whose memset would wipe them.
    c->wwn = wwn;
    c->wwn_re = wwn_re;
}

void add_container_typeonly(evt_component_info_t *info, int type)
{
    container_entry(info, type, 0, 0, nullptr);
}

void add_container(evt_component_info_t *info, int type, qor_u64 id)
{
    container_entry(info, type, 1, id, nullptr);
}

void add_named_container(evt_component_info_t *info, const char *name, int type, qor_u64 id)
{
    container_entry(info, type, 1, id, name);
}

void add_container_noid(evt_component_info_t *info, const char *name, int type)
{
    container_entry(info, type, 0, 0, name);
}

void add_container_helper(evt_component_info_t *info, int type, int id_specified, qor_u64 id,
                          const char *name)
{
    // Kind 0 means no container, so callers can pass optional slots untested, as
    // obj_statechange_comp_info does.
    if (type == 0)
        return;
    bool named = name != nullptr && name[0] != '\0';
    container_entry(info, type, id_specified ? 1 : 0, id_specified ? id : 0, named ? name : nullptr);
}

void cond_add_component_info(evt_component_info_t *info, const char *name, qor_u64 id, int type, qor_u64 noid)
{
    // noid is the value that stands for a missing id. With noid ~0, an id of 7 is stored as
    // specified, while ~0 is stored as 0 with id_specified clear.
    bool with_id = id != noid;
    component_entry(info, type, with_id, with_id ? id : 0, has_name(name) ? name : nullptr);
}

void cond_add_container_info(evt_component_info_t *info, const char *name, qor_u64 id, int type, qor_u64 noid)
{
    bool with_id = id != noid;
    container_entry(info, type, with_id, with_id ? id : 0, has_name(name) ? name : nullptr);
}

void evt_get_component_info(evt_t *e, evt_component_info_t *info)
{
    // The builders append at info->count, so the record must be zeroed before the type's function
    // runs.
    memset(info, 0, sizeof *info);
    type_info_table[sanitize_evt_type(e->type)].get_compinfo_fn(e, info);
}

int component_should_display_wwn(int type)
{
    return type == COMP_SW_VV ? 0 : 2;
}

} // extern "C"
