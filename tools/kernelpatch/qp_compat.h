/* SPDX-License-Identifier: GPL-2.0 */
/*
 * What the hot-patch module and its test need of the kernel, on Linux 6.1:
 * the symbol lookup (unexported since 5.7, so found once through a kprobe on
 * its own name), stop_machine on the calling processor's mask, and kmalloc.
 * QP_FAIL_STOP_MACHINE builds a stop_machine that fails with -ENOMEM without
 * running its worker.
 */
#ifndef QP_COMPAT_H
#define QP_COMPAT_H

#include <linux/kprobes.h>
#include <linux/stop_machine.h>
#include <linux/cpumask.h>
#include <linux/smp.h>
#include <linux/slab.h>

typedef unsigned long (*qp_lookup_fn)(const char *name);

static inline unsigned long qp_kallsyms_lookup_name(const char *name)
{
	static qp_lookup_fn lookup;

	if (!lookup) {
		struct kprobe kp = { .symbol_name = "kallsyms_lookup_name" };

		if (register_kprobe(&kp) < 0)
			return 0;
		lookup = (qp_lookup_fn)kp.addr;
		unregister_kprobe(&kp);
	}
	return lookup ? lookup(name) : 0;
}

static inline int qp_stop_machine_here(cpu_stop_fn_t fn, void *data)
{
#ifdef QP_FAIL_STOP_MACHINE
	return -ENOMEM;
#else
	return stop_machine(fn, data, cpumask_of(raw_smp_processor_id()));
#endif
}

static inline void *qp_kmalloc(size_t size)
{
	return kmalloc(size, GFP_KERNEL);
}

/*
 * Binding by name: QP_BIND_DECLARE makes a pointer qp_NAME for each symbol of
 * a list, QP_BIND_ROW one row of a table that qp_bind() fills.
 */
struct qp_sym {
	const char	*name;
	void		**slot;
	int		is_var;
};

#define QP_FN_PTR(ret, name, args)	extern ret (*qp_##name) args;
#define QP_VAR_PTR(type, name)		extern type *qp_##name;
#define QP_ARR_PTR(type, name, n)	extern type *qp_##name;
#define QP_FN_DEF(ret, name, args)	ret (*qp_##name) args;
#define QP_VAR_DEF(type, name)		type *qp_##name;
#define QP_ARR_DEF(type, name, n)	type *qp_##name;
#define QP_FN_ROW(ret, name, args)	{ #name, (void **)&qp_##name, 0 },
#define QP_VAR_ROW(type, name)		{ #name, (void **)&qp_##name, 1 },
#define QP_ARR_ROW(type, name, n)	{ #name, (void **)&qp_##name, 1 },

#endif
