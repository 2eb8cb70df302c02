/*
 * XML documents of the event vocabulary and their building blocks.  A
 * document is its leader, one entry per row, and its tail; every text goes
 * through the element escaping, so that the texts of the catalogue (type
 * descriptions with "<what>" in them, for instance) keep it well-formed.
 */
#include <stdio.h>
#include <string.h>

#include "em_post.h"
#include "em_render.h"
#include "em_xml.h"
#include "qor_coding_bug.h"

extern "C" {

// Writes whole XML documents of alert states, event classes and event types into a caller's
// buffer. Each evt_get function hands write_doc a row count and a callback; write_doc puts out the
// leader, one entry per row and the tail, while xml_doc tracks the offset and the first failure.
// The piece builders return the length written without the NUL, or -1 when the piece does not fit.
const char evtmsg_xml_hdr[] = "<?xml version=\"1.0\"?>\n";
// This and the other strings with %d or %u in them are printf formats and need a matching
// argument.
const char evtlength_msg[] = "<?Dravik Length %d ?>\n";
const char evtlist_xml_hdr[] =
    "<?xml version=\"1.0\"?>\n<?Dravik EventList?>\n<EventList>\n<Version>%d</Version>\n";
const char evtlist_xml_tail[] = "</EventList>\n";
const char alertlist_xml_hdr[] =
    "<?xml version=\"1.0\"?>\n<?Dravik AlertList?>\n<AlertList>\n<Version>%d</Version>\n";
const char alertlist_xml_tail[] = "</AlertList>\n";
const char evt_xml_ping_msg[] = "<?Dravik Ping?>\n<Ping/>\n";
const char evt_xml_sysid_msg[] = "<?Dravik SystemId?>\n<SystemId>\n  <SysId>%u</SysId>\n</SystemId>\n";

} // extern "C"

namespace {

constexpr unsigned xml_doc_version = 1;

// A result equal to bufsz fails too, since the NUL needs a byte: 10 characters fit in 11 bytes,
// not in 10.
int fit(int n, size_t bufsz)
{
    return n < 0 || static_cast<size_t>(n) >= bufsz ? -1 : n;
}

/* A document being written into one caller's buffer. */
struct xml_doc {
    char *buf;
    size_t len;
    size_t used = 0;
    bool failed = false;

    /* Room left for the next piece. */
    size_t room() const { return len - used; }

    // A piece that fits is shorter than room, so used stays below len and buf[used] can be
    // written. The first failure drops the cut piece by ending the text at used; later results are
    // ignored.
    void add(int n)
    {
        if (failed)
            return;
        if (n < 0) {
            failed = true;
            buf[used] = '\0';
            return;
        }
        used += static_cast<size_t>(n);
    }
};

/* One entry: the open tag, one element per field (indent 2), the close
 * tag. */
void add_entry(xml_doc &d, const char *tag, const char *const *names, const char *const *vals, int n)
{
    d.add(evt_xml_open_tag(d.buf + d.used, d.room(), 0, tag));
    for (int i = 0; i < n && !d.failed; i++)
        d.add(evt_xml_element(d.buf + d.used, d.room(), names[i], vals[i], 2));
    if (!d.failed)
        d.add(evt_xml_close_tag(d.buf + d.used, d.room(), 0, tag));
}

/* Writes the leader, the entries (one call of entry(d, i) per row) and
 * the tail; 0 and a coding bug when a piece does not fit. */
template <typename Entry>
int write_doc(const char *op, const char *type, char *buf, int buflen, int rows, Entry entry)
{
    if (buf == nullptr || buflen <= 0)
        return 0;
    xml_doc d{buf, static_cast<size_t>(buflen)};
    d.add(evt_xml_leader(buf, d.len, type));
    size_t room = d.len;
    for (int i = 0; i < rows && !d.failed; i++) {
        size_t start = d.used;
        // room keeps what was left before the current row, and this figure, not buflen, is what
        // the coding bug reports.
        room = d.room();
        entry(d, i);
        // Some fields of the failed row may already be in place, so the text is cut back to the
        // end of the last whole row.
        if (d.failed)
            buf[start] = '\0';
    }
    if (!d.failed) {
        room = d.room();
        d.add(evt_xml_tail(buf + d.used, d.room(), type));
    }
    if (!d.failed)
        return static_cast<int>(d.used);
    if (em_has_inited())
        qor_coding_bug(EVT_SEV_MINOR, __FILE__, __LINE__, "%s error:  buffer size %d is too small", op,
                       static_cast<int>(room));
    return 0;
}

} // namespace

extern "C" {

int evt_xml_leader(char *buf, size_t bufsz, const char *type)
{
    // Positional arguments let type appear twice; it is not escaped, so it must be a valid element
    // name.
    return fit(snprintf(buf, bufsz, "%1$s<?Dravik %2$s?>\n<%2$s>\n<Version>%3$u</Version>\n", evtmsg_xml_hdr,
                        type, xml_doc_version),
               bufsz);
}

int evt_xml_tail(char *buf, size_t bufsz, const char *type)
{
    return fit(snprintf(buf, bufsz, "</%s>\n", type), bufsz);
}

int evt_xml_open_tag(char *buf, size_t bufsz, size_t indent, const char *tag)
{
    return fit(snprintf(buf, bufsz, "%*s<%s>\n", static_cast<int>(indent), "", tag), bufsz);
}

int evt_xml_close_tag(char *buf, size_t bufsz, size_t indent, const char *tag)
{
    return fit(snprintf(buf, bufsz, "%*s</%s>\n", static_cast<int>(indent), "", tag), bufsz);
}

int evt_xml_element(char *buf, size_t bufsz, const char *tag, const char *val, size_t indent)
{
    size_t tlen = strlen(tag);
    // Tags, indent and newline take 6 + indent + 2 * tlen bytes. Passing this test leaves bufsz -
    // open - close at 1 or more, so that subtraction cannot wrap. Escaping can still run out of
    // room: for ClassID, indent 2 and the value a&b in 27 bytes, the sum 25 passes, but 5 bytes
    // are left for a&amp;b, which needs 8 with its NUL.
    if (6 + indent + 2 * tlen + strlen(val) >= bufsz)
        return -1;
    size_t open = indent + tlen + 2, close = tlen + 4;
    snprintf(buf, bufsz, "%*s<%s>", static_cast<int>(indent), "", tag);
    int n = em_xml_escape(buf + open, bufsz - open - close, val);
    if (n < 0)
        return -1;
    size_t used = open + static_cast<size_t>(n);
    // The close tag and its NUL fit, because the escaping was denied that space.
    snprintf(buf + used, bufsz - used, "</%s>\n", tag);
    return static_cast<int>(used + close);
}

int evt_get_alert_states_xml(char *buf, int buflen)
{
    static const char *const names[] = {"StateId", "StateDesc"};
    // Five rows: i from 0 to 4 gives alerts[1] to alerts[5], which leaves out the undefined state
    // and the table's last row.
    return write_doc("evt_get_alert_states_xml", "AlertStateList", buf, buflen, ALERT_AUTOFIXED,
                     [](xml_doc &d, int i) {
                         const alert_states_t &r = alerts[i + 1];
                         const char *vals[] = {r.state_str, r.description};
                         add_entry(d, "AlertState", names, vals, 2);
                     });
}

int evt_get_classes_xml(char *buf, int buflen)
{
    static const char *const names[] = {"ClassID", "ClassDesc"};
    // Lists rows 0 to 19 of the 21 in the table; the last row is left out.
    return write_doc("evt_get_classes_xml", "EventClassList", buf, buflen, 20, [](xml_doc &d, int i) {
        const class_types_t &r = classes[i];
        const char *vals[] = {r.class_str, r.description};
        add_entry(d, "EventClass", names, vals, 2);
    });
}

int evt_get_evt_types_xml(char *buf, int buflen)
{
    static const char *const names[] = {"EventID", "EventDesc", "EventKeycode"};
    // The row index runs from 0 to EVT_LAST_TYPE inclusive, which makes 1049 entries.
    return write_doc("evt_get_evt_types_xml", "EventTypeList", buf, buflen, EVT_LAST_TYPE + 1,
                     [](xml_doc &d, int i) {
                         const type_info_t &r = type_info_table[i];
                         char key[16];
                         snprintf(key, sizeof key, "%u", evt_type_to_keycode(r.type));
                         // key lives only for this call, which is enough because add_entry copies
                         // its text into the document.
                         const char *vals[] = {r.type_str, r.description, key};
                         add_entry(d, "EventType", names, vals, 3);
                     });
}

} // extern "C"
