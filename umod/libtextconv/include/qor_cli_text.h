/*
 * Tables of the text-conversion library that the system itself does not
 * read: those that the command-line interface reaches through the table
 * registry (ext_text_xlat_arrays), with the model names of the system
 * series (sys_series_xlat, by sys_type_e) and the interconnect ASIC's
 * transfer queues (xcbq_xlat), and those kept for tools outside the system.
 * Each ends with a row of code -1 whose text serves every missing code.
 */
#ifndef QOR_CLI_TEXT_H
#define QOR_CLI_TEXT_H

#include "qor_textxlat.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Read through the registry. */
extern const ext_textxlat_t alert_state_xlat[];
/* The bound is left out, so sizeof cannot be applied to these arrays from here and a scan has to
   stop at the row of code -1. A row added after that one would not be reached. */
extern const ext_textxlat_t aluatype_xlat[];
extern const ext_textxlat_t aocfg_mode_xlat[];
extern const ext_textxlat_t aocfg_tier_xlat[];
extern const ext_textxlat_t cache_type_xlat[];
extern const ext_textxlat_t cage_type_xlat[];
extern const ext_textxlat_t ch_overall_state_xlat[];
extern const ext_textxlat_t cpg_overall_state_xlat[];
/* Rows here are ext_textxlat_t, while devtype_xlat in qor_state_text.h has textxlat_t rows, so
   code written for one table cannot take the other despite the close names. */
extern const ext_textxlat_t devtype_external_xlat[];
extern const ext_textxlat_t dimm_type_xlat[];
extern const ext_textxlat_t disk_conn_type_xlat[];
extern const ext_textxlat_t disk_media_type_xlat[];
extern const ext_textxlat_t disk_sed_states_xlat[];
extern const ext_textxlat_t drive_type_xlat[];
extern const ext_textxlat_t esi_state_xlat[];
extern const ext_textxlat_t event_severity_xlat[];
extern const ext_textxlat_t event_tier_xlat[];
extern const ext_textxlat_t fabric_ie_type_xlat[];
extern const ext_textxlat_t fabric_port_speed_xlat[];
extern const ext_textxlat_t fabric_port_state_xlat[];
extern const ext_textxlat_t fabric_port_type_xlat[];
extern const ext_textxlat_t fcache_devtype_xlat[];
extern const ext_textxlat_t fcache_policy_xlat[];
extern const ext_textxlat_t fcache_state_xlat[];
extern const ext_textxlat_t fcache_target_xlat[];
extern const ext_textxlat_t fcrc_state_xlat[];
extern const ext_textxlat_t fpm_policy_xlat[];
extern const ext_textxlat_t fsvc_state_xlat[];
extern const ext_textxlat_t hajbod_xlat[];
extern const ext_textxlat_t host_cap_xlat[];
extern const ext_textxlat_t hwpin_xlat[];
extern const ext_textxlat_t ioctl_type_xlat[];
extern const ext_textxlat_t iscsi_auth_meth_xlat[];
extern const ext_textxlat_t iscsi_conn_state_xlat[];
extern const ext_textxlat_t iscsi_sess_type_xlat[];
extern const ext_textxlat_t jb_drvport_state_xlat[];
/* One letter apart from jb_eeshst_xlat in qor_state_text.h and of the same row type, so the
   compiler accepts either name and a mix-up shows only as wrong text. */
extern const ext_textxlat_t jb_eshst_xlat[];
extern const ext_textxlat_t jb_hostport_state_xlat[];
extern const ext_textxlat_t jb_tsensst_xlat[];
extern const ext_textxlat_t kaldur_reset_reason_xlat[];
extern const ext_textxlat_t kaldur_state_xlat[];
extern const ext_textxlat_t kestovar_supp_xlat[];
extern const ext_textxlat_t ld_overall_state_xlat[];
extern const ext_textxlat_t ldchposflag_xlat[];
extern const ext_textxlat_t ldsetting_type_xlat[];
extern const ext_textxlat_t led_color_xlat[];
extern const ext_textxlat_t link_state_xlat[];
extern const ext_textxlat_t lun_state_xlat[];
extern const ext_textxlat_t lun_vorn_type_xlat[];
extern const ext_textxlat_t movech_state_xlat[];
extern const ext_textxlat_t multipath_type_xlat[];
/* The one table of this group with textxlat_t rows. The registry keeps its tables as const void *,
   so the compiler cannot check the row type: a registry row for this table has to carry a cast
   type such as xlat_type_cast, because under xlat_type_norm its rows would be read with the
   ext_textxlat_t layout. Changing the row type here means changing that flag as well. */
extern const textxlat_t nonsc_msg_xlat[];
extern const ext_textxlat_t nvdbkp_status_xlat[];
extern const ext_textxlat_t nvdbot_status_xlat[];
extern const ext_textxlat_t nvddetail_state_xlat[];
extern const ext_textxlat_t nvdpbt_status_xlat[];
extern const ext_textxlat_t nvdrdy_state_xlat[];
extern const ext_textxlat_t nvdrst_status_xlat[];
extern const ext_textxlat_t option_xlat[];
extern const ext_textxlat_t pcicard_type_xlat[];
extern const ext_textxlat_t peer_type_xlat[];
extern const ext_textxlat_t pelvane_revert_ver_xlat[];
extern const ext_textxlat_t port_cfgmode_xlat[];
extern const ext_textxlat_t port_class2_xlat[];
/* A separate table from port_cfgmode_xlat. Both have the same row type, so exchanging them in a
   registry row compiles without a message. */
extern const ext_textxlat_t port_config_mode_xlat[];
extern const ext_textxlat_t port_conntype_xlat[];
extern const ext_textxlat_t port_dev_conn_xlat[];
extern const ext_textxlat_t port_fo_state_xlat[];
extern const ext_textxlat_t port_mode_xlat[];
extern const ext_textxlat_t port_protocol_xlat[];
extern const ext_textxlat_t port_rate_xlat[];
extern const ext_textxlat_t port_top_xlat[];
extern const ext_textxlat_t pref_ch_xlat[];
extern const ext_textxlat_t qos_latency_xlat[];
extern const ext_textxlat_t qos_priority_xlat[];
extern const ext_textxlat_t qos_target_xlat[];
extern const ext_textxlat_t qos_throttle_xlat[];
extern const ext_textxlat_t rbac_rights_xlat[];
extern const ext_textxlat_t rm_grp_dr_state_xlat[];
extern const ext_textxlat_t rm_grp_state_xlat[];
extern const ext_textxlat_t rm_grp_vv_state_xlat[];
extern const ext_textxlat_t rm_lnk_state_xlat[];
extern const ext_textxlat_t rm_lnk_type_xlat[];
extern const ext_textxlat_t rm_sys_mode_xlat[];
extern const ext_textxlat_t rm_sys_state_xlat[];
extern const ext_textxlat_t rm_tgt_mode_xlat[];
extern const ext_textxlat_t rm_tgt_qstatus_xlat[];
/* The rmm_ tables in qor_state_text.h, such as rmm_target_state_xlat, have textxlat_t rows and
   cannot stand in for the rm_ tables here. */
extern const ext_textxlat_t rm_tgt_state_xlat[];
extern const ext_textxlat_t rm_tgt_type_xlat[];
extern const ext_textxlat_t rm_vv_wwn_status_xlat[];
extern const ext_textxlat_t rsv_type_xlat[];
extern const ext_textxlat_t scsi_devtypes_xlat[];
extern const ext_textxlat_t servicenode_comps_xlat[];
extern const ext_textxlat_t set_type_xlat[];
extern const ext_textxlat_t sfp_monitor_xlat[];
extern const ext_textxlat_t summary_conn_state_xlat[];
extern const ext_textxlat_t sys_fan_speed_xlat[];
/* A code from get_sys_series may be 0, which it returns while the kernel has given no series or
   the call has failed. That 0 is not cached, so a later lookup in the same process can give
   another text. The kernel's number is not compared with SYS_TYPE_LAST either: a code such as 60,
   if it has no row, gets the text of the -1 row. */
extern const ext_textxlat_t sys_series_xlat[];
extern const ext_textxlat_t target_state_xlat[];
extern const ext_textxlat_t task_pri_xlat[];
extern const ext_textxlat_t task_type_xlat[];
extern const ext_textxlat_t tdvv_type_xlat[];
extern const ext_textxlat_t tzone_state_xlat[];
extern const ext_textxlat_t vlmtype_xlat[];
extern const ext_textxlat_t vmstate_type_xlat[];
extern const ext_textxlat_t vv_space_xlat[];
extern const ext_textxlat_t xcbq_xlat[];

/* Read by nothing in the system. */
extern const textxlat_t chinit_type_xlat[];
/* The tables from here to the end of the group have textxlat_t rows, the type that bitmask_to_text
   takes. That function suits only tables whose codes are bit masks, since it picks rows by shared
   bits: with mask 1, a row of code 3 matches as well as a row of code 1. A table of plain
   consecutive codes needs an exact lookup instead. */
extern const textxlat_t chlog_state_op[];
extern const textxlat_t dchunk_media_xlat[];
extern const textxlat_t dchunk_usage_xlat[];
extern const textxlat_t dfg_hist_status_xlat[];
extern const textxlat_t disk_fail_alert_xlat[];
/* Easily confused with dskstc_reason_xlat in qor_state_text.h, which has the same row type, so the
   compiler does not catch one used for the other. */
extern const textxlat_t dsksck_reason_xlat[];
/* Not interchangeable with event_severity_xlat above, whose rows are ext_textxlat_t. */
extern const textxlat_t evt_severity_xlat[];
extern const textxlat_t fcal_name_xlat[];
extern const textxlat_t jb_kx3perrhdr_table[];
extern const textxlat_t jb_drvhealthstate_xlat[];
extern const textxlat_t jb_fanspeed_xlat[];
extern const textxlat_t jb_otherstate_xlat[];
extern const textxlat_t jb_port_xlat[];
extern const textxlat_t jb_porttext_xlat[];
extern const textxlat_t jb_sledhealthstate_xlat[];
extern const textxlat_t jbfaultstate_xlat[];
extern const textxlat_t ldsk_state_xlat[];
extern const textxlat_t loop_status_xlat[];
extern const textxlat_t mode_change_prohib_xlat[];
extern const textxlat_t nblk_op_xlat[];
extern const textxlat_t overprov_xlat[];
extern const textxlat_t pattern_xlat[];
/* Distinct from pf_reason_xlat in qor_state_text.h. The row types agree, so only the name tells a
   reader which set of codes applies. */
extern const textxlat_t pf_force_reason_xlat[];
extern const textxlat_t portctl_texttab[];
extern const textxlat_t rcm_hist_status_xlat[];
extern const textxlat_t rm_cache_pri_sec_state_xlat[];
extern const textxlat_t sdsp_xlat[];
/* This table, smagstatetrans_xlat and smagstateerr_xlat in qor_state_text.h share one row type, so
   a code looked up in the wrong one still compiles and returns a text. */
extern const textxlat_t smagstate_xlat[];
extern const textxlat_t smagstatetrans_xlat[];
extern const textxlat_t kestovar_sec_supp_xlat[];
extern const textxlat_t toc_mrk_xlat[];
extern const textxlat_t toc_vvmemb_xlat[];
extern const textxlat_t tptype_xlat[];
extern const textxlat_t unmap_cap_xlat[];
extern const textxlat_t vm_state_xlat[];
extern const textxlat_t vm_type_xlat[];
extern const textxlat_t vport_reason_xlat[];
extern const textxlat_t vvblock_op_xlat[];
extern const textxlat_t vvblock_type_xlat[];
extern const textxlat_t vvsp_xlat[];
/* In C++ a const array at namespace scope has internal linkage unless an extern declaration is in
   view. A C++ source that defines one of these tables therefore has to include this header or
   write extern itself, or users of the table fail to link. */
extern const textxlat_t wbc_failure_xlat[];

#ifdef __cplusplus
}
#endif

#endif /* QOR_CLI_TEXT_H */
