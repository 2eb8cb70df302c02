// SPDX-License-Identifier: GPL-2.0
/*
 * Replacements of the cache-page paths that tag new pages (rows 16, 19, 20
 * and 21): the read-only copy-on-write hand-over, the remote-copy revision
 * pages and the shadow page of a flush check, each tagged through
 * do_cmp_set_tag_callable.
 */
#include <linux/kernel.h>
#include <linux/minmax.h>
#include "quarnel.h"

/*
 * Row 16: hands the read-only copy-on-write range of a page to a new page. The
 * old page keeps the ids above the current volume's; the new page covers the
 * current volume's id down to the lower of it and the old page's old id.
 */
static int qp_ro_cow_tag_locked(struct cmp *cmp, struct cmp *ncmp, u64 cvid)
{
	struct qor_vtag *pvtag = &cmp->cmp_vtag;
	u64 vid = pvtag->vtag_nvid;
	struct vv_hdr *cvhdr;
	struct cmp *hcmp;

	QP_ASSERT(qp_vrfy_cmp_lock(cmp, CMP_EXCL), -1);
	QP_ASSERT(qp_vrfy_cmp_lock(ncmp, CMP_RENAME), -1);
	cvhdr = qp_vid2vhdr(cvid);
	QP_ASSERT(cvhdr != NULL, -1);
	QP_ASSERT(ncmp->cmp_flag == 0, -1);
	QP_ASSERT(ncmp->cmp_vtag.vtag_nxt == CMP_BAD_VTAGP, -1);
	QP_ASSERT(vid > cvid, -1);
	QP_ASSERT(pvtag->vtag_nvid == vid, -1);
	QP_ASSERT(pvtag->vtag_nvid >= pvtag->vtag_ovid, -1);
	do_cmp_set_tag_callable(ncmp, cvid, min(cvid, pvtag->vtag_ovid), pvtag->vtag_va);
	pvtag->vtag_ovid = cvid + 1;
	hcmp = qp_cmp_hash_in(ncmp);
	if (hcmp != ncmp) {
		qp_qor_panic("cmp_ro_cow_tag hashin failed? ncmp %p hcmp %p", ncmp, hcmp);
		return -1;
	}
	return 0;
}

int cmp_ro_cow_tag_patch_Quarnel(struct cmp *cmp, struct cmp *ncmp, u64 cvid)
{
	int rc;

	qp_qor_lock_enter(qp_vv_hash_lock);
	qp_qor_lock_enter(qp_cmp_tag_lock);
	rc = qp_ro_cow_tag_locked(cmp, ncmp, cvid);
	qp_qor_lock_exit(qp_cmp_tag_lock);
	qp_qor_lock_exit(qp_vv_hash_lock);
	return rc;
}

/* Row 19: a new remote-copy revision page of a page. */
struct cmp *cmp_new_rev_cmp_patch_Quarnel(struct cmp *cmp, struct rcpy_rev *rev, int wait)
{
	struct cmp *n = qp_cmp_get_free(0);

	if (!n) {
		QP_ASSERT(wait == 0, NULL);
		return NULL;
	}
	do_cmp_set_tag_callable(n, cmp->cmp_vtag.vtag_nvid, cmp->cmp_vtag.vtag_nvid,
				cmp->cmp_vtag.vtag_va & ~DPG_OFFSET);
	n->cmp_lru = qp_rcpy_lru;
	n->cmp_lockmode = CMP_EXCL;
	qp_qor_stub_work(QW_COPY);
	rev->rr_cmp = n;
	n->cmp_rcpy_rev = rev;
	return n;
}

/* Row 20: a remote-copy revision record with its new page. */
struct rcpy_rev *cmp_rcpy_new_rec_rev_patch_Quarnel(struct cmp *cmp, int wait)
{
	struct rcpy_rev *rev = qp_rcpy_rev_alloc();

	if (!rev)
		return NULL;
	if (!cmp_new_rev_cmp_patch_Quarnel(cmp, rev, wait)) {
		rev->rr_inuse = 0;
		return NULL;
	}
	return rev;
}

/* Row 21: 0 when a page may be flushed now, else the reason. */
int cmp_is_flushable_patch_Quarnel(struct cmp *cmp)
{
	struct vv_hdr *vhdr = qp_vid2vhdr(cmp->cmp_vtag.vtag_nvid);
	struct cmp *shadow;

	if (!vhdr)
		return 64;
	if (vhdr->vv_flags & VV_NOFLUSH)
		return 4;
	if (cmp->cmp_dd_info && cmp->cmp_dd_busy)
		return 0x8000;
	if (!qor_on_write_lru(cmp, qp_cmp_banks))
		return 8192;
	if (!cmp->cmp_shadow) {
		shadow = qp_cmp_get_free(0);
		if (shadow) {
			do_cmp_set_tag_callable(shadow, cmp->cmp_vtag.vtag_nvid, cmp->cmp_vtag.vtag_ovid,
						cmp->cmp_vtag.vtag_va);
			cmp->cmp_shadow = shadow;
		}
	}
	if (cmp->cmp_ldtick != qp_ld_get_owner_tick(cmp->cmp_lid)) {
		qp_qor_stub_work(QW_REMAP);
		cmp->cmp_ldtick = qp_ld_get_owner_tick(cmp->cmp_lid);
		return 256;
	}
	return 0;
}
