/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Private declarations of the hot-patch module: the storage module's helpers
 * as bound at load (qp_NAME), the replacement functions, the two added
 * functions and the storage module's form of assertions.
 */
#ifndef QUARNEL_H
#define QUARNEL_H

#include <linux/kernel.h>
#include "qor_kmod_iface.h"
#include "qp_compat.h"

#define QP_MODNAME "Quarnel"

QOR_STORAGE_SYMS(QP_FN_PTR, QP_VAR_PTR, QP_ARR_PTR)

/* Binds the storage module's helpers; 1 when every name resolved. */
int qp_bind_storage(void);

#define QP_REPL_DECL(row, id, sym, ret, args) ret id##_patch_Quarnel args;
QOR_PATCH_ROWS(QP_REPL_DECL)
#undef QP_REPL_DECL

u64 do_cmp_set_tag_callable(struct cmp *cmp, u64 nvid, u64 ovid, u64 va);
u64 vid_get_start_tick(u64 vid);

int qor_update_prepare(void);
int qor_update_install_Quarnel(void);
int qor_update_uninstall_Quarnel(void);
int qor_update_installed_Quarnel(void);
int qor_update_do_update(void *unused);
int qor_update_do_rollback(void *unused);
int init_module(void);

/* Prints both lines of a failed assertion and panics; true when it failed. */
bool qp_assert_failed(bool failed, const char *cond, const char *file, int line);

#ifdef __FILE_NAME__
#define QP_FILE __FILE_NAME__
#else
#define QP_FILE __FILE__
#endif

/*
 * An assertion of the storage module's kind. The stand-in's panic returns, so
 * the function then returns too (with the value given, if any) rather than run
 * on a broken invariant.
 */
#define QP_ASSERT(cond, ...) \
	do { \
		if (qp_assert_failed(!(cond), #cond, QP_FILE, __LINE__)) \
			return __VA_ARGS__; \
	} while (0)

/* The same, inside a section of the storage module's lock: released first. */
#define QP_ASSERT_LOCKED(lock, cond, ...) \
	do { \
		if (!(cond)) { \
			qp_qor_lock_exit(lock); \
			qp_assert_failed(true, #cond, QP_FILE, __LINE__); \
			return __VA_ARGS__; \
		} \
	} while (0)

/* Tags a page unless it is tagged already. */
static inline void qp_tag_untagged(struct cmp *cmp, u64 nvid, u64 ovid, u64 va)
{
	if (!(cmp->cmp_flag & CMP_TAG_SET))
		do_cmp_set_tag_callable(cmp, nvid, ovid, va);
}

static inline void qp_tag_from(struct cmp *dst, const struct cmp *src)
{
	qp_tag_untagged(dst, src->cmp_vtag.vtag_nvid, src->cmp_vtag.vtag_ovid, src->cmp_vtag.vtag_va);
}

#endif
