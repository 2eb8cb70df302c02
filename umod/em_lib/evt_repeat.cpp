/*
 * Text of a repeated event (type 270): "repeated <n> <key> events like:  "
 * and the text of the first event it carries.
 *
 * The inner event is rendered from a copy that never reaches past the
 * outer event's total_len (nor past an inner length of 712 bytes), through
 * the row of the copy's own header type once the copy passes sane_event;
 * the caller's record is not changed.  A prefix longer than the form's
 * buffer is cut, never fatal.  A count or type past total_len reads as 0.
 */
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "em_render.h"
#include "em_render_impl.h"

namespace {

constexpr size_t erep_data_off = offsetof(evt_repeated_t, erep_data);

/* The inner event copied into copy, bounded as above; false when there is
 * no sound inner event. */
bool inner_copy(const evt_t *e, evt_largest_evt_t *copy)
{
    size_t outer = std::min<size_t>(e->total_len, MAX_EVENT_LEN);
    if (outer < erep_data_off + EVT_HDR_LEN)
        return false;
    const auto *r = reinterpret_cast<const evt_repeated_t *>(e);
    size_t len = r->erep_data.total_len;
    if (len + erep_data_off > MAX_EVENT_LEN)
        len = EVT_REPEATED_INNER_MAX;
    len = std::min(len, outer - erep_data_off);
    memset(copy, 0, sizeof *copy);
    memcpy(copy, &r->erep_data, len);
    copy->hdr.total_len = static_cast<qor_u32>(len);
    return sane_event(&copy->hdr) != 0;
}

/* Renders into buf of size bytes (the form's limit); short selects the
 * short converter. */
void render_repeated(evt_t *e, char *buf, size_t size, bool short_form)
{
    buf[0] = '\0';
    auto ct = em_field_at<qor_u32>(e, offsetof(evt_repeated_t, erep_ct));
    auto type = em_field_at<qor_i32>(e, offsetof(evt_repeated_t, erep_type));
    int n = snprintf(buf, size, "repeated %u %s events like:  ", ct, evt_type_to_type_string(type));
    size_t used = n < 0 ? 0 : std::min(static_cast<size_t>(n), size - 1);
    buf[used] = '\0';
    evt_largest_evt_t copy;
    if (used + 1 >= size || !inner_copy(e, &copy))
        return;
    const type_info_t &row = type_info_table[sanitize_evt_type(copy.hdr.type)];
    char inner[MAX_EVT_DATA_STRLEN + 1]; /* on the stack: a repeated event may nest */
    inner[0] = '\0';
    (short_form ? row.short_conv_fn : row.evt_conv_fn)(&copy.hdr, inner);
    inner[short_form ? MAX_EVT_SHORTDESC_STRLEN : MAX_EVT_DATA_STRLEN] = '\0';
    size_t take = strnlen(inner, size - 1 - used);
    memcpy(buf + used, inner, take);
    buf[used + take] = '\0';
}

} // namespace

extern "C" {

void repeated_evt_to_str(evt_t *e, char *buf)
{
    render_repeated(e, buf, MAX_EVT_DATA_STRLEN, false);
}

void repeated_evt_to_short_str(evt_t *e, char *buf)
{
    render_repeated(e, buf, MAX_EVT_SHORTDESC_STRLEN, true);
}

} // extern "C"
