// SPDX-License-Identifier: GPL-2.0
/*
 * Volume start ticks on cache pages: the two added functions, and the
 * replacements that stamp, check or clear them or set a volume's tick
 * (copy-to-flash check, page validity, destroy, general tagging, invalidation
 * for a volume operation, flash-cache lookup, volume creation).
 *
 * A page is stamped with the start tick of its volume family's base volume
 * whenever it is tagged; a volume's tick is set once, when it is created; a
 * clean page or flash page whose stamp no longer matches is stale.
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include "quarnel.h"

u64 vid_get_start_tick(u64 vid)
{
	struct vv_hdr *base = qp_vid2vhdr((vid & ~0xFFFFFFFFFFFFULL) | VV_BASE_LOW48);

	return base ? base->vv_start_tick : 0;
}

u64 do_cmp_set_tag_callable(struct cmp *cmp, u64 nvid, u64 ovid, u64 va)
{
	u64 tick;

	QP_ASSERT((cmp->cmp_flag & ~(CMP_NO_VALID_DIF)) == 0, 0);
	cmp->cmp_vtag.vtag_nvid = nvid;
	cmp->cmp_vtag.vtag_ovid = ovid;
	cmp->cmp_vtag.vtag_va = va;
	tick = vid_get_start_tick(nvid);
	cmp->cmp_start_tick = tick;
	cmp->cmp_flag |= CMP_TAG_SET;
	return tick;
}

/* Row 13: a clean page goes to the flash cache only while its stamp is current. */
int cmp_copy_to_fcache_check_patch_Quarnel(struct cmp *cmp, u32 kind)
{
	struct vv_hdr *vhdr;
	int admit = 0;

	if (!kind || (kind & ~*qp_fcache_policy))
		return 0;
	if (*qp_fcache_fill_pct >= *qp_fcache_fill_max)
		return 0;
	vhdr = qp_vid2vhdr(cmp->cmp_vtag.vtag_nvid);
	if (!vhdr || !vhdr->vv_fam_ok)
		return 0;
	qp_qor_lock_enter(&vhdr->vv_bmutex);
	if (cmp->cmp_start_tick >= vhdr->vv_start_tick) {
		vhdr->vv_dewr++;
		admit = 1;
	}
	qp_qor_lock_exit(&vhdr->vv_bmutex);
	QP_ASSERT(!admit || vhdr->vv_dewr > 0, 0);
	return admit;
}

/* Row 14: validity of a cached page, 1 valid, 0 stale. */
int vrfy_cmp_ticks_patch_Quarnel(struct cmp *cmp)
{
	if (!qor_on_clean_lru(cmp, qp_cmp_banks, qp_pm_banks))
		return 1;
	if (cmp->cmp_dmsk)
		return 1;
	if (cmp->cmp_ldtick != qp_ld_get_owner_tick(cmp->cmp_lid) ||
	    cmp->cmp_ldtick2 != qp_ld_get_owner_tick(cmp->cmp_lid2))
		return 0;
	if (cmp->cmp_type == CMP_TYPE_COMPR)
		return 1;
	return cmp->cmp_start_tick == vid_get_start_tick(cmp->cmp_vtag.vtag_nvid);
}

/* Row 15: returns a page to the free state, its stamp cleared with the rest. */
void cmp_do_destroy_patch_Quarnel(struct cmp *cmp)
{
	QP_ASSERT(cmp != NULL);
	QP_ASSERT(qp_vrfy_cmp_lock(cmp, CMP_PRIVATE));
	QP_ASSERT(cmp->cmp_dcow_op == DCOW_NONE);
	QP_ASSERT(cmp->cmp_dcow == NULL);
	QP_ASSERT(cmp->cmp_cow == NULL);
	QP_ASSERT(cmp->cmp_dcow_dhdr == NULL);
	QP_ASSERT(cmp->cmp_dmsk == 0);
	QP_ASSERT(cmp->cmp_buddy == NULL);
	QP_ASSERT(cmp->cmp_flush_flag == 0);
	QP_ASSERT(cmp->cmp_flush_cv == NULL);
	QP_ASSERT(cmp->cmp_rcpy_rev == NULL);
	QP_ASSERT(cmp->cmp_dd_info == NULL);
	QP_ASSERT(cmp->cmp_compr_cow_info == NULL);
	QP_ASSERT(qp_cmp_check_cmp_dl(&cmp->cmp_vv_dl));
	QP_ASSERT(qp_cmp_check_cmp_dl(&cmp->cmp_vv_dl_f));
	QP_ASSERT(cmp->cmp_compr_info == NULL);
	QP_ASSERT(cmp->cmp_rcmp == NULL);
	qp_cmp_hash_out(cmp);
	if (cmp->cmp_type == CMP_TYPE_COMPR)
		qp_qor_stub_work(QW_RECYCLE);
	qor_cmp_reset(cmp);
	cmp->cmp_type = CMP_TYPE_DATA;
	cmp->cmp_start_tick = 0;
}

/* Row 17: the general tagging call. */
void cmp_set_tag_patch_Quarnel(struct cmp *cmp, struct vv_hdr *nhdr, struct vv_hdr *ohdr, u64 va, u16 flags)
{
	QP_ASSERT(cmp != NULL);
	QP_ASSERT(nhdr != NULL);
	QP_ASSERT(ohdr != NULL);
	QP_ASSERT((va & DPG_OFFSET) == 0);
	do_cmp_set_tag_callable(cmp, nhdr->vv_vid, ohdr->vv_vid, va);
	cmp->cmp_flag |= flags;
	if (flags & CMP_ADM)
		atomic_inc(qp_n_adm_cmps);
	if (flags & CMP_EXCP)
		atomic_inc(qp_n_excp_cmps);
}

/* Moves the family's pages that match onto one list. */
static void qp_gather(struct vv_hdr *vhdr, struct cmp_dl *list, int by_bid, int bid)
{
	struct cmp_dl *l, *next;

	for (l = vhdr->vv_fam_cmps.dl_next; l != &vhdr->vv_fam_cmps; l = next) {
		next = l->dl_next;
		if (by_bid && cmp_of_vv_dl(l)->cmp_bid != bid)
			continue;
		cmp_dl_del(l);
		cmp_dl_add(list, l);
	}
}

#define QP_SS_BID	1	/* block id of the snapshot store */

/* Row 18: invalidates a volume's cached pages for a volume operation. */
void cmp_invalid_vid_patch_Quarnel(u64 vid, u32 op)
{
	u32 why = VVOL_OP_KIND(op), sop = VVOL_OP_REASON(op);
	struct vv_hdr *vhdr;
	struct cmp_dl list;
	int bid;

	if (sop == VVOL_VCREATE) {
		if (why == 4)
			qp_qor_stub_work(QW_INVAL_ALL);
		return;
	}
	QP_ASSERT(sop == VVOL_VDELETE || sop == VVOL_VDELETE_GC);
	vhdr = qp_vid2vhdr(vid);
	if (!vhdr)
		return;
	bid = vhdr->vv_bid;
	cmp_dl_init(&list);
	switch (why) {
	case 4:
		qp_gather(vhdr, &list, 1, QP_SS_BID);
		break;
	case 1:
		QP_ASSERT(bid >= VV_1ST_WSS_BID);
		qp_gather(vhdr, &list, 1, bid);
		break;
	case 2:
		qp_gather(vhdr, &list, 0, 0);
		break;
	case 0:
		if ((u32)vid != VV_BASE_LOW32) {
			qp_qor_panic("no need to invalidate cmp for RO SS delete");
			return;
		}
		qp_gather(vhdr, &list, bid > 3, bid);
		break;
	default:
		qp_qor_panic("bad why? vid 0x%llx why 0x%x", vid, op);
		return;
	}
	qp_cmp_invalidate_list(&list);
}

/* Stale by tick: older than its volume's entry of the system table or its start tick, or no volume. */
static int qp_fmp_stale_by_tick(const struct fmp *fmp)
{
	struct vv_hdr *vhdr = qp_vid2vhdr(fmp->fmp_vid);

	if (!vhdr)
		return 1;
	return fmp->fmp_tick < qp_sys_vvt[vhdr->vv_svt].svt_tick[fmp->fmp_flag & FMP_TICKSEL] ||
	       fmp->fmp_tick < vhdr->vv_start_tick;
}

static int qp_fmp_stale_by_disk(const struct fmp *fmp, const struct cmp *cmp)
{
	return cmp && (fmp->fmp_ld != cmp->cmp_lid2 || fmp->fmp_owner_tick != cmp->cmp_ldtick2);
}

/* Row 22: a flash-cache page for a block, none when it is stale. */
struct fmp *fmp_exist_patch_Quarnel(struct cmp *cmp, int ld, u64 va, int lockmode)
{
	struct fmp *fmp;
	int by_disk, by_tick, rc;

	for (;;) {
		qp_qor_lock_enter(qp_fmp_hash_lock);
		fmp = qp_fmp_hash_find(ld, va);
		qp_qor_lock_exit(qp_fmp_hash_lock);
		if (!fmp)
			return NULL;
		by_disk = qp_fmp_stale_by_disk(fmp, cmp);
		by_tick = qp_fmp_stale_by_tick(fmp);
		rc = qp_fmp_lock(fmp, by_disk || by_tick, lockmode);
		if (rc == 0)
			break;
		if (rc == -5) {
			if (fmp->fmp_ld == ld && fmp->fmp_va == va)
				break;
			qp_fmp_unlock(fmp);
			continue;
		}
		if (rc == -3)
			return NULL;
		qp_qor_panic("fmp_lock returns illegal code %d fmp %p", rc, fmp);
		return NULL;
	}
	if (cmp) {
		QP_ASSERT(cmp->cmp_flag & CMP_TAG_SET, NULL);
		if (by_disk) {
			qp_fmp_lru_return(fmp);
			if (*qp_fmp_verbose)
				qp_qor_print("Destroy a stale fmp %p mid %d off %llx\n", fmp, fmp->fmp_mid,
					     fmp->fmp_off);
			return NULL;
		}
	}
	if (by_tick) {
		qp_fmp_lru_return(fmp);
		if (*qp_fmp_verbose)
			qp_qor_print("Invalidate a stale fmp %p mid %d off %llx\n", fmp, fmp->fmp_mid,
				     fmp->fmp_off);
		return NULL;
	}
	return fmp;
}

/* Row 23: creates a fully defined family member with a fresh start tick. */
struct vv_hdr *fulldef_new_vol_patch_Quarnel(struct vv_hdr *usrvhdr, struct fulldef_args *a)
{
	struct vv_hdr *vhdr;
	int i;

	QP_ASSERT(a->szusr > 0, NULL);
	QP_ASSERT(qp_vvol_fam_is_predef(usrvhdr), NULL);
	QP_ASSERT((a->def_flag & VVDEF_PFREC) == 0, NULL);
	if (a->r1vhdr)
		QP_ASSERT(VV_IS_NO_META(a->r1vhdr), NULL);
	for (i = 0; i < a->nsd && i < ARRAY_SIZE(a->sdvhdr); i++)
		QP_ASSERT(VV_IS_NO_META(a->sdvhdr[i]), NULL);
	if (a->def_flag & VVDEF_TPVV) {
		QP_ASSERT(IS_TPVV_TYPE(a->tptype), NULL);
		QP_ASSERT(a->uhatstat != NULL || a->ul1ptp == NULL, NULL);
	} else {
		QP_ASSERT(a->ul1ptp == NULL, NULL);
	}
	if (qp_qor_fi_check(43))
		return qp_vvol_create_fail(usrvhdr, a->vid);
	vhdr = qp_vv_alloc(a->vid);
	if (!vhdr || qp_qor_fi_check(259))
		return qp_vvol_create_fail(usrvhdr, a->vid);
	vhdr->vv_start_tick = qp_qor_sftick();
	return vhdr;
}
