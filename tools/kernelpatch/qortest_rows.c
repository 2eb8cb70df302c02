// SPDX-License-Identifier: GPL-2.0
/* One call of each of the 25 targets on a small fixture of the model. */
#include <linux/string.h>
#include "qortest.h"

static u8 qt_bmap_page[2 * ADM_BMAP_COPY_OFF];

void qt_call_every_row(void)
{
	struct vv_hdr *v = qt_volume(QT_BASE_VID, 10);
	struct cmp *a = qt_clean_page(QT_BASE_VID, 10), *b = qp_cmp_get_free(0), *c = qp_cmp_get_free(0);
	struct cmp *src[1] = { a }, *dst[1];
	struct compr_cow_info cci = { .cci_vtte = { { 1, 0 }, { 1, 0 } } };
	struct adm_l1sum l1 = { 0 };
	struct bmtoc toc = { .bmtoc_off = 10 };
	struct adm_owner owner = { .admo_state = BMAP_NEW_ALLOC };
	struct adm_bmap bm = { .ab_data = qt_bmap_page };
	struct fulldef_args fa = { .vid = QT_VID(7), .szusr = 1 };
	struct rcpy_rev rev = { 0 };
	struct ldio io = { 0 };
	struct evt e = { .evt_tier = 0 };
	char spn[16];

	if (!v || !a || !b || !c) {
		qt_fail("no fixture");
		return;
	}
	a->cmp_compr_cow_info = &cci;
	a->cmp_loff = 0;
	v->vv_flags = VV_MASTER | VV_PREDEF;
	v->vv_l1summap = &l1;
	QT_CALL(compr_finalize_compressed_page__isra__6, a, b, 0);
	QT_CALL(compr_read_hashed_page, a, c);
	QT_CALL(compr_redup_dirty_compr_page, a, c);
	QT_CALL(compr_finalize_refit_compr_page, a, b, c);
	QT_CALL(compr_flush_updated, a, b, 0);
	QT_CALL(compr_cm2pm_copy, src, dst, 1);
	QT_CALL(compr_new_compr_pg, a);
	QT_CALL(compr_cachepg_hashin, a, 0);
	QT_CALL(add_compr_cmp_to_ldio_work, a, &io);
	QT_CALL(get_comp_spn, &e, spn, sizeof(spn));
	QT_CALL(adm_check_bmap_ret, v, &bm);
	QT_CALL(adm_do_undo_l1sum__isra__21, v, &l1, &toc, 1);
	QT_CALL(adm_pgin_NEW_ALLOC_bmap, v, &owner, 1);
	QT_CALL(cmp_copy_to_fcache_check, a, 0);
	QT_CALL(vrfy_cmp_ticks, a);
	QT_CALL(cmp_do_destroy, c);
	QT_CALL(cmp_ro_cow_tag, a, c, 0);
	QT_CALL(cmp_set_tag, c, v, v, 0, 0);
	QT_CALL(cmp_invalid_vid, QT_BASE_VID, VVOL_VCREATE);
	QT_CALL(cmp_new_rev_cmp, a, &rev, 0);
	QT_CALL(cmp_rcpy_new_rec_rev, a, 0);
	QT_CALL(cmp_is_flushable, a);
	QT_CALL(fmp_exist, NULL, 1, 0, 0);
	QT_CALL(fulldef_new_vol, v, &fa);
	QT_CALL(vvol_reset_sabmp_sd, v, 0);
}
