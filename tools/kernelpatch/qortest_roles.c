// SPDX-License-Identifier: GPL-2.0
/*
 * Cases of the admin-space and copy rows as patched: the bitmap read-back
 * rule, the page-in retries, the level-1 summary undo, the snapshot bitmap
 * reset and the persistent-memory copy's fault point.
 */
#include <linux/string.h>
#include "qortest.h"

// Puts single patched functions through tables of inputs or short call sequences, then compares
// return values, changed structures and captured print or panic text with what is expected. A case
// builds its volume and pages, sets the model's failure counters or fault points, and makes the
// call through QT_CALL. The bitmap, page-in and copy cases reset the model before each row, so
// rows are independent, while the undo and bitmap-reset cases make several calls on one volume and
// depend on their order. The page buffer is shared and cleared for each bitmap row.
static u8 qt_page[2 * ADM_BMAP_COPY_OFF + 2 * ADM_DIF_BLOCK];

static void qt_put_le32(u8 *p, u32 v)
{
	p[0] = v;
	p[1] = v >> 8;
	p[2] = v >> 16;
	p[3] = v >> 24;
}

// Each row that wants 0 changes one thing in a row that wants 1, so a failure points at a single
// condition.
static const struct qt_bmap_case {
	const char	*name;
	int		fam_ok, magic, dif;
	size_t		copy_at;	/* where the copy's sequence word matches */
	int		is_current, users;
	int		want;
} qt_bmap_cases[] = {
	{ "usable",		1, 1, 0, ADM_BMAP_COPY_OFF, 0, 0, 1 },
	{ "family_refuses",	0, 1, 0, ADM_BMAP_COPY_OFF, 0, 0, 0 },
	{ "no_magic",		1, 0, 0, ADM_BMAP_COPY_OFF, 0, 0, 0 },
	{ "copy_differs",	1, 1, 0, 0,		    0, 0, 0 },
	{ "dif_copy",		1, 1, 1, 8 * ADM_DIF_BLOCK, 0, 0, 1 },
	{ "dif_plain_offset",	1, 1, 1, ADM_BMAP_COPY_OFF, 0, 0, 0 },
	{ "current_page",	1, 1, 0, ADM_BMAP_COPY_OFF, 1, 0, 0 },
	{ "pending_users",	1, 1, 0, ADM_BMAP_COPY_OFF, 0, 1, 0 },
};

static void qt_case_bmap_rule(void)
{
	int i;

	for (i = 0; i < ARRAY_SIZE(qt_bmap_cases); i++) {
		const struct qt_bmap_case *bc = &qt_bmap_cases[i];
		struct vv_hdr *v;
		struct adm_bmap bm = { .ab_data = qt_page, .ab_users = bc->users };
		int got;

		qp_qorstub_reset();
		v = qt_volume(QT_BASE_VID, 1);
		QT_CHECK(v, "no volume");
		memset(qt_page, 0, sizeof(qt_page));
		qt_put_le32(qt_page, bc->magic ? ADM_BMAP_MAGIC : 0x12345678);
		qt_put_le32(qt_page + ADM_BMAP_SEQ_OFF, 41);
		// Both places where a copy may sit start at 40, one behind the main word's 41, and copy_at
		// raises at most one of them to 41. In "dif_plain_offset" the plain place matches but the
		// DIF place still holds 40, so the page must be refused.
		qt_put_le32(qt_page + ADM_BMAP_COPY_OFF + ADM_BMAP_SEQ_OFF, 40);
		qt_put_le32(qt_page + 8 * ADM_DIF_BLOCK + ADM_BMAP_SEQ_OFF, 40);
		if (bc->copy_at)
			qt_put_le32(qt_page + bc->copy_at + ADM_BMAP_SEQ_OFF, 41);
		v->vv_fam_ok = bc->fam_ok;
		v->vv_cur_bmap = bc->is_current ? qt_page : NULL;
		*qp_qor_dif_enabled = bc->dif;
		got = QT_CALL(adm_check_bmap_ret, v, &bm);
		QT_CHECK(got == bc->want, "%s: %d", bc->name, got);
	}
}

// fails is the number of reads made to fail and reads_left what must remain of it. With 9 the
// tenth read succeeds and 0 remain; with 12 the target stops after ten reads, leaves 2 and returns
// -5. ADM_EIO_CORRUPT is not retried: 3 become 2 after a single read.
static const struct qt_pgin_case {
	int		l1sum, fails, fail_rc;
	int		want, reads_left;
	const char	*line;
} qt_pgin_cases[] = {
	{ 0, 0, 0, -1, 0, "\n** L1SUMMAP RETURNED NULL for vid: 0x0003000000000007 for seqid 4 on node 0" },
	{ 1, 0, 0, 0, 0, NULL },
	{ 1, 9, -5, 0, 0, NULL },
	{ 1, 12, -5, -5, 2, "qorstub: page-in failure raised for vid 0x3000000000007\n" },
	{ 1, 3, ADM_EIO_CORRUPT, ADM_EIO_CORRUPT, 2, "qorstub: metadata corruption raised for vid 0x3000000000007\n" },
};

static void qt_case_pgin(void)
{
	int i;

	for (i = 0; i < ARRAY_SIZE(qt_pgin_cases); i++) {
		const struct qt_pgin_case *pc = &qt_pgin_cases[i];
		struct adm_l1sum l1 = { 0 };
		struct adm_owner owner = { .admo_state = BMAP_NEW_ALLOC };
		struct vv_hdr *v;
		int got;

		qp_qorstub_reset();
		v = qt_volume(QT_VID(7), 1);
		QT_CHECK(v, "no volume");
		v->vv_l1summap = pc->l1sum ? &l1 : NULL;
		*qp_qorstub_adm_read_fails = pc->fails;
		*qp_qorstub_adm_read_rc = pc->fail_rc;
		got = QT_CALL(adm_pgin_NEW_ALLOC_bmap, v, &owner, 4);
		QT_CHECK(got == pc->want, "case %d: %d", i, got);
		QT_CHECK(*qp_qorstub_adm_read_fails == pc->reads_left, "case %d: %d failures left", i,
			 *qp_qorstub_adm_read_fails);
		if (pc->line)
			QT_CHECK(strcmp(qp_qorstub_print_text, pc->line) == 0, "case %d: printed \"%s\"", i,
				 qp_qorstub_print_text);
		else
			QT_CHECK(*qp_qorstub_nprint == 0, "case %d: printed \"%s\"", i, qp_qorstub_print_text);
	}
}

// A panic in the model records its text and returns, so three failing calls can follow one another
// here. Each text is checked before the next call replaces it, and the final count shows that no
// other panic was raised.
static void qt_case_undo_l1sum(void)
{
	struct adm_l1sum l1 = { 0 };
	struct bmtoc toc = { .bmtoc_off = 10 };
	struct vv_hdr *v = qt_volume(QT_VID(7), 1);
	static const char write_err[] = "adm_do_undo_l1sum write error! vadm ";

	QT_CHECK(v, "no volume");
	v->vv_flags = VV_MASTER;
	v->vv_summap = v;
	QT_CHECK(QT_CALL(adm_do_undo_l1sum__isra__21, v, &l1, &toc, 6) == 0, "undo failed");
	QT_CHECK(l1.ml_seqid == 6 && v->vv_summap == NULL, "not rolled back");
	QT_CHECK(strncmp(qp_qorstub_print_text, "Setting vhdr ", 13) == 0, "printed \"%s\"", qp_qorstub_print_text);
	QT_CALL(adm_do_undo_l1sum__isra__21, v, &l1, &toc, -1);
	QT_CHECK(strcmp(qp_qorstub_panic_text, "adm_do_undo_l1sum seqid -1 l1toc 10") == 0, "panic \"%s\"",
		 qp_qorstub_panic_text);
	// This is the boundary of the range: 10 < 10 fails, where 6 passed above.
	QT_CALL(adm_do_undo_l1sum__isra__21, v, &l1, &toc, 10);
	QT_CHECK(strcmp(qp_qorstub_panic_text, "Assertion failed: new_seqid < l1toc->bmtoc_off") == 0,
		 "panic \"%s\"", qp_qorstub_panic_text);
	// Sequence 3 is in range, so the failing write is the only thing left to panic on. The text is
	// compared as a prefix, without the terminator, because more follows it in the message.
	l1.ml_write_rc = -5;
	QT_CALL(adm_do_undo_l1sum__isra__21, v, &l1, &toc, 3);
	QT_CHECK(strncmp(qp_qorstub_panic_text, write_err, sizeof(write_err) - 1) == 0, "panic \"%s\"",
		 qp_qorstub_panic_text);
	QT_CHECK(*qp_qorstub_npanic == 3, "%d panics", *qp_qorstub_npanic);
	qt_expect_panic();
}

static void qt_case_reset_sabmp(void)
{
	struct vv_hdr *v = qt_volume(QT_VID(7), 1);
	int i;

	QT_CHECK(v, "no volume");
	// Entry 0 holds no pages and so must not be counted as freed, which is why ADM_NSABMP - 1 is
	// expected below.
	for (i = 0; i < ADM_NSABMP; i++)
		v->vv_sabmp[i] = (struct bmtoc){ .bmtoc_bid = 5, .bmtoc_npages = i ? 2 : 0 };
	*qp_qorstub_cputick = 4242;
	QT_CALL(vvol_reset_sabmp_sd, v, 5);
	QT_CHECK(qp_qorstub_work[QW_ADM_FREE] == ADM_NSABMP - 1, "%u bitmaps freed", qp_qorstub_work[QW_ADM_FREE]);
	for (i = 1; i < ADM_NSABMP; i++)
		QT_CHECK(!v->vv_sabmp[i].bmtoc_npages && v->vv_sabmp[i].bmtoc_tick == 4242, "bitmap %d", i);
	QT_CHECK(strncmp(qp_qorstub_print_text, "vvol_reset_sabmp_sd: Setting summap for vv ", 43) == 0,
		 "printed \"%s\"", qp_qorstub_print_text);
	// One entry that still has pages but belongs to bid 6 must trip the assertion when bid 5 is
	// reset.
	v->vv_sabmp[2] = (struct bmtoc){ .bmtoc_bid = 6, .bmtoc_npages = 1 };
	QT_CALL(vvol_reset_sabmp_sd, v, 5);
	QT_CHECK(strcmp(qp_qorstub_panic_text, "Assertion failed: ptoc->bmtoc_bid == bid") == 0, "panic \"%s\"",
		 qp_qorstub_panic_text);
	qt_expect_panic();
}

static void qt_case_cm2pm_faults(void)
{
	// Fault value 1 stops the copy before the first page and value 2 after two of the four. The
	// return value is the number of copies made, and only that many dst entries are examined.
	static const struct { int fault, want; } rows[] = { { 0, 4 }, { 1, 0 }, { 2, 2 } };
	int i, j;

	for (i = 0; i < ARRAY_SIZE(rows); i++) {
		struct cmp *src[4], *dst[4] = { NULL };

		qp_qorstub_reset();
		qt_volume(QT_BASE_VID, 9);
		// The sources are stamped 0, so a copy stamped 9 must have taken its tick from the base
		// volume and not from its source.
		for (j = 0; j < 4; j++)
			src[j] = qt_clean_page(QT_VID(0x20), 0);
		qp_qorstub_fi_set(891, rows[i].fault);
		QT_CHECK(QT_CALL(compr_cm2pm_copy, src, dst, 4) == rows[i].want, "fault %d", rows[i].fault);
		for (j = 0; j < rows[i].want; j++)
			QT_CHECK(dst[j] && dst[j]->cmp_lockmode == CMP_EXCL && dst[j]->cmp_start_tick == 9,
				 "fault %d: copy %d", rows[i].fault, j);
	}
}

void qt_role_cases(void)
{
	qt_run("bmap_rule", qt_case_bmap_rule);
	qt_run("pgin_new_alloc", qt_case_pgin);
	qt_run("undo_l1sum", qt_case_undo_l1sum);
	qt_run("reset_sabmp", qt_case_reset_sabmp);
	qt_run("cm2pm_faults", qt_case_cm2pm_faults);
}
