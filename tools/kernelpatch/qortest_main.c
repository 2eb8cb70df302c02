// SPDX-License-Identifier: GPL-2.0
/*
 * The in-guest test of the hot-patch module. Loaded after the stand-in and
 * the patch, with boot=hide7, fail or full for the module pair of that boot
 * (or demo);
 * finds every entry and target by name, runs its cases, prints
 * "qortest: case NAME: ok" or "qortest: case NAME: FAIL: WHY" for each, last
 * "qortest: N cases, M failed", and stays loaded.
 */
#include <linux/module.h>
#include <linux/string.h>
#include "qortest.h"

static char *boot = "full";
module_param(boot, charp, 0444);
MODULE_PARM_DESC(boot, "which boot's cases: hide7, fail, full or demo");

QOR_STORAGE_SYMS(QP_FN_DEF, QP_VAR_DEF, QP_ARR_DEF)
QORSTUB_TEST_SYMS(QP_FN_DEF, QP_VAR_DEF, QP_ARR_DEF)
QT_QUARNEL_SYMS(QP_FN_DEF, QP_VAR_DEF, QP_ARR_DEF)

static const struct qp_sym qt_syms[] = {
	QOR_STORAGE_SYMS(QP_FN_ROW, QP_VAR_ROW, QP_ARR_ROW)
	QORSTUB_TEST_SYMS(QP_FN_ROW, QP_VAR_ROW, QP_ARR_ROW)
	QT_QUARNEL_SYMS(QP_FN_ROW, QP_VAR_ROW, QP_ARR_ROW)
};

#define QT_ROW_NAMES(row, id, sym, ret, args) [row] = { .name = sym, .repl = #id "_patch_Quarnel" },
struct qt_row qt_rows[QOR_NROWS] = { QOR_PATCH_ROWS(QT_ROW_NAMES) };

static int qt_ncases, qt_nfailed, qt_case_failed, qt_panic_expected;
static char qt_why[192];

void qt_fail(const char *fmt, ...)
{
	va_list ap;

	if (qt_case_failed)
		return;
	va_start(ap, fmt);
	vsnprintf(qt_why, sizeof(qt_why), fmt, ap);
	va_end(ap);
	qt_case_failed = 1;
}

bool qt_failed(void)
{
	return qt_case_failed;
}

void qt_expect_panic(void)
{
	qt_panic_expected = 1;
}

void qt_run(const char *name, void (*fn)(void))
{
	qt_case_failed = 0;
	qt_panic_expected = 0;
	qp_qorstub_reset();
	fn();
	if (!qt_case_failed && qp_qorstub_locks_held())
		qt_fail("%d storage locks left held", qp_qorstub_locks_held());
	if (!qt_case_failed && !qt_panic_expected && *qp_qorstub_npanic)
		qt_fail("unexpected panic: %s", qp_qorstub_panic_text);
	qt_ncases++;
	if (qt_case_failed) {
		qt_nfailed++;
		printk("qortest: case %s: FAIL: %s\n", name, qt_why);
	} else {
		printk("qortest: case %s: ok\n", name);
	}
}

struct vv_hdr *qt_volume(u64 vid, u64 start_tick)
{
	struct vv_hdr *h = qp_vv_alloc(vid);

	if (h)
		h->vv_start_tick = start_tick;
	return h;
}

/* A tagged page on the first clean LRU list of bank 0, its disks' ticks current. */
struct cmp *qt_clean_page(u64 nvid, u64 stamp)
{
	struct cmp *c = qp_cmp_get_free(0);

	if (!c)
		return NULL;
	c->cmp_flag = CMP_TAG_SET;
	c->cmp_vtag.vtag_nvid = nvid;
	c->cmp_vtag.vtag_ovid = nvid;
	c->cmp_vtag.vtag_va = 0x40;
	c->cmp_lru = &qp_cmp_banks[0].lru_clean_hdrs[0];
	c->cmp_lid = 1;
	c->cmp_lid2 = 2;
	c->cmp_ldtick = qp_ld_owner_ticks[1];
	c->cmp_ldtick2 = qp_ld_owner_ticks[2];
	c->cmp_start_tick = stamp;
	return c;
}

/* 1 when a target's first bytes are those the stand-in had at its load. */
int qt_bytes_as_loaded(int row)
{
	return memcmp(qp_qorstub_rows[row], qp_qorstub_orig_bytes[row], QORSTUB_NBYTES) == 0;
}

int qt_run_stopped(int (*fn)(void *), void *arg)
{
	return qp_stop_machine_here(fn, arg);
}

static int qt_bind(void)
{
	int i, missing = 0;

	for (i = 0; i < ARRAY_SIZE(qt_syms); i++) {
		*qt_syms[i].slot = (void *)qp_kallsyms_lookup_name(qt_syms[i].name);
		if (!*qt_syms[i].slot) {
			printk("qortest: symbol %s not found\n", qt_syms[i].name);
			missing++;
		}
	}
	for (i = 0; i < QOR_NROWS; i++) {
		qt_rows[i].addr = (u8 *)qp_kallsyms_lookup_name(qt_rows[i].name);
		qt_rows[i].repl_addr = (u8 *)qp_kallsyms_lookup_name(qt_rows[i].repl);
	}
	return missing == 0;
}

static int __init qortest_init(void)
{
	if (!qt_bind()) {
		printk("qortest: 0 cases, 1 failed\n");
		return 0;
	}
	if (strcmp(boot, "hide7") == 0)
		qt_frame_hide7();
	else if (strcmp(boot, "fail") == 0)
		qt_frame_fail();
	else if (strcmp(boot, "demo") == 0)
		qt_demo();
	else
		qt_frame_full();
	if (qt_ncases)
		printk("qortest: %d cases, %d failed\n", qt_ncases, qt_nfailed);
	return 0;
}

static void __exit qortest_exit(void)
{
}

module_init(qortest_init);
module_exit(qortest_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("in-guest test of the hot-patch module");
