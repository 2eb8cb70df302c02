/*
 * Short texts, XML fragments, components and duplicate tests of the
 * user-operation, internal-drive, port, host, task and VLUN-limit events,
 * and the name/value parameters of XML fragments.
 *
 * The file-integrity types 674 to 677 and the VLUN limit are generated:
 * their fields are packed arguments (674-677: f1 node, f5 the file list;
 * 487: f2 active, f3 limit).  677 is the passed check (count 0).
 */
#include "em_comp.h"
#include "em_hand_impl.h"
#include "em_render.h"
#include "em_userop.h"
#include "em_xml.h"

namespace {

// Turns operational events into short texts, parameter XML and component entries, and decides
// whether two events report the same condition. Data comes from the event header, from a copy of a
// fixed record, or from packed arguments unpacked by em_event_args. The XML conversions chain
// their pieces through fragment and are given no buffer size, so the caller's buffer must hold
// buflen bytes. Their output is all or nothing: one piece that does not fit leaves an empty
// string.
constexpr size_t buflen = MAX_EVT_DATA_STRLEN;

// snprintf returns the length it wanted, so n equal to maxlen already means a cut text: 14
// characters need a maxlen of 15. A cut, empty or failed piece is erased and reported as -1; with
// maxlen at 0 or below, buf is not touched.
int put(char *buf, int maxlen, int n)
{
    if (n <= 0 || n >= maxlen) {
        if (maxlen > 0)
            buf[0] = '\0';
        return -1;
    }
    return n;
}

/* The pieces one after another, each with the room left; the buffer's
 * first byte is 0 when one of them does not fit. */
struct fragment {
    char *buf;
    int used = 0;
    bool ok = true;
    // The first failure sticks. Later pieces are still attempted at the same offset, but used no
    // longer moves and finish empties the buffer.
    void add(int n)
    {
        if (!ok || n < 0)
            ok = false;
        else
            used += n;
    }
    char *at() { return buf + used; }
    int room() const { return static_cast<int>(buflen) - used; }
    void header() { add(evt_add_namevalue_header(at(), room())); }
    void tail() { add(evt_add_namevalue_tail(at(), room())); }
    void pair(const char *name, const char *value) { add(evt_add_namevalue_pair(at(), room(), name, value)); }
    void finish()
    {
        if (!ok)
            buf[0] = '\0';
    }
};

bool is_generated_integrity(const evt_t *e)
{
    return e->type >= EVT_IDE_FILEINTEGRITY_BADRUN && e->type <= EVT_IDE_FILEINTEGRITY_GOOD;
}

// The caller has already matched the types, so if one is a passed check both are, and the node
// alone decides. Otherwise the file lists must be equal too. If em_event_args fails for either
// event, they do not match.
int packed_integrity_compare(evt_t *a, evt_t *b)
{
    event_argv_t va, vb;
    if (!em_event_args(a, &va) || !em_event_args(b, &vb) || va.eav_dta[0].val != vb.eav_dta[0].val)
        return 0;
    if (a->type == EVT_IDE_FILEINTEGRITY_GOOD || b->type == EVT_IDE_FILEINTEGRITY_GOOD)
        return 1;
    return strcmp(va.eav_dta[4].str, vb.eav_dta[4].str) == 0;
}

} // namespace

extern "C" {

int evt_add_namevalue_header(char *buf, int maxlen)
{
    // The clamp keeps a negative maxlen from becoming a huge size_t; with size 0 snprintf writes
    // nothing.
    return put(buf, maxlen, snprintf(buf, static_cast<size_t>(std::max(maxlen, 0)), "  <Parameter>\n"));
}

int evt_add_namevalue_tail(char *buf, int maxlen)
{
    return put(buf, maxlen, snprintf(buf, static_cast<size_t>(std::max(maxlen, 0)), "  </Parameter>\n"));
}

// Only the value is escaped, so a&b goes out as a&amp;b; the name is written as it stands and must
// need no escaping.
int evt_add_namevalue_pair(char *buf, int maxlen, const char *name, const char *value)
{
    char esc[buflen];
    if (maxlen <= 0 || em_xml_escape(esc, sizeof esc, value) < 0)
        return put(buf, maxlen, -1);
    return put(buf, maxlen,
               snprintf(buf, static_cast<size_t>(maxlen), "    <PName>%s</PName>\n    <PValue>%s</PValue>\n",
                        name, esc));
}

void hport_xml_conv(evt_t *e, char *buf)
{
    auto r = em_record<evt_hport_t>(e);
    fragment f{buf};
    f.header();
    f.pair("Status", em_str(r.hport_str).c_str());
    f.tail();
    f.finish();
}

// Node and file go out as two separate Parameter blocks, hence a header and a tail for each.
void transfer_request_xml_conv(evt_t *e, char *buf)
{
    auto r = em_record<evt_transfer_request_t>(e);
    char node[16];
    if (r.node == EVT_TRANSFER_ALL_NODES)
        snprintf(node, sizeof node, "all");
    else
        snprintf(node, sizeof node, "%d", static_cast<int>(r.node));
    fragment f{buf};
    f.header();
    f.pair("Node", node);
    f.tail();
    f.header();
    f.pair("File", em_str(r.filename).c_str());
    f.tail();
    f.finish();
}

// Serves both outcomes by reading the count. The _fail and _pass forms below have a fixed outcome
// and take only the node from the header.
void ide_fileintegrity_to_short(evt_t *e, char *buf)
{
    if (em_record<evt_corrupt_ide_t>(e).count != 0)
        em_short_putf(buf, "The check for valid files on the internal drive of node %d failed.",
                      e->evt_id.nid);
    else
        em_short_putf(buf, "The check for valid files on the internal drive of node %d passed.",
                      e->evt_id.nid);
}

void ide_fileintegrity_to_short_fail(evt_t *e, char *buf)
{
    em_short_putf(buf, "Check for valid files on the internal drive of node %d failed.", e->evt_id.nid);
}

void ide_fileintegrity_to_short_pass(evt_t *e, char *buf)
{
    em_short_putf(buf, "Check for valid files on the internal drive of node %d passed.", e->evt_id.nid);
}

void vlun_limit_ex_to_short_str(evt_t *e, char *buf)
{
    event_argv_t av;
    em_event_args(e, &av);
    // Arguments are indexed from 0, so f2 is eav_dta[1] and f3 is eav_dta[2].
    em_short_putf(buf, "Currently %u active VLUNs, system limit of %u active VLUNs",
                  static_cast<unsigned>(av.eav_dta[1].val), static_cast<unsigned>(av.eav_dta[2].val));
}

void userop_comp_info(evt_t *e, evt_component_info_t *info)
{
    add_component(info, em_record<evt_userop_t>(e).component, e->evt_id.nid);
}

void pdinval_comp_info(evt_t *e, evt_component_info_t *info)
{
    add_component(info, COMP_SW_PD, em_record<evt_pdinval_conf_t>(e).pi_id);
}

void ide_fileintegrity_comp_info(evt_t *e, evt_component_info_t *info)
{
    add_component(info, COMP_SW_OS, e->evt_id.nid);
}

void hport_comp_info(evt_t *e, evt_component_info_t *info)
{
    // The id is the 16-bit value directly behind the 48-byte header.
    add_component(info, COMP_SW_PORT, em_field_at<qor_u16>(e, EVT_HDR_LEN));
}

void auth_helper_comp_info(evt_t *, evt_component_info_t *info)
{
    add_component_typeonly(info, COMP_SW_AUTH_HELPER);
}

void task_update_comp_info(evt_t *e, evt_component_info_t *info)
{
    add_component(info, COMP_SW_TASK, em_record<evt_task_update_t>(e).task_id);
}

int ide_fileintegrity_compare(evt_t *first, evt_t *second)
{
    if (first->evt_id.nid != second->evt_id.nid)
        return 0;
    // Once either event is generated, both must have the same type, so a fixed record is not read
    // as packed arguments.
    if (is_generated_integrity(first) || is_generated_integrity(second))
        return first->type == second->type && packed_integrity_compare(first, second);
    auto a = em_record<evt_corrupt_ide_t>(first), b = em_record<evt_corrupt_ide_t>(second);
    // In the fixed record a count of 0 on either side matches without a look at the other count or
    // the lists.
    if (a.count == 0 || b.count == 0)
        return 1;
    // The size limit keeps the comparison inside filelist even when no NUL ends it.
    return a.count == b.count && strncmp(a.filelist, b.filelist, sizeof a.filelist) == 0;
}

int port_incomp_psa_compare(evt_t *first, evt_t *second)
{
    return em_record<evt_port_incomp_psa_t>(first).port_id ==
           em_record<evt_port_incomp_psa_t>(second).port_id;
}

// The numbers are left out: events for 900 and later 950 active VLUNs count as the same condition.
int vlun_limit_compare(evt_t *first, evt_t *second)
{
    return first->type == second->type;
}

} // extern "C"
