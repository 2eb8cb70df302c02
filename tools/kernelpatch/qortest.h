/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The in-guest test of the hot-patch module: the symbols it binds by name
 * (the stand-in's helpers and controls, the patch's entries), its case runner
 * and the typed calls of the 25 targets through their resolved entries.
 */
#ifndef QORTEST_H
#define QORTEST_H

#include <linux/kernel.h>
#include "qor_kmod_iface.h"
#include "qp_compat.h"

#define QT_QUARNEL_SYMS(QOR_FN, QOR_VAR, QOR_ARR) \
	QOR_FN(int, qor_update_install_Quarnel, (void)) \
	QOR_FN(int, qor_update_uninstall_Quarnel, (void)) \
	QOR_FN(int, qor_update_installed_Quarnel, (void)) \
	QOR_VAR(int, qor_update_patch_installed) \
	QOR_FN(u64, vid_get_start_tick, (u64 vid)) \
	QOR_FN(u64, do_cmp_set_tag_callable, (struct cmp *cmp, u64 nvid, u64 ovid, u64 va))

QOR_STORAGE_SYMS(QP_FN_PTR, QP_VAR_PTR, QP_ARR_PTR)
QORSTUB_TEST_SYMS(QP_FN_PTR, QP_VAR_PTR, QP_ARR_PTR)
QT_QUARNEL_SYMS(QP_FN_PTR, QP_VAR_PTR, QP_ARR_PTR)

#define QT_ROW_ENUM(row, id, sym, ret, args) QT_ROW_##id = row,
enum { QOR_PATCH_ROWS(QT_ROW_ENUM) };
#undef QT_ROW_ENUM

#define QT_ROW_TYPE(row, id, sym, ret, args) typedef ret (*qt_##id##_t) args;
QOR_PATCH_ROWS(QT_ROW_TYPE)
#undef QT_ROW_TYPE

struct qt_row {
	const char	*name;
	const char	*repl;
	u8		*addr;		/* the target found by name */
	u8		*repl_addr;
};
extern struct qt_row qt_rows[QOR_NROWS];

/* Calls row ID through the entry found by name (the patched one when installed). */
#define QT_CALL(id, ...) ((qt_##id##_t)qt_rows[QT_ROW_##id].addr)(__VA_ARGS__)

/* Case runner: a case fails at its first failed check, with the reason. */
__printf(1, 2) void qt_fail(const char *fmt, ...);
bool qt_failed(void);
void qt_expect_panic(void);
void qt_run(const char *name, void (*fn)(void));

#define QT_CHECK(cond, fmt, ...) \
	do { \
		if (!(cond)) { \
			qt_fail(fmt, ##__VA_ARGS__); \
			return; \
		} \
	} while (0)

/* Model fixtures. */
#define QT_FAM		0x0003ULL
#define QT_VID(low)	((QT_FAM << 48) | (low))
#define QT_BASE_VID	QT_VID(VV_BASE_LOW48)
struct vv_hdr *qt_volume(u64 vid, u64 start_tick);
struct cmp *qt_clean_page(u64 nvid, u64 stamp);
int qt_bytes_as_loaded(int row);
int qt_run_stopped(int (*fn)(void *), void *arg);

/* Case groups by boot. */
void qt_frame_hide7(void);
void qt_frame_fail(void);
void qt_frame_full(void);
void qt_demo(void);
void qt_tick_cases(int patched);
void qt_spn_cases(void);
void qt_call_every_row(void);
void qt_tagging_cases(int patched);
void qt_role_cases(void);

#endif
