/*
 * Texts and components of the disk and host I/O events: SCSI errors of
 * back-end disks and of host requests, request headers and traces, request
 * histories, and slow, aborted, state-changing and monitored disks.
 */
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "em_comp.h"
#include "em_evt_io.h"
#include "em_record_read.h"
#include "qor_print.h"
#include "qor_scsi_text.h"
#include "qor_state_text.h"
#include "qor_status.h"
#include "qor_textconv.h"
#include "qor_trace_events.h"

namespace {

/* Four sense bytes as a little-endian number, in their stored order. */
qor_u32 le32(const qor_u8 (&b)[4])
{
    // Bytes promote to int, so a top byte of 0x80 or more would be shifted into the sign bit; the
    // cast keeps that shift, and with it the whole result, unsigned. Bytes 01 02 03 80 give
    // 0x80030201.
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<qor_u32>(b[3]) << 24);
}

// Both parts are unsigned long long to match the %llu.%03llu with which they are printed.
struct millis {
    unsigned long long s, ms;
};

millis split_ms(qor_u64 t)
{
    // 12045 ms becomes 12 and 45, printed as 12.045. The callers' zero padding to three digits is
    // needed, as without it this would read 12.45.
    return {t / 1000, t % 1000};
}

/* The port of a host request: dotted on iSCSI, else its world-wide name. */
const char *port_text(qor_u32 type, qor_u64 wwn, const qor_u8 (&ip)[4], char (&out)[32])
{
    // Type 2 alone selects the address; every other value prints the world-wide name, so a caller
    // that wants unknown types told apart must test for them first, as hsterr_to_str does. The
    // longest results, 18 and 20 characters, fit the buffer. The buffer is returned so that the
    // call can stand inside an argument list.
    if (type == 2)
        snprintf(out, sizeof out, "IP %u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    else
        snprintf(out, sizeof out, "WWN %016llX", static_cast<unsigned long long>(wwn));
    return out;
}

const char *local_time(qor_u64 secs, char (&out)[64])
{
    time_t t = static_cast<time_t>(secs);
    struct tm tm;
    // Either call can fail: the time may not be representable, or the text may not fit, in which
    // case strftime returns 0 and leaves the buffer's contents unspecified. Both end as an empty
    // string, so callers can print the result without a check. localtime_r fills the local struct,
    // not shared storage, which keeps this usable from several threads.
    if (localtime_r(&t, &tm) == nullptr || strftime(out, sizeof out, "%Y-%m-%d %T %Z", &tm) == 0)
        out[0] = '\0';
    return out;
}

/* A disk known by number, else by its world-wide name alone. */
void disk_component(evt_component_info_t *cinfo, qor_u32 pdid, qor_u64 wwn)
{
    // The id changes its meaning with the component type: a world-wide name under COMP_HW_DISK, a
    // disk number under COMP_SW_PD. The marker value itself is thus not reported as a disk number.
    if (pdid == EM_PDID_WWN_ONLY)
        add_component(cinfo, COMP_HW_DISK, wwn);
    else
        add_component(cinfo, COMP_SW_PD, pdid);
}

} // namespace

extern "C" {

void cdbbuf_to_text(qor_u8 *cdb, int len, char *text)
{
    // A length outside 6 to 16 is replaced by 16, so cdb must have 16 readable bytes whatever len
    // says, and text needs room for 33 characters, the size both callers give it. A length of 10
    // yields 20 digits; a length of 0 yields 32.
    int n = len >= 6 && len <= 16 ? len : 16;
    static const char hex[] = "0123456789ABCDEF";
    for (int i = 0; i < n; i++) {
        // The high half of the byte comes first, so 0x2A is written as 2 then A.
        text[2 * i] = hex[cdb[i] >> 4];
        text[2 * i + 1] = hex[cdb[i] & 15];
    }
    text[2 * n] = '\0';
}

void dskerr_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_dskerr_t>(evt);
    const sense_data_t &s = r.dskerr_sense;
    // Each helper gets a buffer of its own. Several are filled inside the argument list below,
    // where the order of evaluation is not fixed, and all must still hold their text when the
    // formatting starts.
    char loop[8], cdb[33], wwn[33];
    // In SCSI sense data the key is the low four bits of its byte; the upper bits are separate
    // flags and would spoil the table lookup.
    unsigned key = s.sd_key & 0xF;
    // Three bytes, lowest first, in the same order as le32: 80 00 12 give 0x120080. The unsigned
    // factors keep the sum unsigned.
    qor_u32 sks = s.sd_sks[0] + s.sd_sks[1] * 256u + s.sd_sks[2] * 65536u;
    millis t = split_ms(r.dskerr_time_ms);
    cdbbuf_to_text(r.dskerr_cdb, r.dskerr_cdblen, cdb);
    // The additional sense code and its qualifier are looked up as one number with the code in the
    // high byte, so 0x29 and 0x02 are searched as 0x2902. The command's name comes from the first
    // CDB byte, its opcode. Arguments must stay in step with the conversions when a field is
    // added.
    em_putf(
        buf,
        "%.*s on %s: cmdstat:0x%02x (%s), scsistat:0x%02x (%s), snskey:0x%02x (%s), asc/ascq:0x%x/0x%x (%s), "
        "info:0x%x, cmd_spec:0x%x, sns_spec:0x%x, host:0x%x, abort:%u, CDB:%s (%s), blk:0x%llx, blkcnt 0x%x, "
        "fru_cd:0x%x, LUN:%u, LUN_WWN:%s after %llu.%03llus, toterr:%llu, deverr:%u",
        EM_FIXED(r.dskerr_devname), loop_txbf(r.dskerr_lpid, loop), r.dskerr_cmdstat,
        em_findtext(texlat, r.dskerr_cmdstat), r.dskerr_scsistat,
        em_findtext(scsistatus_tbl, r.dskerr_scsistat), key, em_findtext(sensetabl, key), s.sd_asc, s.sd_ascq,
        em_text_or_null(ascqtext(s.sd_asc * 256u + s.sd_ascq)), le32(s.sd_info), le32(s.sd_cmd_spec), sks,
        r.dskerr_hostbyte, r.dskerr_aborted, cdb, em_findtext(cdbtabl, r.dskerr_cdb[0]),
        static_cast<unsigned long long>(r.dskerr_blkoff), r.dskerr_blkcnt, s.sd_fru, r.dskerr_lun,
        wwn_txbf(wwn, r.dskerr_lun_wwn, r.dskerr_lun_wwn_re), t.s, t.ms,
        static_cast<unsigned long long>(r.dskerr_total), r.dskerr_devtot);
}

void dskerr_comp_info(evt_t *evt, evt_component_info_t *cinfo)
{
    // The component is the disk's node name, whereas the text above prints the name of the LUN.
    add_component(cinfo, COMP_HW_DISK, em_record<evt_dskerr_t>(evt).dskerr_node_wwn);
}

void hsterr_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_hsterr_t>(evt);
    const sense_data_t &s = r.hsterr_sense;
    char loop[8], port[32], cdb[33], wwn[33];
    // port_text would print any unknown type as a world-wide name, so the types are checked here
    // first. An unknown one is put into the text by number and also logged, and the rest of the
    // event is still rendered.
    if (r.hsterr_porttype == 1 || r.hsterr_porttype == 2 || r.hsterr_porttype == 3) {
        port_text(r.hsterr_porttype, r.hsterr_port_wwn, r.hsterr_ipv4, port);
    } else {
        snprintf(port, sizeof port, "unknown porttype %d", static_cast<int>(r.hsterr_porttype));
        qor_print("hsterr_to_str: unknown porttype %d\n", static_cast<int>(r.hsterr_porttype));
    }
    unsigned key = s.sd_key & 0xF;
    millis t = split_ms(r.hsterr_time_ms);
    cdbbuf_to_text(r.hsterr_cdb, r.hsterr_cdblen, cdb);
    // Differs from the disk text in its lookups: the sense codes go through kolvarascqtext in
    // place of ascqtext, and the source of an abort is named after the elapsed time.
    em_putf(buf,
            "Port %s -- SCSI status 0x%02X (%s) Host:%.*s (%s) LUN:%u LUN WWN:%s VV:%u CDB:%s (%s) "
            "Skey:0x%02X (%s) "
            "asc/q:0x%02X/%02X (%s) VVstat:0x%02X (%s) after %llu.%03llus (%s) toterr:%llu, lunerr:%u",
            loop_txbf(r.hsterr_lpid, loop), r.hsterr_scsi_stat,
            em_findtext(scsistatus_tbl, r.hsterr_scsi_stat), EM_FIXED(r.hsterr_hostname), port, r.hsterr_lun,
            wwn_txbf(wwn, r.hsterr_lunwwn, r.hsterr_lunwwn_re), r.hsterr_vvid, cdb,
            em_findtext(cdbtabl, r.hsterr_cdb[0]), key, em_findtext(sensetabl, key), s.sd_asc, s.sd_ascq,
            em_text_or_null(kolvarascqtext(s.sd_asc * 256u + s.sd_ascq)),
            static_cast<unsigned>(r.hsterr_vvstat), em_findtext(texlat, r.hsterr_vvstat), t.s, t.ms,
            em_findtext(abortsrctabl, r.hsterr_abort_src), static_cast<unsigned long long>(r.hsterr_total),
            r.hsterr_luntot);
}

void viohdr_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_viohdr_t>(evt);
    char port[32];
    // The port type is not checked here, so anything but type 2 appears as a world-wide name. The
    // sequence id is printed in the same %8X form as in vioerr_to_str, which lets a header be
    // matched with its trace lines.
    em_putf(buf, "VREQ HEADER: Vreq: %8X %s Vid: %d LUN: %d Host: %.*s node: %d svt: %d(ms)", r.viohdr_seqid,
            port_text(r.viohdr_porttype, r.viohdr_port_wwn, r.viohdr_ipv4, port),
            static_cast<int>(r.viohdr_vid), static_cast<int>(r.viohdr_lun), EM_FIXED(r.viohdr_hostname),
            static_cast<int>(r.viohdr_node), static_cast<int>(r.viohdr_svt));
}

void vioerr_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_vioerr_t>(evt);
    const qor_log_t &l = r.vioerr_tbuf;
    // Widens a data word to what %016lx expects. Six words are printed below, so the trace record
    // must hold at least that many.
    auto d = [&l](int i) { return static_cast<unsigned long>(l.data[i]); };
    em_putf(
        buf,
        "vreq %8X %20s elapsed: %4llums cpu: %04d src: %d nd: %d who: %04d data: %016lx %016lx %016lx %016lx "
        "%016lx %016lx ",
        static_cast<unsigned>(r.vioerr_seqid), em_text_or_null(qor_event_str(static_cast<int>(l.event))),
        static_cast<unsigned long long>(r.vioerr_elapsed), l.cpu_id, r.vioerr_srcnode, r.vioerr_node, l.who,
        d(0), d(1), d(2), d(3), d(4), d(5));
}

void drqhst_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_drqhst_t>(evt);
    char flags[1024];
    int rc = bitmask_to_text(drqhst_flags_xlat, r.evt_drqhst_flags, flags, sizeof flags, '|');
    // A flag mask that cannot be converted does not lose the event: the error code takes the place
    // of the names, and the raw mask is printed in hex before it either way.
    if (rc < 0)
        snprintf(flags, sizeof flags, "conversion failed (%d)", rc);
    // Operation 1 reads as "rd" and all others as "wr"; likewise any type but drq_ld_io reads as
    // "pd". The start is padded, so 5 s and 7 ms print as 5.007s. Dividing by 1000.0 keeps the
    // fraction: 1500 ms print as 1.500s. The entry whose number equals the total has its elapsed
    // time labelled "total".
    em_putf(buf,
            "drq 0x%lx hist (%d of %d): %s %s %u (0x%x,0x%x) st=0x%x, fl=0x%x(%s), start=%d.%03ds, "
            "%selapsed=%.3fs\n",
            static_cast<unsigned long>(r.evt_drqlseq), static_cast<int>(r.evt_count),
            static_cast<int>(r.evt_total), r.evt_drqhst_op == 1 ? "rd" : "wr",
            r.evt_drqhst_type == drq_ld_io ? "ld" : "pd", r.evt_drqhst_id,
            static_cast<qor_u32>(r.evt_drqhst_offset), r.evt_drqhst_reqblks, r.evt_drqhst_status,
            r.evt_drqhst_flags, flags, static_cast<int>(r.evt_drqhst_startsec),
            static_cast<int>(r.evt_drqhst_startmsec), r.evt_count == r.evt_total ? "total " : "",
            r.evt_drqhst_elapsmsec / 1000.0);
}

void dskslow_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_dskslow_t>(evt);
    // Two buffers, because both times must exist together when the text is formatted; with one,
    // the same time would appear twice. A time that cannot be converted leaves its place in the
    // sentence empty.
    char start[64], end[64];
    em_putf(
        buf,
        "pd %u is being slow. The recorded speed of the disk is %u IOPS in the time period between %s and %s "
        "(other disks attached to the same primary node have an average speed of %u IOPS). The disk has "
        "recorded "
        "a total of %u unit attention notifications. Detailed statistics - avg IO size is %u blocks, avg "
        "SCSI "
        "latency is %u ms, a total of %u IO operations succeeded in %u attempts, and %u commands failed.",
        r.dskslow_pdid, r.dskslow_slow_iops, local_time(r.dskslow_start, start),
        local_time(r.dskslow_end, end), r.dskslow_avg_iops, r.dskslow_ua_counter, r.dskslow_succ_IOSZ,
        r.dskslow_succ_latency, r.dskslow_succ_cmds, r.dskslow_succ_retries, r.dskslow_fail_cmds);
}

void dskslow_comp_info(evt_t *evt, evt_component_info_t *cinfo)
{
    add_component(cinfo, COMP_SW_PD, em_record<evt_dskslow_t>(evt).dskslow_pdid);
}

void dskabrt_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_dskabrt_t>(evt);
    em_putf(buf, "%.*s on %.*s: scsi abort/sick/hwerr status %s", EM_FIXED(r.dskabrt_devname),
            EM_FIXED(r.dskabrt_portname), em_findtext(texlat_short, static_cast<qor_i32>(r.dskabrt_reason)));
}

void dskabrt_comp_info(evt_t *evt, evt_component_info_t *cinfo)
{
    auto r = em_record<evt_dskabrt_t>(evt);
    add_component(cinfo, COMP_HW_DISK, r.dskabrt_node_wwn);
    // Unlike disk_component, which picks one identity, this reports the world-wide name in every
    // case and adds the disk number when there is one.
    if (r.dskabrt_pdid != EM_PDID_WWN_ONLY)
        add_component(cinfo, COMP_SW_PD, r.dskabrt_pdid);
}

void dskstc_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_dskstc_t>(evt);
    char wwn[33];
    wwn_txbf(wwn, r.dskstc_wwn, r.dskstc_wwn_re);
    const char *from = em_findtext(disk_state_xlat, r.dskstc_oldstate),
               *to = em_findtext(disk_state_xlat, r.dskstc_newstate);
    const char *why = em_findtext(dskstc_reason_xlat, r.dskstc_reason);
    // The marker value means the disk has no number, so that sentence leaves the number out and
    // identifies the disk by name alone.
    if (r.dskstc_pdid == EM_PDID_WWN_ONLY)
        em_putf(buf, "pd wwn %s changed state from %s to %s because %s.", wwn, from, to, why);
    else
        em_putf(buf, "pd %d wwn %s changed state from %s to %s because %s.", static_cast<int>(r.dskstc_pdid),
                wwn, from, to, why);
}

void dskstc_comp_info(evt_t *evt, evt_component_info_t *cinfo)
{
    auto r = em_record<evt_dskstc_t>(evt);
    // The component takes dskstc_wwn alone, while the text is built from both name fields.
    disk_component(cinfo, r.dskstc_pdid, r.dskstc_wwn);
}

void dskmon_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_dskmon_t>(evt);
    auto wwn = static_cast<unsigned long long>(r.dskmon_wwn);
    auto pd = static_cast<int>(r.dskmon_pdid);
    bool known = r.dskmon_pdid != EM_PDID_WWN_ONLY;
    const char *why = em_findtext(dskmon_reason_xlat, r.dskmon_reason);
    // Two yes-or-no choices give four sentences. Exactly 1 means added; any other value means
    // removed. The reason is looked up beforehand but appears only in the two "added" sentences.
    if (r.dskmon_add == 1 && known)
        em_putf(buf, "pd %d wwn %016llX has been added to the monitoring list because %s.", pd, wwn, why);
    else if (r.dskmon_add == 1)
        em_putf(buf, "pd wwn %016llX has been added to the monitoring list because %s.", wwn, why);
    else if (known)
        em_putf(buf, "pd %d wwn %016llX has been removed from the monitoring list.", pd, wwn);
    else
        em_putf(buf, "pd wwn %016llX has been removed from the monitoring list.", wwn);
}

void dskmon_comp_info(evt_t *evt, evt_component_info_t *cinfo)
{
    auto r = em_record<evt_dskmon_t>(evt);
    disk_component(cinfo, r.dskmon_pdid, r.dskmon_wwn);
}

} // extern "C"
