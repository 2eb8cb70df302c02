// SPDX-License-Identifier: GPL-2.0
/* One call of each of the 25 targets on a small fixture of the model. */
#include <linux/string.h>
#include "qortest.h"

// Calls each patch target on a small fixture, and separately checks the start tick left on a page
// by the targets that tag one. qt_call_every_row ignores the results and only needs the calls to
// run on one shared set of pages, so their order matters. The tagging part resets the model for
// each entry of qt_taggers, lets that entry's helper make the call and return the tagged page, and
// compares the stamp with the base volume's tick or with 0. qt_tagging_cases selects which of the
// two is expected.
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
	// The copy-on-write information lives on this stack frame, so page a must not be used through
	// it after the function returns.
	a->cmp_compr_cow_info = &cci;
	a->cmp_loff = 0;
	// The flags serve different calls: the level-1 undo is run on a master volume and the volume
	// creation on a predefined one.
	v->vv_flags = VV_MASTER | VV_PREDEF;
	// Without a level-1 summary the page-in below would print a message and return -1 before
	// reading anything.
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
	// Page c has served as a target of the earlier calls; destroying it clears its tag, and the
	// next two calls tag it again. Page a is never destroyed, since nearly every later call still
	// needs it.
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

/*
 * Every row that tags a page stamps it with its family's start tick (patched)
 * or leaves the stamp alone (unpatched): each entry tags one page and names it.
 */
struct qt_tagging {
	struct vv_hdr	*base;
	struct cmp	*src, *dst;
};

static struct cmp *qt_tag_row0(struct qt_tagging *t)
{
	QT_CALL(compr_finalize_compressed_page__isra__6, t->src, t->dst, 0);
	return t->dst;
}

static struct cmp *qt_tag_row1(struct qt_tagging *t)
{
	// Static because the page keeps this address after the helper has returned.
	static struct compr_cow_info cci;

	t->src->cmp_compr_cow_info = &cci;
	t->src->cmp_loff = 0;
	QT_CALL(compr_read_hashed_page, t->src, t->dst);
	return t->dst;
}

static struct cmp *qt_tag_row2(struct qt_tagging *t)
{
	// All 32 bits are set in both masks, so the whole page counts as valid and dirty.
	t->src->cmp_vmsk = 0xFFFFFFFF;
	t->src->cmp_dmsk = 0xFFFFFFFF;
	QT_CALL(compr_redup_dirty_compr_page, t->src, t->dst);
	return t->dst;
}

static struct cmp *qt_tag_row3(struct qt_tagging *t)
{
	QT_CALL(compr_finalize_refit_compr_page, t->src, t->dst, NULL);
	return t->dst;
}

static struct cmp *qt_tag_row4(struct qt_tagging *t)
{
	QT_CALL(compr_flush_updated, t->src, t->dst, 1);
	return t->dst;
}

static struct cmp *qt_tag_row5(struct qt_tagging *t)
{
	struct cmp *src[1] = { t->src }, *dst[1] = { NULL };

	// Any count other than 1 becomes NULL, which the caller reports as a row that tagged no page.
	return QT_CALL(compr_cm2pm_copy, src, dst, 1) == 1 ? dst[0] : NULL;
}

static struct cmp *qt_tag_row6(struct qt_tagging *t)
{
	return QT_CALL(compr_new_compr_pg, t->src);
}

static struct cmp *qt_tag_row7(struct qt_tagging *t)
{
	/* A page of a volume gone: re-tagged with its exception tag's volume. */
	t->src->cmp_vtag.vtag_nvid = QT_VID(0x77);
	t->src->cmp_start_tick = 0;
	*qp_qorstub_excp_vid = QT_VID(0x20);
	QT_CALL(compr_cachepg_hashin, t->src, 0);
	return t->src;
}

static struct cmp *qt_tag_row16(struct qt_tagging *t)
{
	// The source's tag runs from 0x10 to 0x30, so volume 0x20 of the call lies inside it. That
	// volume is given tick 0, so a stamp of QT_TICK can only come from the base volume.
	t->src->cmp_vtag.vtag_nvid = QT_VID(0x30);
	t->src->cmp_vtag.vtag_ovid = QT_VID(0x10);
	t->src->cmp_lockmode = CMP_EXCL;
	t->dst->cmp_lockmode = CMP_RENAME;
	qt_volume(QT_VID(0x20), 0);
	QT_CALL(cmp_ro_cow_tag, t->src, t->dst, QT_VID(0x20));
	return t->dst;
}

static struct cmp *qt_tag_row17(struct qt_tagging *t)
{
	QT_CALL(cmp_set_tag, t->dst, t->base, t->base, 0x20, 0);
	return t->dst;
}

static struct cmp *qt_tag_row19(struct qt_tagging *t)
{
	static struct rcpy_rev rev;

	return QT_CALL(cmp_new_rev_cmp, t->src, &rev, 0);
}

static struct cmp *qt_tag_row20(struct qt_tagging *t)
{
	struct rcpy_rev *rev = QT_CALL(cmp_rcpy_new_rec_rev, t->src, 0);

	return rev ? rev->rr_cmp : NULL;
}

static struct cmp *qt_tag_row21(struct qt_tagging *t)
{
	qt_volume(QT_VID(0x20), 0);
	// The page is moved to a dirty list because the page of interest is the shadow that the flush
	// check attaches to it.
	t->src->cmp_lru = &qp_cmp_banks[1].lru_dirty_hdrs[2];
	QT_CALL(cmp_is_flushable, t->src);
	return t->src->cmp_shadow;
}

/* patched_only: the stand-in's original takes no shadow page. */
static const struct {
	// Position of the target in the call sequence of qt_call_every_row, counted from 0: 16 is
	// cmp_ro_cow_tag and 21 is cmp_is_flushable. Targets that tag no page have no entry, hence the
	// gaps.
	int		row;
	struct cmp	*(*tag)(struct qt_tagging *t);
	int		patched_only;
} qt_taggers[] = {
	{ 0, qt_tag_row0 }, { 1, qt_tag_row1 }, { 2, qt_tag_row2 }, { 3, qt_tag_row3 },
	{ 4, qt_tag_row4 }, { 5, qt_tag_row5 }, { 6, qt_tag_row6 }, { 7, qt_tag_row7 },
	{ 16, qt_tag_row16 }, { 17, qt_tag_row17 }, { 19, qt_tag_row19 }, { 20, qt_tag_row20 },
	{ 21, qt_tag_row21, 1 },
};

#define QT_TICK	0x1234

// The case function takes no argument, so the mode reaches it through this variable, which must be
// set before qt_run.
static int qt_tag_patched;

static void qt_case_tagging_rows(void)
{
	int i;

	for (i = 0; i < ARRAY_SIZE(qt_taggers); i++) {
		struct qt_tagging t;
		struct cmp *c;
		u64 want = qt_tag_patched ? QT_TICK : 0;

		if (qt_taggers[i].patched_only && !qt_tag_patched)
			continue;
		// A fresh model for each entry keeps tags, stamps and panics of one row from deciding the
		// next.
		qp_qorstub_reset();
		t.base = qt_volume(QT_BASE_VID, QT_TICK);
		t.src = qt_clean_page(QT_VID(0x20), 0);
		t.dst = qp_cmp_get_free(0);
		QT_CHECK(t.base && t.src && t.dst, "no fixture");
		c = qt_taggers[i].tag(&t);
		// The flag is checked before the stamp: unpatched, the expected stamp is 0, and a page
		// that was never tagged could pass on that alone.
		QT_CHECK(c && (c->cmp_flag & CMP_TAG_SET), "row %d tagged no page", qt_taggers[i].row);
		QT_CHECK(c->cmp_start_tick == want, "row %d: stamp %llx, not %llx", qt_taggers[i].row,
			 c->cmp_start_tick, want);
		QT_CHECK(*qp_qorstub_npanic == 0, "row %d: panic \"%s\"", qt_taggers[i].row,
			 qp_qorstub_panic_text);
	}
}

void qt_tagging_cases(int patched)
{
	qt_tag_patched = patched;
	qt_run(patched ? "tagging_rows_stamp_patched" : "tagging_rows_stamp_unpatched", qt_case_tagging_rows);
}
