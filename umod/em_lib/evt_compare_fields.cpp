/*
 * Duplicate tests that compare named fields: threshold alerts, node
 * environment and micro-controller events, boot drives, syslog messages,
 * port shutdowns and the space alerts.
 *
 * A test names the fields of a fixed record.  Hand-written types carry
 * that record and are read at its offsets, bounded by total_len (a text by
 * the event's end).  Generated types carry packed arguments instead; their
 * fields are matched by name (em_def_fields) and compared by kind, and a
 * field the definition lacks is not compared.  The names matched:
 *
 *   test        fixed-record field  ->  packed argument
 *   gen_mcu     node id (48)            nid
 *               message text (50)       msg
 *               16 bytes at 114         (none packed)
 *   vsc         mynode                  nid
 *               ps_num                  ps_num
 *               vsc_evt_type            (the event type itself)
 *   tpvva       tpvva_<f>               tpvva_<f> (tptype not packed)
 *   tpga        tpga_tpid, tpga_tpname  the same names
 *   tpvvf       tpvvf_<f>               tpvvf_<f> (type, tptype: space_type)
 *   tpgf        tpgf_tpid, tpgf_tpname  the same names
 *   tpgwp       totsize, percent,       totsize, warnperc,
 *               tpid, tpname            tpg_id, tpg_name
 *   rawsp       totgb, thperc, devtype  totgb, theperc, devtype
 *   rawspu      totgb, devtype          totgb, devtype
 */
#include <string.h>

#include <algorithm>
#include <initializer_list>

#include "em_compare.h"
#include "em_render.h"
#include "em_hand_impl.h"

namespace {

size_t event_end(const evt_t *e)
{
    return std::min<size_t>(e->total_len, MAX_EVENT_LEN);
}

template <typename T>
T at(const evt_t *e, size_t off)
{
    return em_field_at<T>(e, off);
}

/* Texts at off, each bounded by its event's end. */
bool text_equal(const evt_t *a, const evt_t *b, size_t off)
{
    size_t ea = event_end(a), eb = event_end(b);
    size_t la = ea > off ? strnlen(reinterpret_cast<const char *>(a) + off, ea - off) : 0;
    size_t lb = eb > off ? strnlen(reinterpret_cast<const char *>(b) + off, eb - off) : 0;
    return la == lb &&
           memcmp(reinterpret_cast<const char *>(a) + off, reinterpret_cast<const char *>(b) + off, la) == 0;
}

bool bytes_equal(const evt_t *a, const evt_t *b, size_t off, size_t len)
{
    if (event_end(a) < off + len || event_end(b) < off + len)
        return event_end(a) == event_end(b);
    return memcmp(reinterpret_cast<const char *>(a) + off, reinterpret_cast<const char *>(b) + off, len) == 0;
}

int arg_index(const em_def_fields_t *f, const char *name)
{
    for (int i = 0; i < f->count; i++)
        if (strcmp(f->names[i], name) == 0)
            return i;
    return -1;
}

/* Generated events: every named argument the definition has is equal. */
bool args_equal(evt_t *a, evt_t *b, std::initializer_list<const char *> names)
{
    const em_def_fields_t *f = em_find_def_fields(a->type);
    const event_display_desc_t *d = find_display_desc_check(static_cast<evt_type_t>(a->type));
    if (f == nullptr || d == nullptr)
        return false;
    event_argv_t va{}, vb{};
    unmarshall_event(a, &va);
    unmarshall_event(b, &vb);
    for (const char *n : names) {
        int i = arg_index(f, n);
        if (i >= 0 && i < static_cast<int>(d->evd_arg_ct) && !em_arg_equal(d, va, vb, i))
            return false;
    }
    return true;
}

bool generated(const evt_t *e)
{
    return em_find_def_fields(e->type) != nullptr;
}

/* Threshold alerts: argument 0 (64-bit id, read through its slot), 1, 2. */
int sralert_compare(evt_t *a, evt_t *b, bool with_id)
{
    if (a->type != b->type || !generated(a))
        return 0;
    event_argv_t va{}, vb{};
    unmarshall_event(a, &va);
    unmarshall_event(b, &vb);
    qor_u64 ia = with_id ? *static_cast<const qor_u64 *>(va.eav_dta[0].ptr) : 0;
    qor_u64 ib = with_id ? *static_cast<const qor_u64 *>(vb.eav_dta[0].ptr) : 0;
    return compare_id_name_name(ia, ib, va.eav_dta[1].str, vb.eav_dta[1].str, va.eav_dta[2].str,
                                vb.eav_dta[2].str);
}

int same_type_and(evt_t *a, evt_t *b, bool cond)
{
    return a->type == b->type && cond;
}

} // namespace

extern "C" {

#define EM_SRALERT(name)                             \
    int name(evt_t *first, evt_t *second)            \
    {                                                \
        return sralert_compare(first, second, true); \
    }
EM_SRALERT(sralert_vlun_evt_compare)
EM_SRALERT(sralert_port_evt_compare)
EM_SRALERT(sralert_ld_evt_compare)
EM_SRALERT(sralert_ldspace_evt_compare)
EM_SRALERT(sralert_cmp_evt_compare)
EM_SRALERT(sralert_cpgspace_evt_compare)
EM_SRALERT(sralert_cpu_evt_compare)
EM_SRALERT(sralert_vvspace_evt_compare)
EM_SRALERT(sralert_link_evt_compare)
EM_SRALERT(sralert_pdspace_evt_compare)
EM_SRALERT(sralert_cache_evt_compare)
EM_SRALERT(sralert_pd_evt_compare)
EM_SRALERT(sralert_qos_evt_compare)
EM_SRALERT(sralert_rcvv_evt_compare)
EM_SRALERT(sralert_rcopy_evt_compare)
#undef EM_SRALERT

int sralert_sysspace_evt_compare(evt_t *first, evt_t *second)
{
    return sralert_compare(first, second, false);
}

/* evt_vsc_t: vsc_evt_type u32 at 48, mynode u8 at 53, ps_num u8 at 54. */
int vsc_evt_compare(evt_t *first, evt_t *second)
{
    if (generated(first))
        return same_type_and(first, second, args_equal(first, second, {"nid", "ps_num"}));
    return at<qor_u8>(first, 53) == at<qor_u8>(second, 53) &&
           at<qor_u8>(first, 54) == at<qor_u8>(second, 54) &&
           at<qor_u32>(first, 48) == at<qor_u32>(second, 48);
}

/* evt_kaldur_t: node id u16 at 48, message text at 50, data at 114. */
int gen_mcu_evt_compare(evt_t *first, evt_t *second)
{
    if (generated(first))
        return same_type_and(first, second, args_equal(first, second, {"nid", "msg"}));
    return same_type_and(first, second,
                         at<qor_u16>(first, 48) == at<qor_u16>(second, 48) && text_equal(first, second, 50) &&
                             bytes_equal(first, second, 114, 16));
}

/* nd_node u8 at 48, nd_wwn u64 at 64 (the packed slots fall there too). */
int node_drive_compare(evt_t *first, evt_t *second)
{
    return same_type_and(first, second,
                         at<qor_u8>(first, 48) == at<qor_u8>(second, 48) &&
                             at<qor_u64>(first, 64) == at<qor_u64>(second, 64));
}

int syslog_msg_evt_compare(evt_t *first, evt_t *second)
{
    return same_type_and(first, second,
                         first->evt_id.nid == second->evt_id.nid && text_equal(first, second, 56));
}

int psd_evt_compare(evt_t *first, evt_t *second)
{
    return at<qor_u16>(first, 52) == at<qor_u16>(second, 52) && text_equal(first, second, 86);
}

int tpvva_evt_compare(evt_t *first, evt_t *second)
{
    return same_type_and(first, second,
                         args_equal(first, second,
                                    {"tpvva_tptype", "tpvva_totsize", "tpvva_percent", "tpvva_vvid",
                                     "tpvva_vvname", "tpvva_tpid", "tpvva_tpname"}));
}

int tpga_evt_compare(evt_t *first, evt_t *second)
{
    return same_type_and(
        first, second,
        args_equal(first, second, {"tpga_isar1", "tpga_hardlimit", "tpga_tpid", "tpga_tpname"}));
}

int tpvvf_evt_compare(evt_t *first, evt_t *second)
{
    return same_type_and(
        first, second,
        args_equal(first, second,
                   {"space_type", "tpvvf_vvid", "tpvvf_vvname", "tpvvf_tpid", "tpvvf_tpname"}));
}

int tpgf_evt_compare(evt_t *first, evt_t *second)
{
    return same_type_and(
        first, second,
        args_equal(first, second, {"tpgf_isar1", "tpgf_tpid", "tpgf_tpname", "tpgf_cmdtxt", "tpgf_reason"}));
}

int tpgwp_evt_compare(evt_t *first, evt_t *second)
{
    return same_type_and(first, second,
                         args_equal(first, second, {"totsize", "warnperc", "tpg_id", "tpg_name"}));
}

int rawsp_evt_compare(evt_t *first, evt_t *second)
{
    return same_type_and(first, second, args_equal(first, second, {"totgb", "theperc", "devtype"}));
}

int rawspu_evt_compare(evt_t *first, evt_t *second)
{
    return same_type_and(first, second, args_equal(first, second, {"totgb", "devtype"}));
}

const em_def_fields_t *em_find_def_fields(int type)
{
    const em_def_fields_t *end = em_def_fields + EM_DEF_FIELD_ROWS;
    const em_def_fields_t *r = std::lower_bound(em_def_fields, end, type,
                                                [](const em_def_fields_t &f, int t) { return f.type < t; });
    return r != end && r->type == type ? r : nullptr;
}

} // extern "C"
