// SPDX-License-Identifier: GPL-2.0
/*
 * Row 9: the spare-part number of the component named by a hardware event,
 * looked up in the storage module's node, adapter and memory-module tables of
 * the four platforms that have them. Every write to the result is bounded by
 * its length.
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include "quarnel.h"

/* Board series to the model name under which the node tables list a system. */
static const struct {
	int		series;
	const char	*model;
} qp_board_models[19] = {
	{ 0x30, "QA-S100" }, { 0x31, "QA-S200" }, { 0x32, "QA-S300" }, { 0x33, "QA-S400" },
	{ 0x34, "QA-T100" }, { 0x35, "QA-T200" }, { 0x36, "QA-T300" }, { 0x37, "QA-T400" },
	{ 0x38, "QA-T500" }, { 0x39, "QA-J100" }, { 0x3A, "QA-J200" }, { 0x3B, "QA-J300" },
	{ 0x3C, "QA-J400" }, { 0x3D, "QA-J500" }, { 0x3E, "QA-F100" }, { 0x3F, "QA-F200" },
	{ 0x40, "QA-F300" }, { 0x41, "QA-F400" }, { 0x42, "QA-F500" },
};

struct qp_spn_tables {
	const struct spn_entry *node, *hba, *dimm;
};

static int qp_spn_platform(struct qp_spn_tables *t)
{
	if (qp_is_solen())
		*t = (struct qp_spn_tables){ qp_solen_node_spn_table, qp_solen_hba_spn_table,
					     qp_solen_dimm_spn_table };
	else if (qp_is_tamsin())
		*t = (struct qp_spn_tables){ qp_tamsin_node_spn_table, qp_tamsin_hba_spn_table,
					     qp_tamsin_dimm_spn_table };
	else if (qp_is_jorvik())
		*t = (struct qp_spn_tables){ qp_jorvik_node_spn_table, qp_jorvik_hba_spn_table,
					     qp_jorvik_dimm_spn_table };
	else if (qp_is_ferrin())
		*t = (struct qp_spn_tables){ qp_ferrin_node_spn_table, qp_ferrin_hba_spn_table,
					     qp_ferrin_dimm_spn_table };
	else
		return 0;
	return 1;
}

static void qp_set_result(char *result, int length, const char *text)
{
	if (length > 0)
		strscpy(result, text, length);
}

static void qp_model_key(char key[QOR_MODEL_LEN])
{
	int i, series = qp_qor_get_board_series();

	key[0] = 0;
	for (i = 0; i < ARRAY_SIZE(qp_board_models); i++)
		if (qp_board_models[i].series == series)
			strscpy(key, qp_board_models[i].model, QOR_MODEL_LEN);
}

/* The part number of a memory module as a key: its 19 characters, trailing blanks cut. */
static int qp_dimm_key(const struct evt_comp_info *ci, char key[QOR_DIMM_PART_LEN + 1])
{
	struct dimm_info *di;
	int n = QOR_DIMM_PART_LEN;

	if (ci->ci_type == COMP_HW_CM_DIMM)
		di = qp_qor_get_cm_dimm_info((u8)ci->ci_id);
	else
		di = qp_qor_get_cpu_dimm_info((u8)ci->ci_id);
	if (!di) {
		qp_qor_print("%s: Failed to find DIMM info for DIMM ID %llu.\n", "get_dimm_spn", ci->ci_id);
		return 0;
	}
	while (n > 0 && (di->di_part[n - 1] == ' ' || di->di_part[n - 1] == 0))
		n--;
	memcpy(key, di->di_part, n);
	key[n] = 0;
	return 1;
}

/* A port uses the node table on these slots, else its adapter's. */
static int qp_port_on_node(u64 id)
{
	unsigned int slot = QOR_PORT_SLOT(id);

	if (qp_is_jorvik())
		return id == QOR_PORT_NONE || slot != 2;
	return id != QOR_PORT_NONE && slot == 9;
}

void get_comp_spn_patch_Quarnel(struct evt *evt, char *result, int length)
{
	struct qp_spn_tables t;
	struct evt_comp_info ci = { 0 };
	struct qors_inv inv;
	char model[QOR_MODEL_LEN], dimm[QOR_DIMM_PART_LEN + 1];
	const struct spn_entry *table;
	const char *key;

	if (!qp_spn_platform(&t) ||
	    (evt->evt_tier != EVT_TIER_HW_REPLACEMENT && evt->evt_tier != EVT_TIER_HW_CHECK)) {
		qp_set_result(result, length, "(NULL)");
		return;
	}
	qp_set_result(result, length, "UNKNOWN");
	qp_evt_get_component_info(evt, 0, &ci);
	qp_model_key(model);
	switch (ci.ci_type) {
	case COMP_HW_NODE:
		table = t.node;
		key = model;
		break;
	case COMP_SW_PORT:
		if (qp_port_on_node(ci.ci_id)) {
			table = t.node;
			key = model;
			break;
		}
		if (qp_qors_report_inv(ci.ci_id, &inv))
			return;
		inv.inv_part[sizeof(inv.inv_part) - 1] = 0;
		table = t.hba;
		key = inv.inv_part;
		break;
	case COMP_HW_CM_DIMM:
	case COMP_HW_DIMMSLOT:
		if (!ci.ci_id_given || !qp_dimm_key(&ci, dimm))
			return;
		table = t.dimm;
		key = dimm;
		break;
	default:
		qp_qor_print("%s: Missing case for component %d, returns SPN %s\n", "get_comp_spn_switch",
			     ci.ci_type, length > 0 ? result : "");
		return;
	}
	qp_get_comp_spn_table(table, key, result, length);
}
