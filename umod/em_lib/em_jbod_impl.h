/*
 * What the enclosure-log decoders share: the bounded writer of a sentence,
 * clamped table rows, the parameter bytes and the decoders by id.
 */
#ifndef EM_JBOD_IMPL_H
#define EM_JBOD_IMPL_H

#include <stdarg.h>
#include <stdio.h>

#include "em_jbod.h"
#include "jbod_texts.h"
#include "qor_jbod.h"

/* A sentence written into buf (maxlen bytes) piece by piece; a piece that
 * does not fit ends the sentence (what was written stays). */
struct jbod_out {
    char *buf;
    size_t max;
    size_t len = 0;
    bool ok = true;
    jbod_out(char *b, int maxlen) : buf(b), max(maxlen > 0 ? static_cast<size_t>(maxlen) : 0)
    {
        if (max > 0)
            buf[0] = '\0';
    }
    void add(const char *format, ...) QOR_PRINTF(2, 3);
    /* The length, or -1 when empty or cut. */
    int result() const { return ok && len > 0 ? static_cast<int>(len) : -1; }
};

template <size_t N>
const char *jbod_row(const char *const (&table)[N], unsigned i)
{
    return table[i < N ? i : N - 1];
}

inline unsigned jbod_p(const jdev_t *j, int i)
{
    return j->jdev_para[i];
}

/* Parameters i..i+3 as a big-endian 32-bit value. */
inline qor_u32 jbod_be32(const jdev_t *j, int i)
{
    return static_cast<qor_u32>(j->jdev_para[i]) << 24 | static_cast<qor_u32>(j->jdev_para[i + 1]) << 16 |
           static_cast<qor_u32>(j->jdev_para[i + 2]) << 8 | j->jdev_para[i + 3];
}

/* Loop-switch enclosures log per-port forms. */
inline bool jbod_loop_switch(const jdev_t *j)
{
    return j->jdev_jb_type == JB_LBOD || j->jdev_jb_type == JB_MBOD;
}

/* The loop text of a drive or bay: the loops row at the byte, with it. */
const char *jbod_loop_text(unsigned byte, char *out, size_t size);
/* Role of a SCSI entry by p0. */
const char *jbod_role(unsigned p0);

extern "C" {

#define JBOD_DECODER(name) int name(jdev_t *jev, char *buf, int maxlen)
JBOD_DECODER(jbod_reset_to_str);
JBOD_DECODER(jbod_time_to_str);
JBOD_DECODER(jbod_fan_to_str);
JBOD_DECODER(jbod_ps_to_str);
JBOD_DECODER(jbod_ps_ac_to_str);
JBOD_DECODER(jbod_loop_connector_to_str);
JBOD_DECODER(jbod_split_mode_to_str);
JBOD_DECODER(jbod_dsb_state_to_str);
JBOD_DECODER(jbod_hd_state_to_str);
JBOD_DECODER(jbod_scsi_cmd_to_str);
JBOD_DECODER(jbod_fw_dnload_to_str);
JBOD_DECODER(jbod_inval_cmd_to_str);
JBOD_DECODER(lbod_inval_req_to_str);
JBOD_DECODER(jbod_scsi_cmd_abort_to_str);
JBOD_DECODER(jbod_loop_sync_to_str);
JBOD_DECODER(jbod_lip_detect_to_str);
JBOD_DECODER(jbod_table_start_to_str);
JBOD_DECODER(jbod_table_stop_to_str);
JBOD_DECODER(jbod_eeprom_error_to_str);
JBOD_DECODER(jbod_fault_iso_to_str);
JBOD_DECODER(jbod_poll_alpa_to_str);
JBOD_DECODER(jbod_idle_time_to_str);
JBOD_DECODER(jbod_user_def_to_str);
JBOD_DECODER(jbod_fault_inj_to_str);
JBOD_DECODER(jbod_i2c_error_to_str);
JBOD_DECODER(jbod_lip_to_str);
JBOD_DECODER(jbod_wwn_to_str);
JBOD_DECODER(jbod_state_change_to_str);
JBOD_DECODER(lbod_speed_to_str);
JBOD_DECODER(jbod_panic_to_str);
JBOD_DECODER(jbod_scsi_sense_to_str);
JBOD_DECODER(jbod_init_log_to_str);
JBOD_DECODER(jbod_hd_fcport_ready_to_str);
JBOD_DECODER(lbod_fcal_chg_to_str);
JBOD_DECODER(lbod_sfp_chg_to_str);
JBOD_DECODER(lbod_pmc_err_to_str);
JBOD_DECODER(lbod_inval_cmd_to_str);
JBOD_DECODER(lbod_post_results_to_str);
JBOD_DECODER(lbod_fpga_err_to_str);
JBOD_DECODER(lbod_flash_err_to_str);
JBOD_DECODER(lbod_lm87_to_str);
JBOD_DECODER(lbod_esi_hw_err_to_str);
JBOD_DECODER(lbod_bypass_to_str);
JBOD_DECODER(lbod_loop_act_to_str);
JBOD_DECODER(lbod_loop_err_to_str);
JBOD_DECODER(lbod_sched_err_to_str);

} // extern "C"

#endif /* EM_JBOD_IMPL_H */
