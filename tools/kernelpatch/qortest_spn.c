// SPDX-License-Identifier: GPL-2.0
/*
 * Spare-part lookup cases: one table of platform, tier, component type and
 * id against the result and the line printed, and the bound on the result.
 */
#include <linux/string.h>
#include "qortest.h"

// Runs the spare-part lookup over a table of platforms and component ids, then checks that it
// respects the length of the caller's buffer. qt_spn_setup turns a table row into model state and
// an event, and both cases go through it before they call get_comp_spn. The table case compares
// the returned string and also requires exactly the expected printed line, or no line at all.
#define QT_NO_SERIES	0x99

static const struct qt_spn_case {
	int		platform;
	u8		tier;
	int		type;
	int		id_given;
	u64		id;
	int		series;
	int		inv_rc;
	const char	*inv_part;
	const char	*result;
	const char	*line;		/* the printed line, or none */
} qt_spn_rows[] = {
	{ QORSTUB_PLAT_NONE, 1, COMP_HW_NODE, 1, 0, 0x30, 0, "", "(NULL)", NULL },
	{ QORSTUB_PLAT_SOLEN, 2, COMP_HW_NODE, 1, 0, 0x30, 0, "", "(NULL)", NULL },
	{ QORSTUB_PLAT_SOLEN, 1, COMP_HW_NODE, 1, 0, 0x30, 0, "", "S-NODE-100", NULL },
	{ QORSTUB_PLAT_TAMSIN, 3, COMP_HW_NODE, 1, 0, 0x35, 0, "", "T-NODE-200", NULL },
	{ QORSTUB_PLAT_TAMSIN, 3, COMP_HW_NODE, 1, 0, QT_NO_SERIES, 0, "", "UNKNOWN", NULL },
	{ QORSTUB_PLAT_FERRIN, 1, COMP_SW_PORT, 1, 9 << 3, 0x3F, 0, "HBA-FC16", "F-NODE-200", NULL },
	{ QORSTUB_PLAT_FERRIN, 1, COMP_SW_PORT, 1, QOR_PORT_NONE, 0x3F, 0, "HBA-FC16", "F-HBA-FC16", NULL },
	{ QORSTUB_PLAT_FERRIN, 1, COMP_SW_PORT, 1, 3 << 3, 0x3F, 0, "HBA-SAS12", "F-HBA-SAS12", NULL },
	{ QORSTUB_PLAT_SOLEN, 1, COMP_SW_PORT, 1, 3 << 3, 0x30, -5, "HBA-FC16", "UNKNOWN", NULL },
	{ QORSTUB_PLAT_JORVIK, 1, COMP_SW_PORT, 1, 2 << 3, 0x39, 0, "HBA-SAS12", "J-HBA-SAS12", NULL },
	{ QORSTUB_PLAT_JORVIK, 1, COMP_SW_PORT, 1, QOR_PORT_NONE, 0x39, 0, "HBA-SAS12", "J-NODE-100", NULL },
	{ QORSTUB_PLAT_JORVIK, 1, COMP_SW_PORT, 1, 9 << 3, 0x3A, 0, "HBA-SAS12", "J-NODE-200", NULL },
	{ QORSTUB_PLAT_SOLEN, 3, COMP_HW_CM_DIMM, 1, 0x105, 0x30, 0, "", "S-DIMM-16G", NULL },
	{ QORSTUB_PLAT_FERRIN, 1, COMP_HW_DIMMSLOT, 1, 0x206, 0x3E, 0, "", "F-DIMM-32G", NULL },
	{ QORSTUB_PLAT_TAMSIN, 3, COMP_HW_DIMMSLOT, 0, 6, 0x34, 0, "", "UNKNOWN", NULL },
	{ QORSTUB_PLAT_TAMSIN, 3, COMP_HW_CM_DIMM, 1, 7, 0x34, 0, "", "UNKNOWN",
	  "get_dimm_spn: Failed to find DIMM info for DIMM ID 7.\n" },
	{ QORSTUB_PLAT_SOLEN, 1, 5, 1, 0, 0x30, 0, "", "UNKNOWN",
	  "get_comp_spn_switch: Missing case for component 5, returns SPN UNKNOWN\n" },
};

// Resets the model first, so settings and the print count of the previous row are gone, and then
// applies the row.
static void qt_spn_setup(const struct qt_spn_case *sc, struct evt *e)
{
	qp_qorstub_reset();
	*qp_qorstub_platform = sc->platform;
	*qp_qorstub_board_series = sc->series;
	*qp_qorstub_inv_rc = sc->inv_rc;
	strscpy(qp_qorstub_inv_part, sc->inv_part, 32);
	// Only ids 5 and 6 exist. The rows' 0x105 and 0x206 must resolve to them by their low byte,
	// while id 7 finds nothing and gives the "Failed to find" line. The row with id 6 but id_given
	// 0 must still give "UNKNOWN", silently.
	qp_qorstub_dimm_set(0, 5, "MEM-16G-A");		/* memory modules of the node */
	qp_qorstub_dimm_set(1, 6, "MEM-32G-B");		/* and of the processors */
	memset(e, 0, sizeof(*e));
	e->evt_tier = sc->tier;
	e->evt_ncomp = 1;
	e->evt_comp_type = sc->type;
	e->evt_comp_id_given = sc->id_given;
	e->evt_comp_id = sc->id;
}

static void qt_case_spn_table(void)
{
	int i;

	for (i = 0; i < ARRAY_SIZE(qt_spn_rows); i++) {
		const struct qt_spn_case *sc = &qt_spn_rows[i];
		// Left unset on purpose of the check: each row, failing lookups included, has to write a
		// complete string here.
		char result[32];
		struct evt e;

		qt_spn_setup(sc, &e);
		QT_CALL(get_comp_spn, &e, result, sizeof(result));
		QT_CHECK(strcmp(result, sc->result) == 0, "row %d: \"%s\", not \"%s\"", i, result, sc->result);
		if (sc->line)
			QT_CHECK(*qp_qorstub_nprint == 1 && strcmp(qp_qorstub_print_text, sc->line) == 0,
				 "row %d: printed \"%s\"", i, qp_qorstub_print_text);
		else
			QT_CHECK(*qp_qorstub_nprint == 0, "row %d: printed \"%s\"", i, qp_qorstub_print_text);
	}
}

/* Writes stay inside the length given: a short buffer, and none at all. */
static void qt_case_spn_bounded(void)
{
	// Taken by index, so a row inserted above it in the table would change the string expected
	// below.
	const struct qt_spn_case *sc = &qt_spn_rows[2];	/* S-NODE-100 */
	char result[8];
	struct evt e;

	qt_spn_setup(sc, &e);
	memset(result, 'x', sizeof(result));
	QT_CALL(get_comp_spn, &e, result, 4);
	// Length 4 leaves room for three characters and the terminator. memcmp looks past that
	// terminator, so it also proves that the last four bytes still hold their fill.
	QT_CHECK(memcmp(result, "S-N\0xxxx", 8) == 0, "short buffer: \"%.8s\"", result);
	memset(result, 'x', sizeof(result));
	// With length 0 not even a terminator may be written.
	QT_CALL(get_comp_spn, &e, result, 0);
	QT_CHECK(memcmp(result, "xxxxxxxx", 8) == 0, "length 0 written");
}

void qt_spn_cases(void)
{
	qt_run("spn_table", qt_case_spn_table);
	qt_run("spn_bounded", qt_case_spn_bounded);
}
