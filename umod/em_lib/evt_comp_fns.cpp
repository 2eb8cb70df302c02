/*
 * Component functions of the hand-written event types: the components and
 * containers that each payload names.  Fixed-width names are read only to
 * their width and to the event's total_len.
 */
#include <string.h>

#include <algorithm>

#include "em_comp.h"
#include "em_render_impl.h"
#include "em_statechange.h"
#include "em_text.h"

namespace {

// Fills an evt_component_info_t from the payloads of hand-written event types. field and name_at
// read a number or a fixed-width name at a byte offset, and the component functions pass the
// results to the builders, a component first and then the containers that attach to it. Several
// functions take the id from the event header, through poster, and not from the payload. Names are
// read into local buffers, which is enough because the builders copy them into the record.
template <typename T>
T field(const evt_t *e, size_t off)
{
    return em_field_at<T>(e, off);
}

/* A name of width bytes at off, terminated, into out (width + 1 bytes). */
const char *name_at(const evt_t *e, size_t off, size_t width, char *out)
{
    // The length stops at the first NUL, the field's width or the room em_room_at reports,
    // whichever comes first. A name that fills its field without a terminator is therefore still
    // read whole.
    size_t n = strnlen(reinterpret_cast<const char *>(e) + off, std::min(width, em_room_at(e, off)));
    memcpy(out, reinterpret_cast<const char *>(e) + off, n);
    out[n] = '\0';
    return out;
}

qor_u64 poster(const evt_t *e)
{
    return e->evt_id.nid;
}

constexpr size_t name32 = 32;

} // namespace

extern "C" {

void def_comp_info(evt_t *, evt_component_info_t *info)
{
    add_component_typeonly(info, COMP_UNDEFINED);
}

void comp_str_comp_info(evt_t *e, evt_component_info_t *info)
{
    auto ctype = field<qor_i32>(e, offsetof(evt_comp_str_t, component_type));
    // Without a kind the record still gets one undefined component, and the container fields are
    // not looked at.
    if (ctype == 0) {
        add_component_typeonly(info, COMP_UNDEFINED);
        return;
    }
    add_component(info, ctype, field<qor_u64>(e, offsetof(evt_comp_str_t, component_id)));
    auto cont = field<qor_i32>(e, offsetof(evt_comp_str_t, container_type));
    if (cont != 0)
        add_container(info, cont, field<qor_u64>(e, offsetof(evt_comp_str_t, container_id)));
}

void evt_vv_printf_comp_info(evt_t *e, evt_component_info_t *info)
{
    char vv[name32 + 1], dom[name32 + 1];
    add_named_component(info, name_at(e, offsetof(evt_notify_vv_str_t, nv_vv_name), name32, vv), COMP_SW_VV,
                        field<qor_u32>(e, offsetof(evt_notify_vv_str_t, nv_vv_id)));
    // The domain becomes a second component of equal rank, not a container of the first. Each name
    // has its own buffer.
    add_named_component(info, name_at(e, offsetof(evt_notify_vv_str_t, nv_domain_name), name32, dom),
                        COMP_SW_DOMAIN, field<qor_u32>(e, offsetof(evt_notify_vv_str_t, nv_domain_id)));
}

void nb_comp_info(evt_t *e, evt_component_info_t *info)
{
    // The id is the first byte after the header, not the posting node that node_comp_info uses.
    // nd_comp_info and evt_ide_err_handling_comp_info depend on this same layout.
    add_component(info, COMP_SW_OS, field<qor_u8>(e, EVT_HDR_LEN));
}

void nd_comp_info(evt_t *e, evt_component_info_t *info)
{
    nb_comp_info(e, info);
}

void evt_ide_err_handling_comp_info(evt_t *e, evt_component_info_t *info)
{
    nb_comp_info(e, info);
}

void node_comp_info(evt_t *e, evt_component_info_t *info)
{
    add_component(info, COMP_SW_OS, poster(e));
}

void evt_too_many_comp_info(evt_t *e, evt_component_info_t *info)
{
    node_comp_info(e, info);
}

void mangler_comp_info(evt_t *, evt_component_info_t *info)
{
    add_component_typeonly(info, COMP_SW_HALVEX);
}

void cli_comp_info(evt_t *e, evt_component_info_t *info)
{
    auto ctype = field<qor_i32>(e, offsetof(evt_qortcl_t, comp_type));
    auto id = field<qor_u64>(e, offsetof(evt_qortcl_t, compid));
    // Three levels of detail: without a kind the command line itself is the component and the id
    // is ignored; an id with all bits set means that only the kind is known; otherwise both are
    // recorded.
    if (ctype == 0)
        add_component_typeonly(info, COMP_SW_CLI);
    else if (id == ~0ULL)
        add_component_typeonly(info, ctype);
    else
        add_component(info, ctype, id);
}

void fcache_comp_info(evt_t *e, evt_component_info_t *info)
{
    add_component(info, COMP_SW_FCACHE, field<qor_u32>(e, EVT_HDR_LEN));
}

void fcache_remove_comp_info(evt_t *e, evt_component_info_t *info)
{
    add_component(info, COMP_SW_FCACHE_REMOVE, field<qor_u32>(e, EVT_HDR_LEN));
}

/* pe_pgm_name: the command line, 716 bytes at 52. */
void proc_exit_comp_info(evt_t *e, evt_component_info_t *info)
{
    constexpr size_t pgm_off = 52, pgm_len = 716;
    // name has MAX_EVENT_LEN bytes because proc_get_short_pgmname limits its output to that size
    // and is not told how large the buffer is.
    char full[pgm_len + 1], name[MAX_EVENT_LEN];
    proc_get_short_pgmname(name_at(e, pgm_off, pgm_len, full), name);
    // The process is identified by its short program name alone, without an id; the posting node
    // is added as its container.
    add_component_noid(info, name, COMP_SW_PROCESS);
    add_container(info, COMP_SW_OS, poster(e));
}

void scsi_comp_info(evt_t *e, evt_component_info_t *info)
{
    // The posting node serves both as the component's id and as the id of its container.
    add_component(info, COMP_SW_SCSI, poster(e));
    add_container(info, COMP_SW_OS, poster(e));
}

/* evt_need_ck_t: name char[32] at 48, id u32 at 80. */
void ck_comp_info(evt_t *e, evt_component_info_t *info)
{
    char name[name32 + 1];
    add_named_component(info, name_at(e, EVT_HDR_LEN, name32, name), COMP_SW_LD, field<qor_u32>(e, 80));
}

/* evt_vv_meta_low_t: vml_halvex_id u32 at 56, vml_name char[32] at 72. */
void vv_lmeta_comp_info(evt_t *e, evt_component_info_t *info)
{
    char name[name32 + 1];
    add_named_component(info, name_at(e, 72, name32, name), COMP_SW_VV, field<qor_u32>(e, 56));
}

void alert_comp_info(evt_t *e, evt_component_info_t *info)
{
    add_component(info, COMP_SW_ALERT, field<qor_u32>(e, EVT_HDR_LEN));
}

void clusmgr_comp_info(evt_t *e, evt_component_info_t *info)
{
    add_component(info, COMP_SW_CM, poster(e));
}

void obj_statechange_comp_info(evt_t *e, evt_component_info_t *info)
{
    // The copy starts zeroed and takes no more than the event's own length, so a field that a
    // short event does not reach reads as 0 or as an empty name, which the code below treats as
    // absent.
    evt_obj_statechange_t sc{};
    memcpy(&sc, e, std::min<size_t>(e->total_len, sizeof sc));
    char name[SC_NAME_LEN + 1];
    name_at(&sc.sc_hdr, offsetof(evt_obj_statechange_t, sc_compname), SC_NAME_LEN, name);
    // The flag, not the value, says whether there is an id, so an id of 0 with the flag set is a
    // real one. Name and id are each optional, which gives the four calls below.
    bool with_id = (sc.sc_flags & SC_COMPID_SPECIFIED) != 0;
    if (name[0] != '\0')
        with_id ? add_named_component(info, name, sc.sc_comptype, sc.sc_compid)
                : add_component_noid(info, name, sc.sc_comptype);
    else
        with_id ? add_component(info, sc.sc_comptype, sc.sc_compid)
                : add_component_typeonly(info, sc.sc_comptype);
    // One row for each optional container; they are added in the order of the table.
    const struct {
        qor_i32 type;
        int flag;
        qor_u64 id;
        size_t name_off;
    } conts[] = {
        {sc.sc_conttype1, SC_CONTID_SPECIFIED1, sc.sc_contid1, offsetof(evt_obj_statechange_t, sc_contname1)},
        {sc.sc_conttype2, SC_CONTID_SPECIFIED2, sc.sc_contid2, offsetof(evt_obj_statechange_t, sc_contname2)},
        {sc.sc_conttype3, SC_CONTID_SPECIFIED3, sc.sc_contid3, offsetof(evt_obj_statechange_t, sc_contname3)},
    };
    for (const auto &c : conts) {
        char cname[SC_NAME_LEN + 1];
        // The helper skips a row of kind 0, drops an id whose flag is clear and treats an empty
        // name as none. It copies the name, so cname can be reused on the next turn.
        add_container_helper(info, c.type, (sc.sc_flags & c.flag) != 0, c.id,
                             name_at(&sc.sc_hdr, c.name_off, SC_NAME_LEN, cname));
    }
    char spn[SC_SPN_LEN + 1];
    name_at(&sc.sc_hdr, offsetof(evt_obj_statechange_t, sc_spn), SC_SPN_LEN, spn);
    // The part number is stored in the first component, so there must be one. An empty string and
    // the text "(NULL)" both mean that no number was given.
    if (info->count > 0 && spn[0] != '\0' && strcmp(spn, "(NULL)") != 0) {
        size_t n = std::min(strlen(spn), static_cast<size_t>(EVT_COMP_SPN_LEN - 1));
        memcpy(info->components[0].component.spn, spn, n);
        info->components[0].component.spn[n] = '\0';
    }
}

void proc_get_short_pgmname(const char *full_pgmname, char *short_pgmname)
{
    // The command line is cut at the first space before slashes are looked for, so slashes in the
    // arguments do not count: "/usr/bin/foo -c /tmp/x" gives "foo". Without a space the whole
    // string is the word.
    size_t word = strcspn(full_pgmname, " ");
    size_t start = 0;
    for (size_t i = 0; i < word; i++)
        if (full_pgmname[i] == '/')
            start = i + 1;
    // start never passes word, so the subtraction cannot wrap. A first word that ends in a slash
    // gives an empty name.
    size_t n = std::min(word - start, static_cast<size_t>(MAX_EVENT_LEN - 1));
    memcpy(short_pgmname, full_pgmname + start, n);
    short_pgmname[n] = '\0';
}

} // extern "C"
