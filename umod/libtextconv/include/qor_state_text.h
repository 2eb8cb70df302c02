/*
 * State and reason texts that the system's own code reads: disks,
 * enclosures, nodes, power supplies, batteries, remote copy, chunklets,
 * RAID sets and SCSI reservations.  Each table ends with a row of code -1
 * whose text(s) serve every missing code; in chio_state_xlat, naca_op_xlat,
 * prsv_op_xlat, resrel_op_xlat, rset_state_xlat, scsi_obj_op_xlat and
 * scsi_obj_type_xlat that default is NULL.  comp_xlat_map maps a component kind to the registry
 * name of the state table for components of that kind.
 */
#ifndef QOR_STATE_TEXT_H
#define QOR_STATE_TEXT_H

#include "qor_textxlat.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const textxlat_t atf_state_xlat[];
extern const ext_textxlat_t bat_state_xlat[];
extern const ext_textxlat_t cage_batt_states_xlat[];
extern const textxlat_t chio_state_xlat[];
extern const ext_textxlat_t comp_state_xlat[];
extern const textxlat_t comp_xlat_map[];
extern const textxlat_t devtype_xlat[];
extern const ext_textxlat_t disk_overall_state_xlat[];
extern const textxlat_t disk_state_xlat[];
extern const textxlat_t drqhst_flags_xlat[];
extern const textxlat_t dskmon_reason_xlat[];
extern const textxlat_t dskstc_reason_xlat[];
extern const ext_textxlat_t fw_state_xlat[];
extern const ext_textxlat_t hostinst_fail_alert_xlat[];
extern const ext_textxlat_t hw_mm_state_xlat[];
extern const ext_textxlat_t jb_ac_state_xlat[];
extern const ext_textxlat_t jb_audalrmst_xlat[];
extern const ext_textxlat_t jb_dsb_state_xlat[];
extern const ext_textxlat_t jb_dsplst_xlat[];
extern const ext_textxlat_t jb_eeshst_xlat[];
extern const ext_textxlat_t jb_fan_state_xlat[];
extern const ext_textxlat_t jb_pwrsply_state_xlat[];
extern const ext_textxlat_t jb_subtype_xlat[];
extern const ext_textxlat_t jb_tempfault_xlat[];
extern const ext_textxlat_t js_state_xlat[];
extern const textxlat_t ldmir_error_xlat[];
extern const textxlat_t naca_op_xlat[];
extern const ext_textxlat_t node_state_xlat[];
extern const ext_textxlat_t nodefan_state_xlat[];
extern const textxlat_t pf_reason_xlat[];
extern const ext_textxlat_t port_fail_alert_xlat[];
extern const textxlat_t prsv_op_xlat[];
extern const ext_textxlat_t ps_state_xlat[];
extern const textxlat_t resrel_op_xlat[];
extern const textxlat_t rmm_group_state_xlat[];
extern const textxlat_t rmm_link_state_xlat[];
extern const textxlat_t rmm_target_state_xlat[];
extern const textxlat_t rmm_volume_state_xlat[];
extern const textxlat_t rset_state_xlat[];
extern const textxlat_t scsi_obj_op_xlat[];
extern const textxlat_t scsi_obj_type_xlat[];
extern const ext_textxlat_t sfp_state_xlat[];
extern const textxlat_t smagstateerr_xlat[];
extern const ext_textxlat_t vv_state_type_xlat[];

#ifdef __cplusplus
}
#endif

#endif /* QOR_STATE_TEXT_H */
