/*
 * Alert keycodes: the first keycodes row of an event type, and for a
 * component state change the component kind's keycode with the severity
 * in its low byte (0xFA fatal to minor, 0xDE otherwise).  Also the text of
 * the drive-magazine service results, the one enumeration converter that
 * the library holds itself.
 */
#include "em_record_read.h"
#include "em_render.h"
#include "em_statechange.h"
#include "qor_state_text.h"
#include "qor_textxlat.h"

extern "C" {

qor_u32 evt_type_to_keycode(evt_type_t type)
{
    for (const keycode_types_t *k = keycodes; k->keycode != 0; k++)
        if (k->e_type == type)
            return k->keycode;
    return 0;
}

qor_u32 evt_to_keycode(evt_t *e)
{
    if (e->type != EVT_COMP_STATE_CHANGE)
        return evt_type_to_keycode(static_cast<evt_type_t>(e->type));
    auto sc = em_record<evt_obj_statechange_t>(e);
    qor_u32 base = static_cast<qor_u32>(components[sanitize_comp_type(sc.sc_comptype)].keycode);
    return base | (static_cast<qor_u32>(e->severity) <= EVT_SEV_MINOR ? 0xFAu : 0xDEu);
}

const char *smagstate_err_e_enum_to_str(uint32_t val)
{
    return findtext(smagstateerr_xlat, static_cast<qor_i32>(val));
}

} // extern "C"
