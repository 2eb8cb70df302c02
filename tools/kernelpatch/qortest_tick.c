// SPDX-License-Identifier: GPL-2.0
/*
 * Volume start-tick cases, run patched and unpatched: page validity over a
 * table of pages, a re-created volume, destroy and re-tag, a new volume's
 * tick, the copy-to-flash refusal, flash-cache lookups with their verbose
 * texts, and the invalidation kinds of a volume operation.
 */
#include <linux/string.h>
#include "qortest.h"

// Checks how a page or flash-cache entry is judged stale by comparing its tick with that of its
// volume, and how creation, tagging and destruction maintain those ticks. Most cases are shared by
// both modes: qt_tick_cases stores the mode in qt_patched, and each case picks its expected value
// from it. A typical case sets up the family with qt_family, makes pages with a chosen stamp,
// calls the target and compares. Table cases for flash-cache lookups and invalidation reset the
// model for every row, while the page table runs on one family.
#define QT_OLD		50	/* a stamp from before the volume was re-created */
#define QT_NOW		100	/* the family's current start tick */

// Set by qt_tick_cases before any case runs, since the case functions take no argument.
static int qt_patched;

/* Sets up a family whose base volume started at QT_NOW and disks 1 and 2 with ticks. */
static struct vv_hdr *qt_family(void)
{
	// The two disks get different ticks, so a comparison with the wrong disk's tick does not pass
	// by accident.
	qp_ld_owner_ticks[1] = 7;
	qp_ld_owner_ticks[2] = 9;
	return qt_volume(QT_BASE_VID, QT_NOW);
}

enum qt_lru { QT_NO_LRU, QT_CLEAN, QT_PM_CLEAN_LAST, QT_WRITE };

// before and after differ only in the two old_stamp rows: a clean, uncompressed page on a clean
// list, in ordinary or persistent memory, with a stamp older than the volume. A stale disk tick
// makes a page invalid in both modes, compressed or not.
static const struct qt_page_case {
	const char	*name;
	enum qt_lru	lru;
	u32		dmsk;
	int		ld1_stale, ld2_stale;
	u8		type;
	u64		stamp;
	int		before, after;
} qt_page_cases[] = {
	{ "off_clean_lists",	QT_NO_LRU,	  0, 0, 0, 0,		   QT_OLD, 1, 1 },
	{ "on_write_list",	QT_WRITE,	  0, 0, 0, 0,		   QT_OLD, 1, 1 },
	{ "dirty",		QT_CLEAN,	  1, 0, 0, 0,		   QT_OLD, 1, 1 },
	{ "current_stamp",	QT_CLEAN,	  0, 0, 0, 0,		   QT_NOW, 1, 1 },
	{ "old_stamp",		QT_CLEAN,	  0, 0, 0, 0,		   QT_OLD, 1, 0 },
	{ "old_stamp_pmem",	QT_PM_CLEAN_LAST, 0, 0, 0, 0,		   QT_OLD, 1, 0 },
	{ "first_disk_stale",	QT_CLEAN,	  0, 1, 0, 0,		   QT_NOW, 0, 0 },
	{ "second_disk_stale",	QT_CLEAN,	  0, 0, 1, 0,		   QT_NOW, 0, 0 },
	{ "compressed_old",	QT_CLEAN,	  0, 0, 0, CMP_TYPE_COMPR, QT_OLD, 1, 1 },
	{ "compressed_disk",	QT_CLEAN,	  0, 1, 0, CMP_TYPE_COMPR, QT_NOW, 0, 0 },
};

static void qt_case_page_validity(void)
{
	int i;

	qt_family();
	for (i = 0; i < ARRAY_SIZE(qt_page_cases); i++) {
		const struct qt_page_case *pc = &qt_page_cases[i];
		struct cmp *c = qt_clean_page(QT_VID(0x20), pc->stamp);
		int want = qt_patched ? pc->after : pc->before, got;

		QT_CHECK(c, "no page");
		// QT_CLEAN has no branch, as the page is left on the list where qt_clean_page put it. The
		// persistent-memory row uses the last list of the last bank, so a range check that ends
		// too early would miss it.
		if (pc->lru == QT_NO_LRU)
			c->cmp_lru = NULL;
		else if (pc->lru == QT_PM_CLEAN_LAST)
			c->cmp_lru = &qp_pm_banks[QOR_NBANKS - 1].lru_pmem_clean[QOR_NLRU - 1];
		else if (pc->lru == QT_WRITE)
			c->cmp_lru = &qp_cmp_banks[0].lru_dirty_hdrs[0];
		c->cmp_dmsk = pc->dmsk;
		// Adds 0 or 1, so a stale row differs from the disk's tick by the smallest step.
		c->cmp_ldtick += pc->ld1_stale;
		c->cmp_ldtick2 += pc->ld2_stale;
		c->cmp_type = pc->type;
		got = QT_CALL(vrfy_cmp_ticks, c);
		QT_CHECK(got == want, "%s: %d, not %d", pc->name, got, want);
	}
}

// Sets the model's current tick before creating the volume. A patched creation takes it as the
// volume's start tick, and an unpatched one leaves that at 0.
static struct vv_hdr *qt_create(struct vv_hdr *usr, u64 vid, u64 tick)
{
	struct fulldef_args a = { .vid = vid, .szusr = 8 };

	*qp_qorstub_sftick_now = tick;
	return QT_CALL(fulldef_new_vol, usr, &a);
}

/* A volume deleted and created again under the same id: pages tagged before are stale. */
static void qt_case_recreated_volume(void)
{
	struct vv_hdr *usr = qt_volume(QT_VID(1), 0), *v;
	struct cmp *c;

	qt_family();
	// The family was needed for its disk ticks; its base volume is freed so that the id can be
	// created anew below.
	qp_vv_free(qp_vid2vhdr(QT_BASE_VID));
	QT_CHECK(usr, "no user volume");
	usr->vv_flags = VV_PREDEF;
	v = qt_create(usr, QT_BASE_VID, 300);
	QT_CHECK(v, "first create failed");
	c = qt_clean_page(QT_BASE_VID, 0);
	// Clears the flag left by qt_clean_page, so that cmp_set_tag works on an untagged page.
	c->cmp_flag = 0;
	QT_CALL(cmp_set_tag, c, v, v, 0x40, 0);
	QT_CHECK(c->cmp_start_tick == (qt_patched ? 300 : 0), "stamp %llu", c->cmp_start_tick);
	QT_CHECK(QT_CALL(vrfy_cmp_ticks, c) == 1, "fresh page not valid");
	qp_vv_free(v);
	v = qt_create(usr, QT_BASE_VID, 400);
	QT_CHECK(v, "second create failed");
	// Patched, the page carries 300 and the volume now starts at 400, so the page is stale.
	// Unpatched, nothing records the difference and the page still passes.
	QT_CHECK(QT_CALL(vrfy_cmp_ticks, c) == !qt_patched, "page of the old volume: valid %d", !qt_patched);
	// A dirty page stays valid despite its old stamp.
	c->cmp_dmsk = 1;
	QT_CHECK(QT_CALL(vrfy_cmp_ticks, c) == 1, "dirty page not valid");
}

static void qt_case_new_volume_tick(void)
{
	struct vv_hdr *usr = qt_volume(QT_VID(1), 0), *v;

	QT_CHECK(usr, "no user volume");
	usr->vv_flags = VV_PREDEF;
	v = qt_create(usr, QT_VID(2), 777);
	QT_CHECK(v, "create failed");
	QT_CHECK(v->vv_start_tick == (qt_patched ? 777 : 0), "tick %llu", v->vv_start_tick);
	if (!qt_patched)
		return;
	// The lookup by id must not return the member's own tick, which is 777 here.
	QT_CHECK(qp_vid_get_start_tick(QT_VID(2)) == 0, "a member's tick is not its base's");
	// Each of the two fault points must make creation return NULL and leave no volume registered
	// under the id. The first is switched off before the second is set, so each is tested alone.
	qp_qorstub_fi_set(43, 1);
	QT_CHECK(qt_create(usr, QT_VID(3), 1) == NULL && !qp_vid2vhdr(QT_VID(3)), "fault 43 created");
	qp_qorstub_fi_set(43, 0);
	qp_qorstub_fi_set(259, 1);
	QT_CHECK(qt_create(usr, QT_VID(3), 1) == NULL && !qp_vid2vhdr(QT_VID(3)), "fault 259 created");
}

static void qt_case_destroy_retag(void)
{
	struct vv_hdr *v = qt_family();
	struct cmp *c = qt_clean_page(QT_VID(0x30), QT_OLD);

	c->cmp_lockmode = CMP_PRIVATE;
	QT_CALL(cmp_do_destroy, c);
	QT_CHECK(c->cmp_start_tick == (qt_patched ? 0 : QT_OLD), "stamp %llu after destroy", c->cmp_start_tick);
	// The state is compared as four bytes, with no terminator expected.
	QT_CHECK(c->cmp_flag == 0 && c->cmp_lid == NODSK && c->cmp_loff == -1 &&
		 memcmp(c->cmp_state, "INVL", 4) == 0, "page not reset");
	// A third value, unlike QT_OLD and QT_NOW, shows that tagging reads the volume's tick at that
	// moment. Unpatched, the stamp of 50 survives both the destroy and the new tag.
	v->vv_start_tick = 500;
	QT_CALL(cmp_set_tag, c, v, v, 0x80, 0);
	QT_CHECK(c->cmp_start_tick == (qt_patched ? 500 : QT_OLD), "stamp %llu after re-tag", c->cmp_start_tick);
	QT_CHECK(c->cmp_flag & CMP_TAG_SET, "not tagged");
}

static void qt_case_copy_to_flash(void)
{
	struct vv_hdr *v = qt_family();
	struct cmp *old = qt_clean_page(QT_BASE_VID, QT_OLD), *cur = qt_clean_page(QT_BASE_VID, QT_NOW);
	int got;

	*qp_fcache_policy = FC_USER;
	got = QT_CALL(cmp_copy_to_fcache_check, old, FC_USER);
	QT_CHECK(got == !qt_patched, "old stamp admitted %d", got);
	QT_CHECK(QT_CALL(cmp_copy_to_fcache_check, cur, FC_USER) == 1, "current stamp refused");
	// The count rises only for admitted pages: patched, the old page is refused and leaves 1;
	// unpatched, both are admitted and give 2.
	QT_CHECK(v->vv_dewr == (qt_patched ? 1 : 2), "vv_dewr %d", v->vv_dewr);
	// This page was just admitted, so the refusal comes from asking for FC_META while the policy
	// is FC_USER.
	QT_CHECK(QT_CALL(cmp_copy_to_fcache_check, cur, FC_META) == 0, "policy ignored");
}

/* Flash-cache lookups; before == -1: not judged unpatched. */
enum { QT_FM_FRESH, QT_FM_OLD, QT_FM_DISK, QT_FM_NONE, QT_FM_SVT, QT_FM_GONE };

static const struct qt_fmp_case {
	const char	*name;
	int		kind;
	int		with_cmp, verbose;
	int		lock_rc0, lock_rc1;
	int		retag_on_lock;
	int		before, after;	/* 1 found, 0 none */
	const char	*print;		/* the verbose line's start, or none */
	const char	*panic;
} qt_fmp_cases[] = {
	{ "fresh",		QT_FM_FRESH, 1, 1, 0, 0, 0, 1, 1, NULL, NULL },
	{ "older_than_volume",	QT_FM_OLD, 0, 1, 0, 0, 0, 1, 0, "Invalidate a stale fmp ", NULL },
	{ "older_quiet",	QT_FM_OLD, 0, 0, 0, 0, 0, 1, 0, NULL, NULL },
	{ "other_disk",		QT_FM_DISK, 1, 1, 0, 0, 0, -1, 0, "Destroy a stale fmp ", NULL },
	{ "other_disk_quiet",	QT_FM_DISK, 1, 0, 0, 0, 0, -1, 0, NULL, NULL },
	{ "absent",		QT_FM_NONE, 0, 1, 0, 0, 0, 0, 0, NULL, NULL },
	{ "older_than_table",	QT_FM_SVT, 0, 1, 0, 0, 0, 0, 0, "Invalidate a stale fmp ", NULL },
	{ "volume_gone",	QT_FM_GONE, 0, 1, 0, 0, 0, 0, 0, "Invalidate a stale fmp ", NULL },
	{ "lock_busy_same_tag",	QT_FM_FRESH, 0, 1, -5, 0, 0, -1, 1, NULL, NULL },
	{ "lock_busy_retagged",	QT_FM_FRESH, 0, 1, -5, 0, 1, -1, 0, NULL, NULL },
	{ "lock_gone",		QT_FM_FRESH, 0, 1, -3, 0, 0, -1, 0, NULL, NULL },
	{ "lock_illegal",	QT_FM_FRESH, 0, 1, 7, 0, 0, -1, 0, NULL, "fmp_lock returns illegal code 7 fmp " },
};

static void qt_case_fmp_exist(void)
{
	int i;

	for (i = 0; i < ARRAY_SIZE(qt_fmp_cases); i++) {
		const struct qt_fmp_case *fc = &qt_fmp_cases[i];
		struct vv_hdr *v;
		struct cmp *c;
		struct fmp *f, *got;
		int nprint, want = qt_patched ? fc->after : fc->before;

		qp_qorstub_reset();
		v = qt_family();
		c = qt_clean_page(QT_BASE_VID, QT_NOW);
		f = qp_qorstub_fmp_add(2, 0x40);
		QT_CHECK(v && c && f, "no fixture");
		f->fmp_vid = QT_BASE_VID;
		// The entry begins as a good one: its tick of 101 is newer than the volume's 100 and its
		// owner tick matches the page's second disk. The branches below then spoil one property
		// each.
		f->fmp_tick = QT_NOW + 1;
		f->fmp_owner_tick = c->cmp_ldtick2;
		// Results for successive lock attempts. After -5 the lookup tries again, and must then
		// check the entry once more, because its address may have changed meanwhile. -3 ends the
		// lookup without a result, and 7 is not a legal code and panics.
		f->fmp_lock_rc[0] = fc->lock_rc0;
		f->fmp_lock_rc[1] = fc->lock_rc1;
		if (fc->kind == QT_FM_OLD)
			f->fmp_tick = QT_OLD;
		else if (fc->kind == QT_FM_DISK)
			f->fmp_owner_tick++;
		else if (fc->kind == QT_FM_NONE)
			f->fmp_va = 0x80;
		else if (fc->kind == QT_FM_SVT)
			f->fmp_flag = FMP_TICKSEL, qp_sys_vvt[v->vv_svt].svt_tick[1] = QT_NOW + 5;
		else if (fc->kind == QT_FM_GONE)
			qp_vv_free(v);
		if (fc->retag_on_lock)
			f->fmp_move_va = 0x60;	/* re-tagged while the lookup waited for its lock */
		*qp_fmp_verbose = fc->verbose;
		// Sampled after the set-up, so only lines printed by the lookup itself are counted.
		nprint = *qp_qorstub_nprint;
		got = QT_CALL(fmp_exist, fc->with_cmp ? c : NULL, 2, 0x40, 0);
		if (want >= 0)
			QT_CHECK(!!got == want, "%s: %s", fc->name, got ? "found" : "none");
		// Unpatched, only the result is compared, and not even that for rows whose before is -1;
		// printed lines and panics are left unchecked.
		if (!qt_patched)
			continue;
		if (fc->print)
			QT_CHECK(*qp_qorstub_nprint == nprint + 1 &&
				 strncmp(qp_qorstub_print_text, fc->print, strlen(fc->print)) == 0,
				 "%s: printed \"%s\"", fc->name, qp_qorstub_print_text);
		else
			QT_CHECK(*qp_qorstub_nprint == nprint, "%s: printed \"%s\"", fc->name,
				 qp_qorstub_print_text);
		if (fc->panic)
			QT_CHECK(*qp_qorstub_npanic == 1 && strncmp(qp_qorstub_panic_text, fc->panic,
								  strlen(fc->panic)) == 0,
				 "%s: panic \"%s\"", fc->name, qp_qorstub_panic_text);
		else
			QT_CHECK(*qp_qorstub_npanic == 0, "%s: panic \"%s\"", fc->name, qp_qorstub_panic_text);
	}
	qt_expect_panic();
}

/* Invalidation for a volume operation: pages of bids 1 (snapshot store), 5 and 6. */
static const struct qt_inval_case {
	// op combines the operation with a reason in its low bits. Among the deletes, base volume with
	// reason 0 and bid 5 takes the one page of bid 5, but with bid 3, which no page has, it takes
	// all three. Reason 2 takes all three even for bid 5.
	u64		vid;
	int		bid;
	u32		op;
	int		pages;		/* invalidated */
	int		whole_cache;
	const char	*panic;
} qt_inval_cases[] = {
	{ QT_BASE_VID, 5, VVOL_VCREATE | 0, 0, 0, NULL },
	{ QT_BASE_VID, 5, VVOL_VCREATE | 4, 0, 1, NULL },
	{ QT_BASE_VID, 5, 0x40 | 0, 0, 0, "Assertion failed: sop == VVOL_VDELETE || sop == VVOL_VDELETE_GC" },
	{ QT_BASE_VID, 5, VVOL_VDELETE | 4, 1, 0, NULL },
	{ QT_VID(9), 5, VVOL_VDELETE_GC | 1, 1, 0, NULL },
	{ QT_VID(9), 2, VVOL_VDELETE | 1, 0, 0, "Assertion failed: bid >= VV_1ST_WSS_BID" },
	{ QT_VID(9), 5, VVOL_VDELETE | 2, 3, 0, NULL },
	{ QT_BASE_VID, 5, VVOL_VDELETE | 0, 1, 0, NULL },
	{ QT_BASE_VID, 3, VVOL_VDELETE | 0, 3, 0, NULL },
	{ QT_VID(9), 5, VVOL_VDELETE | 0, 0, 0, "no need to invalidate cmp for RO SS delete" },
	{ QT_VID(9), 5, VVOL_VDELETE | 7, 0, 0, "bad why? vid 0x3000000000009 why 0x27" },
};

static void qt_case_invalid_vid(void)
{
	static const int bids[] = { 1, 5, 6 };
	int i, j;

	for (i = 0; i < ARRAY_SIZE(qt_inval_cases); i++) {
		const struct qt_inval_case *ic = &qt_inval_cases[i];
		struct vv_hdr *v;

		qp_qorstub_reset();
		v = qt_volume(ic->vid, 1);
		QT_CHECK(v, "no volume");
		v->vv_bid = ic->bid;
		for (j = 0; j < ARRAY_SIZE(bids); j++) {
			struct cmp *c = qt_clean_page(ic->vid, 1);

			// One page per bid makes the invalidated count tell which rule applied: 1 for a match
			// on the bid, 3 for the whole family list.
			c->cmp_bid = bids[j];
			cmp_dl_add(&v->vv_fam_cmps, &c->cmp_vv_dl);
		}
		QT_CALL(cmp_invalid_vid, ic->vid, ic->op);
		// Rows that expect a panic also expect zero in both counters, so the target must not go on
		// to invalidate after raising it.
		QT_CHECK(qp_qorstub_work[QW_INVAL_PAGE] == ic->pages, "op 0x%x: %u pages", ic->op,
			 qp_qorstub_work[QW_INVAL_PAGE]);
		QT_CHECK(qp_qorstub_work[QW_INVAL_ALL] == ic->whole_cache, "op 0x%x: whole cache %u", ic->op,
			 qp_qorstub_work[QW_INVAL_ALL]);
		if (ic->panic)
			QT_CHECK(*qp_qorstub_npanic == 1 && strcmp(qp_qorstub_panic_text, ic->panic) == 0,
				 "op 0x%x: panic \"%s\"", ic->op, qp_qorstub_panic_text);
		else
			QT_CHECK(*qp_qorstub_npanic == 0, "op 0x%x: panic \"%s\"", ic->op, qp_qorstub_panic_text);
	}
	qt_expect_panic();
}

void qt_tick_cases(int patched)
{
	// Must precede the runs below, because the same functions serve both modes. The names carry
	// the mode to keep the results apart, and the invalidation case runs only when patched.
	qt_patched = patched;
	if (patched) {
		qt_run("page_validity_patched", qt_case_page_validity);
		qt_run("recreated_volume_patched", qt_case_recreated_volume);
		qt_run("new_volume_tick_patched", qt_case_new_volume_tick);
		qt_run("destroy_retag_patched", qt_case_destroy_retag);
		qt_run("copy_to_flash_patched", qt_case_copy_to_flash);
		qt_run("fmp_exist_patched", qt_case_fmp_exist);
		qt_run("invalid_vid_patched", qt_case_invalid_vid);
	} else {
		qt_run("page_validity_unpatched", qt_case_page_validity);
		qt_run("recreated_volume_unpatched", qt_case_recreated_volume);
		qt_run("new_volume_tick_unpatched", qt_case_new_volume_tick);
		qt_run("destroy_retag_unpatched", qt_case_destroy_retag);
		qt_run("copy_to_flash_unpatched", qt_case_copy_to_flash);
		qt_run("fmp_exist_unpatched", qt_case_fmp_exist);
	}
}
