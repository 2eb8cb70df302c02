/* SPDX-License-Identifier: GPL-2.0 */
/* Private declarations of the stand-in storage module. */
#ifndef QORSTUB_H
#define QORSTUB_H

#include "qor_kmod_iface.h"

__printf(1, 2) void qor_print(const char *fmt, ...);
__printf(1, 2) void qor_print_no_evt(const char *fmt, ...);
__printf(1, 2) void qor_panic(const char *fmt, ...);

#define QS_FN(ret, name, args)	ret name args;
#define QS_VAR(type, name)	extern type name;
#define QS_ARR(type, name, n)	extern type name[n];
QOR_STORAGE_SYMS(QS_FN, QS_VAR, QS_ARR)
QORSTUB_TEST_SYMS(QS_FN, QS_VAR, QS_ARR)
#undef QS_FN
#undef QS_VAR
#undef QS_ARR

#define QS_ROW(row, id, sym, ret, args) ret qorstub_##id args __asm__(sym);
QOR_PATCH_ROWS(QS_ROW)
#undef QS_ROW

extern int __QOR_PATCH_MAGIC;

/* Tags a page as the unpatched storage module does: no stamp. */
void qorstub_tag(struct cmp *cmp, u64 nvid, u64 ovid, u64 va);
int qorstub_on_clean_lru(const struct cmp *cmp);
int qorstub_on_dirty_lru(const struct cmp *cmp);

#endif
