// SPDX-License-Identifier: GPL-2.0
/*
 * The 25 functions that the hot-patch module redirects, as the unpatched
 * storage module has them on the model: pages are tagged without a stamp, no
 * start tick is set or compared, a destroyed page keeps its stamp. Each counts
 * its calls, so that a caller can tell whether it ran or its replacement did.
 * They are never inlined, cloned or traced, so that every call enters at the
 * symbol and the first bytes belong to the function (each is longer than the
 * 9 bytes that a redirection overwrites).
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include "qorstub.h"

#define QS_TARGET	noinline notrace __used __attribute__((__noipa__))
#define QS_ENTER(row)	WRITE_ONCE(qorstub_orig_calls[row], qorstub_orig_calls[row] + 1)

static void qs_tag_from(struct cmp *dst, const struct cmp *src)
{
	if (!(dst->cmp_flag & CMP_TAG_SET))
		qorstub_tag(dst, src->cmp_vtag.vtag_nvid, src->cmp_vtag.vtag_ovid, src->cmp_vtag.vtag_va);
}

QS_TARGET int qorstub_compr_finalize_compressed_page__isra__6(struct cmp *first_cmp, struct cmp *cpg,
							       int cci_version)
{
	QS_ENTER(0);
	qorstub_tag(cpg, first_cmp->cmp_vtag.vtag_nvid, first_cmp->cmp_vtag.vtag_ovid,
		    first_cmp->cmp_vtag.vtag_va);
	atomic_inc(&compr_n_finalized);
	qor_stub_work(QW_HASHIN);
	return 0;
}

QS_TARGET int qorstub_compr_read_hashed_page(struct cmp *cmp, struct cmp *tcmp)
{
	QS_ENTER(1);
	if (!(tcmp->cmp_flag & CMP_TAG_SET))
		qorstub_tag(tcmp, cmp->cmp_vtag.vtag_nvid, cmp->cmp_vtag.vtag_nvid, cmp->cmp_vtag.vtag_va);
	qor_stub_work(QW_LD_IO);
	return 0;
}

QS_TARGET int qorstub_compr_redup_dirty_compr_page(struct cmp *cmp, struct cmp *compr_pg)
{
	QS_ENTER(2);
	qs_tag_from(compr_pg, cmp);
	qor_stub_work(QW_QUEUE);
	return 0;
}

QS_TARGET int qorstub_compr_finalize_refit_compr_page(struct cmp *ocmp, struct cmp *cmp, struct cmp *compr_pg)
{
	QS_ENTER(3);
	qs_tag_from(cmp, ocmp);
	qor_stub_work(QW_QUEUE);
	return 0;
}

QS_TARGET int qorstub_compr_flush_updated(struct cmp *src, struct cmp *ncmp, int gc)
{
	QS_ENTER(4);
	qs_tag_from(ncmp, src);
	qor_stub_work(QW_QUEUE);
	return 0;
}

QS_TARGET int qorstub_compr_cm2pm_copy(struct cmp **src, struct cmp **dst, int n)
{
	int i;

	QS_ENTER(5);
	for (i = 0; i < n; i++) {
		dst[i] = cmp_get_free(1);
		if (!dst[i])
			return i;
		qs_tag_from(dst[i], src[i]);
	}
	return n;
}

QS_TARGET struct cmp *qorstub_compr_new_compr_pg(struct cmp *cmp)
{
	struct cmp *c;

	QS_ENTER(6);
	c = cmp_get_free(0);
	if (c) {
		qs_tag_from(c, cmp);
		c->cmp_type = CMP_TYPE_COMPR;
	}
	return c;
}

QS_TARGET struct cmp *qorstub_compr_cachepg_hashin(struct cmp *cmp, int replace)
{
	struct cmp *old;

	QS_ENTER(7);
	old = compr_hash_find(cmp);
	if (old && !replace)
		return old;
	compr_hash_insert(cmp);
	return NULL;
}

QS_TARGET int qorstub_add_compr_cmp_to_ldio_work(struct cmp *cmp, struct ldio *io)
{
	QS_ENTER(8);
	qor_stub_work(QW_DECOMPRESS);
	return 0;
}

QS_TARGET void qorstub_get_comp_spn(struct evt *evt, char *result, int length)
{
	QS_ENTER(9);
	if (length > 0)
		strscpy(result, "UNKNOWN", length);
}

QS_TARGET int qorstub_adm_check_bmap_ret(struct vv_hdr *vhdr, struct adm_bmap *bm)
{
	QS_ENTER(10);
	return vhdr->vv_fam_ok && bm->ab_users == 0;
}

QS_TARGET int qorstub_adm_do_undo_l1sum__isra__21(struct vv_hdr *vadm, struct adm_l1sum *ml1sum,
						   struct bmtoc *l1toc, int new_seqid)
{
	QS_ENTER(11);
	ml1sum->ml_seqid = new_seqid;
	qor_stub_work(QW_ADM_WRITE);
	return 0;
}

QS_TARGET int qorstub_adm_pgin_NEW_ALLOC_bmap(struct vv_hdr *vhdr, struct adm_owner *powner, int seqid)
{
	QS_ENTER(12);
	return adm_read_bmap(powner);
}

QS_TARGET int qorstub_cmp_copy_to_fcache_check(struct cmp *cmp, u32 kind)
{
	struct vv_hdr *vhdr;

	QS_ENTER(13);
	if (kind & ~fcache_policy)
		return 0;
	vhdr = vid2vhdr(cmp->cmp_vtag.vtag_nvid);
	if (!vhdr)
		return 0;
	vhdr->vv_dewr++;
	return 1;
}

QS_TARGET int qorstub_vrfy_cmp_ticks(struct cmp *cmp)
{
	QS_ENTER(14);
	if (!qorstub_on_clean_lru(cmp) || cmp->cmp_dmsk)
		return 1;
	return cmp->cmp_ldtick == ld_get_owner_tick(cmp->cmp_lid) &&
	       cmp->cmp_ldtick2 == ld_get_owner_tick(cmp->cmp_lid2);
}

QS_TARGET void qorstub_cmp_do_destroy(struct cmp *cmp)
{
	QS_ENTER(15);
	cmp_hash_out(cmp);
	qor_cmp_reset(cmp);
}

QS_TARGET int qorstub_cmp_ro_cow_tag(struct cmp *cmp, struct cmp *ncmp, u64 cvid)
{
	QS_ENTER(16);
	qorstub_tag(ncmp, cvid, min(cvid, cmp->cmp_vtag.vtag_ovid), cmp->cmp_vtag.vtag_va);
	cmp->cmp_vtag.vtag_ovid = cvid + 1;
	return 0;
}

QS_TARGET void qorstub_cmp_set_tag(struct cmp *cmp, struct vv_hdr *nhdr, struct vv_hdr *ohdr, u64 va,
				   u16 flags)
{
	QS_ENTER(17);
	qorstub_tag(cmp, nhdr->vv_vid, ohdr->vv_vid, va);
	cmp->cmp_flag |= flags;
}

QS_TARGET void qorstub_cmp_invalid_vid(u64 vid, u32 op)
{
	QS_ENTER(18);
	qor_stub_work(QW_INVAL_ALL);
}

QS_TARGET struct cmp *qorstub_cmp_new_rev_cmp(struct cmp *cmp, struct rcpy_rev *rev, int wait)
{
	struct cmp *n;

	QS_ENTER(19);
	n = cmp_get_free(0);
	if (n) {
		qorstub_tag(n, cmp->cmp_vtag.vtag_nvid, cmp->cmp_vtag.vtag_nvid,
			    cmp->cmp_vtag.vtag_va & ~DPG_OFFSET);
		rev->rr_cmp = n;
	}
	return n;
}

QS_TARGET struct rcpy_rev *qorstub_cmp_rcpy_new_rec_rev(struct cmp *cmp, int wait)
{
	struct rcpy_rev *rev;

	QS_ENTER(20);
	rev = rcpy_rev_alloc();
	if (rev && !qorstub_cmp_new_rev_cmp(cmp, rev, wait))
		rev->rr_inuse = 0, rev = NULL;
	return rev;
}

QS_TARGET int qorstub_cmp_is_flushable(struct cmp *cmp)
{
	QS_ENTER(21);
	if (!vid2vhdr(cmp->cmp_vtag.vtag_nvid))
		return 64;
	return qorstub_on_dirty_lru(cmp) ? 0 : 8192;
}

QS_TARGET struct fmp *qorstub_fmp_exist(struct cmp *cmp, int ld, u64 va, int lockmode)
{
	struct fmp *fmp;
	struct vv_hdr *vhdr;

	QS_ENTER(22);
	fmp = fmp_hash_find(ld, va);
	if (!fmp)
		return NULL;
	vhdr = vid2vhdr(fmp->fmp_vid);
	if (!vhdr || fmp->fmp_tick < sys_vvt[vhdr->vv_svt].svt_tick[fmp->fmp_flag & FMP_TICKSEL])
		return NULL;
	return fmp;
}

QS_TARGET struct vv_hdr *qorstub_fulldef_new_vol(struct vv_hdr *usrvhdr, struct fulldef_args *a)
{
	QS_ENTER(23);
	return vv_alloc(a->vid);
}

QS_TARGET void qorstub_vvol_reset_sabmp_sd(struct vv_hdr *vhdr, int bid)
{
	int i;

	QS_ENTER(24);
	for (i = 0; i < ADM_NSABMP; i++)
		vhdr->vv_sabmp[i].bmtoc_npages = 0;
}

#define QS_ROW_ADDR(row, id, sym, ret, args) [row] = (void *)qorstub_##id,
void *const qorstub_rows[QOR_NROWS] = { QOR_PATCH_ROWS(QS_ROW_ADDR) };
