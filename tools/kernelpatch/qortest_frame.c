// SPDX-License-Identifier: GPL-2.0
/*
 * Framework cases: the state after load, repeated requests, the jump bytes
 * and their undo, a foreign jump over one target, concurrent installs, a
 * thread on the other processor calling targets throughout, and the refusals
 * of the boots whose preparation or stop_machine fails.
 */
#include <linux/kthread.h>
#include <linux/completion.h>
#include <linux/delay.h>
#include <linux/sched.h>
#include <linux/string.h>
#include "qortest.h"

#define QT_JMP		0xE9
#define QT_WAIT		(10 * HZ)

static int qt_all_as_loaded(void)
{
	int i;

	for (i = 0; i < QOR_NROWS; i++)
		if (!qt_bytes_as_loaded(i))
			return i;
	return -1;
}

static void qt_case_untouched(void)
{
	int row = qt_all_as_loaded();

	QT_CHECK(row < 0, "row %d changed", row);
}

static void qt_case_uninstalled_state(void)
{
	QT_CHECK(*qp_qor_update_patch_installed == 0, "state %d", *qp_qor_update_patch_installed);
	QT_CHECK(qp_qor_update_installed_Quarnel() == 0, "query not 0");
	QT_CHECK(qp_qor_update_uninstall_Quarnel() == 1, "uninstall while uninstalled not 1");
}

static void qt_case_install_refused(void)
{
	int rc = qp_qor_update_install_Quarnel();

	QT_CHECK(rc == -1, "install returned %d", rc);
	QT_CHECK(*qp_qor_update_patch_installed == 0, "state %d", *qp_qor_update_patch_installed);
	qt_case_untouched();
}

void qt_frame_hide7(void)
{
	qt_run("hide7_loaded_uninstalled", qt_case_uninstalled_state);
	qt_run("hide7_targets_untouched", qt_case_untouched);
	qt_run("hide7_install_refused", qt_case_install_refused);
}

static void qt_case_install_stop_fails(void)
{
	int rc = qp_qor_update_install_Quarnel();

	QT_CHECK(rc == -ENOMEM, "install returned %d", rc);
	QT_CHECK(*qp_qor_update_patch_installed == 0, "state %d", *qp_qor_update_patch_installed);
	qt_case_untouched();
}

void qt_frame_fail(void)
{
	qt_run("fail_loaded_uninstalled", qt_case_uninstalled_state);
	qt_run("fail_targets_untouched", qt_case_untouched);
	qt_run("fail_install_stop_machine", qt_case_install_stop_fails);
}

/* Background caller: three targets, its own fixtures, on the other processor. */
struct qt_bg {
	struct task_struct	*task;
	unsigned long		calls;
	unsigned long		wrong;
	struct cmp		page;
	struct vv_hdr		vhdr;
	struct adm_bmap		bm;
	struct evt		evt;
	u8			data[2 * ADM_BMAP_COPY_OFF];
};
static struct qt_bg qt_bg;

static int qt_bg_main(void *unused)
{
	struct qt_bg *b = &qt_bg;
	char spn[16];

	while (!kthread_should_stop()) {
		if (QT_CALL(vrfy_cmp_ticks, &b->page) != 1)
			b->wrong++;
		if (QT_CALL(adm_check_bmap_ret, &b->vhdr, &b->bm) != 0)
			b->wrong++;
		QT_CALL(get_comp_spn, &b->evt, spn, sizeof(spn));
		b->calls++;
		cond_resched();
	}
	return 0;
}

static int qt_bg_start(void)
{
	struct qt_bg *b = &qt_bg;
	unsigned int cpu = cpumask_next(raw_smp_processor_id(), cpu_online_mask);

	memset(b, 0, sizeof(*b));
	b->page.cmp_lid = NODSK;	/* on no clean list: valid either way */
	b->bm.ab_data = b->data;
	b->vhdr.vv_fam_ok = 0;	/* the family state refuses it: 0 either way */
	b->evt.evt_tier = 0;
	if (cpu >= nr_cpu_ids)
		cpu = cpumask_first(cpu_online_mask);
	b->task = kthread_create(qt_bg_main, NULL, "qortest_bg");
	if (IS_ERR(b->task))
		return PTR_ERR(b->task);
	kthread_bind(b->task, cpu);
	wake_up_process(b->task);
	return 0;
}

static void qt_case_background(void)
{
	struct qt_bg *b = &qt_bg;

	QT_CHECK(!IS_ERR_OR_NULL(b->task), "no background thread");
	kthread_stop(b->task);
	b->task = NULL;
	QT_CHECK(b->calls > 0, "background thread made no calls");
	QT_CHECK(b->wrong == 0, "%lu wrong results of %lu", b->wrong, b->calls);
}

static void qt_case_installed_at_load(void)
{
	QT_CHECK(*qp_qor_update_patch_installed == 1, "state %d", *qp_qor_update_patch_installed);
	QT_CHECK(qp_qor_update_installed_Quarnel() == 1, "query not 1");
	QT_CHECK(qp_qor_update_install_Quarnel() == 1, "install while installed not 1");
}

static void qt_case_targets_by_name(void)
{
	unsigned long (*size_offset)(unsigned long, unsigned long *, unsigned long *);
	unsigned long size, off;
	int i;

	size_offset = (void *)qp_kallsyms_lookup_name("kallsyms_lookup_size_offset");
	for (i = 0; i < QOR_NROWS; i++) {
		QT_CHECK(qt_rows[i].addr == qp_qorstub_rows[i], "row %d: %s found at %px", i,
			 qt_rows[i].name, qt_rows[i].addr);
		QT_CHECK(qt_rows[i].repl_addr, "row %d: %s not found", i, qt_rows[i].repl);
		if (size_offset) {
			QT_CHECK(size_offset((unsigned long)qt_rows[i].addr, &size, &off) && off == 0,
				 "row %d: no symbol size", i);
			QT_CHECK(size >= 9, "row %d: %lu bytes", i, size);
		}
	}
}

/* Installed: 0xE9, the displacement to the replacement, its sign extension, the rest as loaded. */
static void qt_case_jumps(void)
{
	int i;

	for (i = 0; i < QOR_NROWS; i++) {
		const u8 *a = qt_rows[i].addr, *orig = qp_qorstub_orig_bytes[i];
		s64 operand;

		memcpy(&operand, a + 1, sizeof(operand));
		QT_CHECK(a[0] == QT_JMP, "row %d: first byte %02x", i, a[0]);
		QT_CHECK(a + 5 + operand == qt_rows[i].repl_addr, "row %d: jump to %px, not %px", i,
			 a + 5 + operand, qt_rows[i].repl_addr);
		QT_CHECK(operand == (s64)(s32)operand, "row %d: operand %llx not sign-extended", i, operand);
		QT_CHECK(memcmp(a + 9, orig + 9, QORSTUB_NBYTES - 9) == 0, "row %d: bytes past 9 changed", i);
	}
}

static void qt_case_rows_run_replacements(void)
{
	unsigned int before[QOR_NROWS];
	int i;

	memcpy(before, qp_qorstub_orig_calls, sizeof(before));
	qt_call_every_row();
	qt_expect_panic();	/* the fixtures are minimal: assertions may fire */
	for (i = 0; i < QOR_NROWS; i++)
		QT_CHECK(qp_qorstub_orig_calls[i] == before[i], "row %d ran the original", i);
}

static void qt_case_uninstall(void)
{
	unsigned int before = qp_qorstub_orig_calls[QT_ROW_vrfy_cmp_ticks];
	int row;

	QT_CHECK(qp_qor_update_uninstall_Quarnel() == 0, "uninstall not 0");
	QT_CHECK(*qp_qor_update_patch_installed == 0, "state %d", *qp_qor_update_patch_installed);
	QT_CHECK(qp_qor_update_installed_Quarnel() == 0, "query not 0");
	row = qt_all_as_loaded();
	QT_CHECK(row < 0, "row %d not restored", row);
	QT_CALL(vrfy_cmp_ticks, qt_clean_page(QT_VID(5), 0));
	QT_CHECK(qp_qorstub_orig_calls[QT_ROW_vrfy_cmp_ticks] > before, "original did not run");
	QT_CHECK(qp_qor_update_uninstall_Quarnel() == 1, "second uninstall not 1");
}

static void qt_case_round_trip(void)
{
	int i, row;

	QT_CHECK(qp_qor_update_install_Quarnel() == 0, "install not 0");
	for (i = 0; i < QOR_NROWS; i++)
		QT_CHECK(!qt_bytes_as_loaded(i) && qt_rows[i].addr[0] == QT_JMP, "row %d not patched", i);
	QT_CHECK(qp_qor_update_uninstall_Quarnel() == 0, "uninstall not 0");
	row = qt_all_as_loaded();
	QT_CHECK(row < 0, "row %d differs after the round trip", row);
}

/* Another patch's jump over row 24, written with the other processors stopped. */
static unsigned int qt_foreign_calls;
static noinline void qt_foreign_reset_sabmp(struct vv_hdr *vhdr, int bid)
{
	qt_foreign_calls++;
}

static u8 qt_foreign[5];

static int qt_write_foreign(void *target)
{
	memcpy(target, qt_foreign, sizeof(qt_foreign));
	return 0;
}

static int qt_restore_loaded(void *target)
{
	memcpy(target, qp_qorstub_orig_bytes[QT_ROW_vvol_reset_sabmp_sd], QORSTUB_NBYTES);
	return 0;
}

static void qt_case_foreign_jump(void)
{
	u8 *t = qt_rows[QT_ROW_vvol_reset_sabmp_sd].addr;
	s32 disp = (s32)((u8 *)qt_foreign_reset_sabmp - t - 5);
	int i;

	qt_foreign[0] = QT_JMP;
	memcpy(qt_foreign + 1, &disp, sizeof(disp));
	QT_CHECK(qp_qor_update_install_Quarnel() == 0, "install not 0");
	QT_CHECK(qt_run_stopped(qt_write_foreign, t) == 0, "foreign write failed");
	QT_CALL(vvol_reset_sabmp_sd, qt_volume(QT_BASE_VID, 1), 0);
	QT_CHECK(qt_foreign_calls == 1, "foreign jump not taken");
	QT_CHECK(qp_qor_update_uninstall_Quarnel() == 0, "uninstall not 0");
	QT_CHECK(*qp_qor_update_patch_installed == 0, "state %d", *qp_qor_update_patch_installed);
	for (i = 0; i < QOR_NROWS; i++)
		if (i != QT_ROW_vvol_reset_sabmp_sd)
			QT_CHECK(qt_bytes_as_loaded(i), "row %d not restored", i);
	QT_CHECK(memcmp(t, qt_foreign, sizeof(qt_foreign)) == 0, "foreign jump not left in place");
	QT_CHECK(qt_run_stopped(qt_restore_loaded, t) == 0, "restore failed");
	QT_CHECK(qp_qor_update_uninstall_Quarnel() == 1, "second uninstall not 1");
}

/* Two threads install at once: one installs (0), the other finds it installed (1). */
struct qt_racer {
	struct completion	*go;
	struct completion	done;
	int			rc;
};

static int qt_racer_main(void *arg)
{
	struct qt_racer *r = arg;

	wait_for_completion(r->go);
	r->rc = qp_qor_update_install_Quarnel();
	complete(&r->done);
	return 0;
}

static void qt_case_concurrent_installs(void)
{
	DECLARE_COMPLETION_ONSTACK(go);
	struct qt_racer r[2];
	unsigned int cpu = 0;
	int i, started = 0;

	for (i = 0; i < 2; i++) {
		struct task_struct *t;

		r[i].go = &go;
		r[i].rc = -100;
		init_completion(&r[i].done);
		t = kthread_create(qt_racer_main, &r[i], "qortest_inst%d", i);
		if (IS_ERR(t))
			break;
		cpu = cpumask_next(i ? cpu : -1, cpu_online_mask);
		if (cpu < nr_cpu_ids)
			kthread_bind(t, cpu);
		wake_up_process(t);
		started++;
	}
	complete_all(&go);
	for (i = 0; i < started; i++)
		if (!wait_for_completion_timeout(&r[i].done, QT_WAIT))
			qt_fail("install thread %d did not end in 10 s", i);
	QT_CHECK(!qt_failed() && started == 2, "only %d install threads", started);
	QT_CHECK(r[0].rc + r[1].rc == 1 && (r[0].rc == 0 || r[1].rc == 0), "results %d and %d", r[0].rc,
		 r[1].rc);
	QT_CHECK(*qp_qor_update_patch_installed == 1, "state %d", *qp_qor_update_patch_installed);
	QT_CHECK(qp_qor_update_uninstall_Quarnel() == 0, "uninstall not 0");
	qt_case_untouched();
}

void qt_frame_full(void)
{
	int bg = qt_bg_start();

	if (bg)
		printk("qortest: background thread not started (%d)\n", bg);
	qt_run("installed_at_load", qt_case_installed_at_load);
	qt_run("targets_by_name", qt_case_targets_by_name);
	qt_run("jumps_written", qt_case_jumps);
	qt_run("rows_run_replacements", qt_case_rows_run_replacements);
	qt_tick_cases(1);
	qt_tagging_cases(1);
	qt_role_cases();
	qt_spn_cases();
	qt_run("uninstall", qt_case_uninstall);
	qt_tick_cases(0);
	qt_tagging_cases(0);
	qt_run("round_trip", qt_case_round_trip);
	qt_run("foreign_jump", qt_case_foreign_jump);
	qt_run("concurrent_installs", qt_case_concurrent_installs);
	qt_run("background_calls", qt_case_background);
}

/*
 * The demo (boot=demo): a clean page stamped before its volume was created
 * again, judged uninstalled and installed, then a partial uninstall over a
 * foreign jump.
 */
void qt_demo(void)
{
	u8 *t = qt_rows[QT_ROW_vvol_reset_sabmp_sd].addr;
	s32 disp = (s32)((u8 *)qt_foreign_reset_sabmp - t - 5);
	struct cmp *c;

	qp_qorstub_reset();
	qp_ld_owner_ticks[1] = 7;
	qp_ld_owner_ticks[2] = 9;
	qt_volume(QT_BASE_VID, 200);
	c = qt_clean_page(QT_VID(0x20), 100);
	if (!c)
		return;
	printk("qortest: demo: clean page stamped 100, its volume re-created at tick 200\n");
	qp_qor_update_uninstall_Quarnel();
	printk("qortest: demo: uninstalled: page valid %d\n", QT_CALL(vrfy_cmp_ticks, c));
	qp_qor_update_install_Quarnel();
	printk("qortest: demo: installed: page valid %d\n", QT_CALL(vrfy_cmp_ticks, c));
	qt_foreign[0] = QT_JMP;
	memcpy(qt_foreign + 1, &disp, sizeof(disp));
	qt_run_stopped(qt_write_foreign, t);
	printk("qortest: demo: another patch jumps over %s\n", qt_rows[QT_ROW_vvol_reset_sabmp_sd].name);
	qp_qor_update_uninstall_Quarnel();
	qp_qor_update_installed_Quarnel();
	qt_run_stopped(qt_restore_loaded, t);
}
