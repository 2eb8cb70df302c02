/*
 * Accessors of the system manager's show replies and the volume space
 * record.  A record is returned only when it lies wholly within the
 * reply's mc_size, so a short or lying reply is never read past its end.
 */
#include "qor_mcall_show.h"

namespace {

void *show_record(void *reply, qor_u32 count, qor_u32 filter_size, size_t records_at, size_t rec_size,
                  int idx)
{
    if (reply == NULL || idx < 0 || (qor_u32)idx >= count)
        return NULL;
    qor_u64 end = (qor_u64)records_at + filter_size + (qor_u64)rec_size * ((qor_u64)idx + 1);
    if (end > ((const mcall_t *)reply)->mc_size)
        return NULL;
    return (char *)reply + (end - rec_size);
}

} // namespace

extern "C" {

vluninfo_t *getvlunobj(showvlun_t *s, int idx)
{
    if (s == NULL)
        return NULL;
    return (vluninfo_t *)show_record(s, s->showvlun_count, s->showvlun_filter_size, SHOWVLUN_RECORDS_AT,
                                     sizeof(vluninfo_t), idx);
}

vvol_t *getvvolobj(showvv_t *s, int idx)
{
    if (s == NULL)
        return NULL;
    return (vvol_t *)show_record(s, s->showvv_count, s->showvv_filter_size, SHOWVV_RECORDS_AT, sizeof(vvol_t),
                                 idx);
}

ldsk_t *getldobj(showld_t *s, int idx)
{
    if (s == NULL)
        return NULL;
    return (ldsk_t *)show_record(s, s->showld_count, s->showld_filter_size, SHOWLD_RECORDS_AT, sizeof(ldsk_t),
                                 idx);
}

void spcvv_update(vvol_t *src_vv, spcvv_drec_t *dest_rec)
{
    const vv_l3stats_t &st = src_vv->v_l3stats;
    vv_space_t &sp = dest_rec->spcvv_info;
    sp.space_committed = st.vlsi_cspace;
    if (src_vv->v_parent == VV_NO_PARENT) {
        sp.space_unshared = st.vlsi_cspace;
        sp.space_shared = 0;
    } else {
        qor_i32 unshared = st.vlsi_base.vls_uvl3_delta;
        for (const vv_l3s_t &d : st.vlsi_delta)
            unshared += d.vls_uvl3_delta;
        sp.space_unshared = unshared;
        sp.space_shared = st.vlsi_cspace - unshared;
    }
    sp.space_updated_at = (int64_t)st.vlsi_ts;
}

} // extern "C"
