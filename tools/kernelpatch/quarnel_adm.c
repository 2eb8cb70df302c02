// SPDX-License-Identifier: GPL-2.0
/*
 * Replacements of the volume admin-space paths (rows 10, 11, 12 and 24):
 * bitmap pages read back, the level-1 summary undo, the page-in of a newly
 * allocated bitmap and the reset of a family's snapshot bitmaps. Their I/O is
 * the storage module's, reached as counted calls.
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include "quarnel.h"

static u32 qp_get_le32(const u8 *p)
{
	return p[0] | (p[1] << 8) | (p[2] << 16) | ((u32)p[3] << 24);
}

/*
 * Row 10: a bitmap page read back may be used (1) when the family's state
 * allows it, it begins with the magic, its sequence word equals that of the
 * following copy (4096 bytes on, or 8 data blocks with integrity fields), and
 * it is neither the volume's current bitmap page nor in use.
 */
int adm_check_bmap_ret_patch_Quarnel(struct vv_hdr *vhdr, struct adm_bmap *bm)
{
	const u8 *p = bm->ab_data;
	size_t copy = *qp_qor_dif_enabled ? 8 * ADM_DIF_BLOCK : ADM_BMAP_COPY_OFF;

	if (!vhdr->vv_fam_ok)
		return 0;
	if (qp_get_le32(p) != ADM_BMAP_MAGIC)
		return 0;
	if (qp_get_le32(p + ADM_BMAP_SEQ_OFF) != qp_get_le32(p + copy + ADM_BMAP_SEQ_OFF))
		return 0;
	if (p == vhdr->vv_cur_bmap || bm->ab_users)
		return 0;
	return 1;
}

/* Row 11: rolls a volume's level-1 summary bitmap back to a sequence id and writes it. */
int adm_do_undo_l1sum__isra__21_patch_Quarnel(struct vv_hdr *vadm, struct adm_l1sum *ml1sum,
					       struct bmtoc *l1toc, int new_seqid)
{
	int rc;

	QP_ASSERT(VV_MASTER_LOCAL(vadm), -1);
	qp_qor_lock_enter(&vadm->vv_adm_mutex);
	if (new_seqid < 0) {
		qp_qor_lock_exit(&vadm->vv_adm_mutex);
		qp_qor_panic("adm_do_undo_l1sum seqid %d l1toc %lld", new_seqid, l1toc->bmtoc_off);
		return -1;
	}
	QP_ASSERT_LOCKED(&vadm->vv_adm_mutex, !MBMAP_IS_FLUSHING(ml1sum), -1);
	QP_ASSERT_LOCKED(&vadm->vv_adm_mutex, new_seqid < l1toc->bmtoc_off, -1);
	ml1sum->ml_seqid = new_seqid;
	qp_qor_stub_work(QW_ADM_WRITE);
	rc = ml1sum->ml_write_rc;
	if (rc) {
		qp_qor_lock_exit(&vadm->vv_adm_mutex);
		qp_qor_panic("adm_do_undo_l1sum write error! vadm %p ml1sum %p", vadm, ml1sum);
		return rc;
	}
	qp_qor_print("Setting vhdr %p vvid 0x%llx summap NULL\n", vadm, vadm->vv_vid);
	vadm->vv_summap = NULL;
	qp_qor_lock_exit(&vadm->vv_adm_mutex);
	return 0;
}

/* Row 12: pages in a newly allocated bitmap, up to 10 tries 1000 ms apart. */
int adm_pgin_NEW_ALLOC_bmap_patch_Quarnel(struct vv_hdr *vhdr, struct adm_owner *powner, int seqid)
{
	int i, rc = 0;

	if (!vhdr->vv_l1summap) {
		qp_qor_print("\n** L1SUMMAP RETURNED NULL for vid: 0x%016llx for seqid %d on node %d",
			     vhdr->vv_vid, seqid, *qp_qor_mynode);
		return -1;
	}
	QP_ASSERT(powner->admo_state == BMAP_NEW_ALLOC, -1);
	qp_qor_lock_enter(&vhdr->vv_adm_mutex);
	for (i = 0; i < ADM_PGIN_TRIES; i++) {
		if (i)
			qp_qor_sleep_ms(1000);
		rc = qp_adm_read_bmap(powner);
		if (rc == 0 || rc == ADM_EIO_CORRUPT)
			break;
	}
	qp_qor_lock_exit(&vhdr->vv_adm_mutex);
	if (rc == ADM_EIO_CORRUPT)
		qp_adm_raise_md_corrupt(vhdr);
	else if (rc)
		qp_adm_raise_pgin_fail(vhdr);
	return rc;
}

/* Row 24: frees the admin-space pages held by a family's snapshot bitmaps. */
void vvol_reset_sabmp_sd_patch_Quarnel(struct vv_hdr *vhdr, int bid)
{
	int i;

	qp_qor_lock_enter(&vhdr->vv_adm_mutex);
	for (i = 0; i < ADM_NSABMP; i++) {
		struct bmtoc *ptoc = &vhdr->vv_sabmp[i];

		if (!ptoc->bmtoc_npages)
			continue;
		QP_ASSERT_LOCKED(&vhdr->vv_adm_mutex, ptoc->bmtoc_bid == bid);
		if (qp_qor_fi_check(467))
			continue;
		qp_adm_free_pages(ptoc, ADM_FREE_REASON0 + i);
		ptoc->bmtoc_tick = qp_qor_get_cputick();
	}
	qp_qor_print("%s: Setting summap for vv %p vid 0x%llx NULL\n", "vvol_reset_sabmp_sd", vhdr,
		     vhdr->vv_vid);
	vhdr->vv_summap = NULL;
	qp_qor_lock_exit(&vhdr->vv_adm_mutex);
}
