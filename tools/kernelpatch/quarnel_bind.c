// SPDX-License-Identifier: GPL-2.0
/*
 * Binding of the storage module's helpers and variables (local copies among
 * them) by name at load, since a stock loader binds only exported names; and
 * the storage module's form of a failed assertion.
 */
#include <linux/kernel.h>
#include "quarnel.h"

QOR_STORAGE_SYMS(QP_FN_DEF, QP_VAR_DEF, QP_ARR_DEF)

static const struct qp_sym qp_storage_syms[] = {
	QOR_STORAGE_SYMS(QP_FN_ROW, QP_VAR_ROW, QP_ARR_ROW)
};

int qp_bind_storage(void)
{
	int i;

	for (i = 0; i < ARRAY_SIZE(qp_storage_syms); i++) {
		const struct qp_sym *s = &qp_storage_syms[i];
		unsigned long a = qp_kallsyms_lookup_name(s->name);

		if (!a) {
			if (s->is_var)
				printk("patch: %s: failed to resolve variable %s\n", QP_MODNAME, s->name);
			else
				printk("patch: %s: failed to resolve function %s()\n", QP_MODNAME, s->name);
			return 0;
		}
		*s->slot = (void *)a;
	}
	return 1;
}

bool qp_assert_failed(bool failed, const char *cond, const char *file, int line)
{
	if (!failed)
		return false;
	qp_qor_print_no_evt("Assertion failed: %s\n", cond);
	qp_qor_print_no_evt("Assertion point: file: %s, line: %d\n", file, line);
	qp_qor_panic("Assertion failed: %s", cond);
	return true;
}
