// SPDX-License-Identifier: GPL-2.0
/*
 * Replacements of the compression paths (rows 0 to 8): every page they tag is
 * tagged through do_cmp_set_tag_callable, so it carries its family's start
 * tick. Compression, integrity fields, hash-ins, queueing and replication are
 * the storage module's work, reached as counted calls.
 */
#include <linux/kernel.h>
#include "quarnel.h"

static void qp_publish(int hash_in)
{
	if (hash_in)
		qp_qor_stub_work(QW_HASHIN);
	qp_qor_stub_work(QW_QUEUE);
	qp_qor_stub_work(QW_REPLICATE);
}

/* Row 0: completes a freshly compressed page. */
int compr_finalize_compressed_page__isra__6_patch_Quarnel(struct cmp *first_cmp, struct cmp *cpg,
							   int cci_version)
{
	qp_qor_stub_work(QW_DIF);
	cpg->cmp_compr_info = qp_compr_alloc_bmap_page();
	if (!cpg->cmp_compr_info) {
		QP_ASSERT(first_cmp->cmp_compr_cow_info != NULL, -1);
		QP_ASSERT(COMPR_CCI_VTTE(first_cmp, cci_version)->vt_type != VT_INV, -1);
		cpg->cmp_compr_info = COMPR_CCI_VTTE(first_cmp, cci_version);
	}
	do_cmp_set_tag_callable(cpg, first_cmp->cmp_vtag.vtag_nvid, first_cmp->cmp_vtag.vtag_ovid,
				first_cmp->cmp_vtag.vtag_va);
	qp_qor_stub_work(QW_CKSUM);
	qp_qor_stub_work(QW_LRU_SET);
	atomic_inc(qp_compr_n_finalized);
	qp_qor_stub_work(QW_HASHIN);	/* the logical-disk cache */
	qp_publish(1);
	return 0;
}

/* Row 1: starts reading a compressed page into a cache page. */
int compr_read_hashed_page_patch_Quarnel(struct cmp *cmp, struct cmp *tcmp)
{
	QP_ASSERT(cmp->cmp_compr_cow_info != NULL, -1);
	QP_ASSERT(cmp->cmp_lid != NODSK && cmp->cmp_loff != -1, -1);
	if (cmp->cmp_flag & CMP_READING)
		return 1;
	qp_tag_untagged(tcmp, cmp->cmp_vtag.vtag_nvid, cmp->cmp_vtag.vtag_nvid, cmp->cmp_vtag.vtag_va);
	cmp->cmp_flag |= CMP_READING;
	qp_qor_stub_work(QW_LD_IO);
	return 0;
}

/* Row 2: gives a dirty compressed page a new compressed page. */
int compr_redup_dirty_compr_page_patch_Quarnel(struct cmp *cmp, struct cmp *compr_pg)
{
	QP_ASSERT(compr_pg->cmp_compr_info == NULL, -1);
	qp_tag_from(compr_pg, cmp);
	QP_ASSERT(cmp->cmp_vmsk == 0xFFFFFFFF, -1);
	QP_ASSERT(cmp->cmp_dmsk == 0xFFFFFFFF, -1);
	qp_publish(0);
	return 0;
}

/* Row 3: completes a compressed page refitted into its old place. */
int compr_finalize_refit_compr_page_patch_Quarnel(struct cmp *ocmp, struct cmp *cmp, struct cmp *compr_pg)
{
	qp_qor_stub_work(QW_DIF);
	qp_cmp_hash_out(ocmp);
	qp_tag_from(cmp, ocmp);
	if (cmp->cmp_dmsk)
		return compr_redup_dirty_compr_page_patch_Quarnel(cmp, compr_pg);
	atomic_inc(qp_compr_n_finalized);
	qp_publish(1);
	return 0;
}

/* Row 4: writes an updated page into a new compressed page. */
int compr_flush_updated_patch_Quarnel(struct cmp *src, struct cmp *ncmp, int gc)
{
	qp_tag_from(ncmp, src);
	atomic_inc(qp_compr_n_finalized);
	if (gc)
		qp_qor_stub_work(QW_GC);
	qp_publish(1);
	return 0;
}

/*
 * Row 5: copies a run of cache pages to persistent-memory pages. Fault point
 * 891: 1 fails every copy, 2 the second half. Returns the pages copied.
 */
int compr_cm2pm_copy_patch_Quarnel(struct cmp **src, struct cmp **dst, int n)
{
	int i, fault = qp_qor_fi_check(891), limit = n;

	if (fault == 1)
		limit = 0;
	else if (fault == 2)
		limit = n / 2;
	for (i = 0; i < limit; i++) {
		dst[i] = qp_cmp_get_free(1);
		if (!dst[i])
			return i;
		dst[i]->cmp_lockmode = CMP_EXCL;
		do_cmp_set_tag_callable(dst[i], src[i]->cmp_vtag.vtag_nvid, src[i]->cmp_vtag.vtag_ovid,
					src[i]->cmp_vtag.vtag_va);
		qp_qor_stub_work(QW_COPY);
	}
	return limit;
}

/* Row 6: takes a free page as the compressed-cache page of a page. */
struct cmp *compr_new_compr_pg_patch_Quarnel(struct cmp *cmp)
{
	struct cmp *c = qp_cmp_get_free(0);

	if (!c)
		return NULL;
	c->cmp_lid = cmp->cmp_lid;
	c->cmp_loff = cmp->cmp_loff;
	c->cmp_ldtick = cmp->cmp_ldtick;
	c->cmp_lid2 = cmp->cmp_lid2;
	c->cmp_loff2 = cmp->cmp_loff2;
	c->cmp_ldtick2 = cmp->cmp_ldtick2;
	do_cmp_set_tag_callable(c, cmp->cmp_vtag.vtag_nvid, cmp->cmp_vtag.vtag_ovid, cmp->cmp_vtag.vtag_va);
	c->cmp_type = CMP_TYPE_COMPR;
	c->cmp_flag |= CMP_NO_VALID_DIF;
	c->cmp_vmsk = 0;
	c->cmp_dmsk = 0;
	return c;
}

/* Re-tags a page whose volume header is gone with the volume of its exception tag. */
static void qp_retag_orphan(struct cmp *cmp)
{
	u64 vid;

	if (qp_vid2vhdr(cmp->cmp_vtag.vtag_nvid))
		return;
	vid = qp_cmp_excp_lookup(cmp);
	if (!vid)
		return;
	cmp->cmp_flag &= ~CMP_TAG_SET;
	do_cmp_set_tag_callable(cmp, vid, vid, cmp->cmp_vtag.vtag_va);
}

/* Under the compressed-page hash lock: the page hashed for the place, or none after hashing it in. */
static struct cmp *qp_compr_hashin_locked(struct cmp *cmp, int replace)
{
	struct cmp *old;

	qp_retag_orphan(cmp);
	old = qp_compr_hash_find(cmp);
	if (old && old != cmp) {
		if (!replace)
			return old;
		QP_ASSERT(old->cmp_compr_info == NULL, old);
		qp_compr_hash_remove(old);
	}
	qp_compr_hash_insert(cmp);
	return NULL;
}

/* Row 7: hashes a compressed page into the compressed-page cache. */
struct cmp *compr_cachepg_hashin_patch_Quarnel(struct cmp *cmp, int replace)
{
	struct cmp *found;

	qp_qor_lock_enter(qp_compr_hash_lock);
	found = qp_compr_hashin_locked(cmp, replace);
	qp_qor_lock_exit(qp_compr_hash_lock);
	return found;
}

/* Row 8: joins a cache page's logical-disk I/O to its compressed page. */
int add_compr_cmp_to_ldio_work_patch_Quarnel(struct cmp *cmp, struct ldio *io)
{
	struct cmp *compr_page;
	int rc;

	qp_qor_lock_enter(qp_compr_hash_lock);
	compr_page = qp_compr_hash_find(cmp);
	if (compr_page) {
		qp_retag_orphan(compr_page);
	} else {
		compr_page = compr_new_compr_pg_patch_Quarnel(cmp);
		if (!compr_page) {
			qp_qor_lock_exit(qp_compr_hash_lock);
			return -1;
		}
		qp_compr_hashin_locked(compr_page, 0);
		compr_page->cmp_flag |= CMP_UNDER_IO;
		qp_qor_stub_work(QW_LD_IO);
	}
	qp_qor_lock_exit(qp_compr_hash_lock);
	if (!COMPR_CACHEPG_UNDER_IO(compr_page)) {
		QP_ASSERT(WHOLE_PAGE_MASK(compr_page->cmp_vmsk), -1);
		qp_qor_stub_work(QW_DECOMPRESS);
		return 0;
	}
	QP_ASSERT(COMPR_CACHEPG_UNDER_IO(compr_page), -1);
	rc = qp_compr_queue_waiter(compr_page, io);
	if (rc)
		qp_qor_panic("Unexpected failure in compressed page I/O");
	return rc;
}
