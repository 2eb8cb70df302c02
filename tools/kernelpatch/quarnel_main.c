// SPDX-License-Identifier: GPL-2.0
/*
 * The patch framework: the tables of redirected and added functions and
 * variables, the preparation that resolves them by name, and the install and
 * rollback that write and undo the jumps with every other processor stopped.
 *
 * States (installed 0 or 1) and transitions, all under qor_update_mutex;
 * every one by qor_update_install_Quarnel or qor_update_uninstall_Quarnel:
 *
 *   state  request    condition                         result  state
 *   0      install    prepared (or prepared again now)  0       1
 *   0      install    preparation fails again           -1      0, nothing written
 *   0      install    stop_machine fails                its rc  0, nothing written
 *   1      install    -                                 1       1
 *   1      uninstall  every target holds our jump       0       0
 *   1      uninstall  some target changed since         0       0 (those left alone)
 *   1      uninstall  stop_machine fails                its rc  1
 *   0      uninstall  -                                 1       0
 *
 * A jump is 0xE9 and the 64-bit value fp - addr - 5 written over the 8 bytes
 * after it: the low 4 bytes are the displacement, the upper 4 its sign
 * extension, so 9 bytes of a target change and all 9 are saved. A rollback
 * writes a target back only while it still holds exactly this module's jump.
 */
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/string.h>
#include "quarnel.h"

#define QP_JMP_OPCODE	0xE9

struct fun_upd {
	const char	*name;
	u8		*addr;
	void		*fp;
	u8		opcode;
	s64		saved;
};

struct fun_new {
	const char	*name;
};

struct dat_upd {
	const char	*name;
	u8		*addr;
	u8		*dp;
	int		size;
	void		*saved;
};

struct dat_new {
	const char	*name;
};

#define QP_FU_ROW(row, id, sym, ret, args) [row] = { .name = sym, .fp = id##_patch_Quarnel },
static struct fun_upd qor_update_fu[] = { QOR_PATCH_ROWS(QP_FU_ROW) };
static const int qor_update_fu_count = ARRAY_SIZE(qor_update_fu);

static struct fun_new qor_update_fn[] = {
	{ "do_cmp_set_tag_callable" },
	{ "vid_get_start_tick" },
};
static const int qor_update_fn_count = ARRAY_SIZE(qor_update_fn);

/* No variables are replaced or added by this patch. */
static struct dat_upd *const qor_update_du;
static const int qor_update_du_count;
static struct dat_new *const qor_update_dn;
static const int qor_update_dn_count;

int qor_update_patch_installed;
static int qor_update_prepared;
static DEFINE_MUTEX(qor_update_mutex);

static s64 qp_jump_operand(const struct fun_upd *f)
{
	return (s64)((u8 *)f->fp - f->addr - 5);
}

int qor_update_prepare(void)
{
	int i;

	for (i = 0; i < qor_update_fu_count; i++) {
		struct fun_upd *f = &qor_update_fu[i];
		unsigned long a = qp_kallsyms_lookup_name(f->name);

		if (!a) {
			printk("patch: %s: failed to resolve function %s()\n", QP_MODNAME, f->name);
			return 0;
		}
		printk("patch: %s: successfully resolved function %s() at address %p\n",
		       QP_MODNAME, f->name, (void *)a);
		f->addr = (u8 *)a;
	}
	for (i = 0; i < qor_update_fn_count; i++)
		printk("patch: %s: newly loaded function %s() at address %p\n", QP_MODNAME,
		       qor_update_fn[i].name, (void *)qp_kallsyms_lookup_name(qor_update_fn[i].name));
	for (i = 0; i < qor_update_du_count; i++) {
		struct dat_upd *d = &qor_update_du[i];
		unsigned long a = qp_kallsyms_lookup_name(d->name);

		if (!a) {
			printk("patch: %s: failed to resolve variable %s\n", QP_MODNAME, d->name);
			return 0;
		}
		printk("patch: %s: successfully resolved variable %s at address %p\n",
		       QP_MODNAME, d->name, (void *)a);
		d->addr = (u8 *)a;
		if (!d->saved)
			d->saved = qp_kmalloc(d->size);
		if (!d->saved)
			return 0;
	}
	for (i = 0; i < qor_update_dn_count; i++)
		printk("patch: %s: newly loaded variable %s at address %p\n", QP_MODNAME,
		       qor_update_dn[i].name, (void *)qp_kallsyms_lookup_name(qor_update_dn[i].name));
	return qp_bind_storage();
}

int qor_update_do_update(void *unused)
{
	int i;

	for (i = 0; i < qor_update_fu_count; i++) {
		struct fun_upd *f = &qor_update_fu[i];
		s64 operand = qp_jump_operand(f);

		f->opcode = f->addr[0];
		memcpy(&f->saved, f->addr + 1, sizeof(f->saved));
		f->addr[0] = QP_JMP_OPCODE;
		memcpy(f->addr + 1, &operand, sizeof(operand));
	}
	for (i = 0; i < qor_update_du_count; i++) {
		struct dat_upd *d = &qor_update_du[i];

		memcpy(d->saved, d->addr, d->size);
		memcpy(d->addr, d->dp, d->size);
	}
	return 1;
}

int qor_update_do_rollback(void *unused)
{
	int i, rc = 0;

	for (i = 0; i < qor_update_fu_count; i++) {
		struct fun_upd *f = &qor_update_fu[i];
		s64 operand = qp_jump_operand(f);

		if (f->addr[0] != QP_JMP_OPCODE || memcmp(f->addr + 1, &operand, sizeof(operand))) {
			rc = 1;
			continue;
		}
		f->addr[0] = f->opcode;
		memcpy(f->addr + 1, &f->saved, sizeof(f->saved));
	}
	for (i = 0; i < qor_update_du_count; i++) {
		struct dat_upd *d = &qor_update_du[i];

		if (memcmp(d->addr, d->dp, d->size)) {
			rc = 1;
			continue;
		}
		memcpy(d->addr, d->saved, d->size);
	}
	return rc;
}

static int qp_run_stopped(cpu_stop_fn_t worker, int *result)
{
	int rc;

	*result = 0;
	rc = qp_stop_machine_here(worker, NULL);
	if (rc < 0) {
		printk("patch: %s: stop_machine failed (%d)\n", QP_MODNAME, rc);
		return rc;
	}
	*result = rc;
	return 0;
}

int qor_update_install_Quarnel(void)
{
	int rc, result;

	mutex_lock(&qor_update_mutex);
	if (qor_update_patch_installed) {
		printk("patch: %s is already installed\n", QP_MODNAME);
		rc = 1;
		goto out;
	}
	if (!qor_update_prepared)
		qor_update_prepared = qor_update_prepare();
	if (!qor_update_prepared) {
		rc = -1;
		goto out;
	}
	rc = qp_run_stopped(qor_update_do_update, &result);
	if (rc)
		goto out;
	printk("patch: %s has been successfully installed\n", QP_MODNAME);
	qor_update_patch_installed = 1;
out:
	mutex_unlock(&qor_update_mutex);
	return rc;
}

int qor_update_uninstall_Quarnel(void)
{
	int rc, result;

	mutex_lock(&qor_update_mutex);
	if (!qor_update_patch_installed) {
		printk("patch: %s is already uninstalled\n", QP_MODNAME);
		rc = 1;
		goto out;
	}
	rc = qp_run_stopped(qor_update_do_rollback, &result);
	if (rc)
		goto out;
	if (result) {
		printk("patch: %s has been partially uninstalled\n", QP_MODNAME);
		printk("patch: %s might have been patched afterwards\n", QP_MODNAME);
	} else {
		printk("patch: %s has been successfully uninstalled\n", QP_MODNAME);
	}
	qor_update_patch_installed = 0;
out:
	mutex_unlock(&qor_update_mutex);
	return rc;
}

int qor_update_installed_Quarnel(void)
{
	int state;

	mutex_lock(&qor_update_mutex);
	state = qor_update_patch_installed;
	if (state)
		printk("patch: %s is currently installed\n", QP_MODNAME);
	else
		printk("patch: %s is currently uninstalled\n", QP_MODNAME);
	mutex_unlock(&qor_update_mutex);
	return state;
}

int init_module(void)
{
	const int *magic = (const int *)qp_kallsyms_lookup_name("__QOR_PATCH_MAGIC");

	if (!magic || *magic != 1) {
		printk("patch: %s: mismatching QOR_PATCH_MAGIC\n", QP_MODNAME);
		return -1;
	}
	mutex_lock(&qor_update_mutex);
	qor_update_prepared = qor_update_prepare();
	mutex_unlock(&qor_update_mutex);
	if (qor_update_prepared)
		qor_update_install_Quarnel();
	return 0;
}

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("hot patch of the storage module: volume start ticks on cache pages");
