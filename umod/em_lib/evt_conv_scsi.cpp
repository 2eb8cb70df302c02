/*
 * Texts of the host-facing SCSI events: port and host objects by port
 * type, reservations, persistent reservations, ACA, target port groups and
 * the requests that the kernel's target layer hands to the system manager.
 */
#include <arpa/inet.h>
#include <stdio.h>

#include "em_evt_scsi.h"
#include "em_record_read.h"
#include "qor_state_text.h"
#include "qor_textconv.h"

namespace {

/* Dotted IPv4 of the low four bytes of v, least significant first. */
const char *low_ipv4(qor_u64 v, char (&out)[16])
{
    // The longest result is 15 characters plus the ending zero, which fills out exactly. Bits
    // above the low 32 are ignored; 0x04030201 starts with 1 and ends with 4.
    snprintf(out, sizeof out, "%d.%d.%d.%d", static_cast<int>(v & 0xFF), static_cast<int>((v >> 8) & 0xFF),
             static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 24) & 0xFF));
    return out;
}

/* A reservation party: dotted on iSCSI ports, else 16 hexadecimal digits. */
const char *party(qor_u32 port_type, qor_u64 wwn, char (&out)[17])
{
    // The result points into the caller's buffer, so a text that shows two parties needs two
    // buffers, both alive until it is formatted. Seventeen bytes are the 16 digits and the ending
    // zero.
    if (port_type == PORT_TYPE_ISCSI) {
        char ip[16];
        // The detour through ip is needed because low_ipv4 accepts only an array of exactly 16
        // characters.
        snprintf(out, sizeof out, "%s", low_ipv4(wwn, ip));
    } else {
        snprintf(out, sizeof out, "%016llX", static_cast<unsigned long long>(wwn));
    }
    return out;
}

/* Eight key bytes as one number, the first byte most significant. */
unsigned long long key_value(const qor_u8 (&key)[8])
{
    unsigned long long v = 0;
    // Shifting byte by byte gives the same number whatever the host's byte order: a key ending in
    // 01 02, with zeros before, becomes 0x102. Eight bytes fill the 64 bits without loss.
    for (qor_u8 b : key)
        v = (v << 8) | b;
    return v;
}

void iscsi_address(const evt_scsi_t &r, char (&out)[INET6_ADDRSTRLEN])
{
    if (r.sc_ipflags & EM_ISCSI_IPV6) {
        // On failure inet_ntop returns null and its output cannot be relied on, so out is made an
        // empty string that scsi_to_str can still print.
        if (inet_ntop(AF_INET6, r.sc_ipv6, out, sizeof out) == nullptr)
            out[0] = '\0';
        return;
    }
    snprintf(out, sizeof out, "%d.%d.%d.%d", r.sc_ipv4[0], r.sc_ipv4[1], r.sc_ipv4[2], r.sc_ipv4[3]);
}

} // namespace

extern "C" {

void scsi_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_scsi_t>(evt);
    // The formats below have no space around this field, so the default single blank is what
    // separates the type from "op". The loop text brings its own blanks on both sides.
    char loop[48] = " ";
    // Only for an HA object going up or down is obj_arg read as a packed port position; its low 16
    // bits are split into node, slot and port.
    if (r.obj_type == OBJ_TYPE_HA && (r.obj_op == OBJ_OP_UP || r.obj_op == OBJ_OP_DOWN)) {
        em_lpid l = em_lpid_parts(static_cast<qor_u16>(r.obj_arg));
        snprintf(loop, sizeof loop, " Loop (%u:%u:%u) ", static_cast<unsigned>(l.node),
                 static_cast<unsigned>(l.slot), static_cast<unsigned>(l.port));
    }
    const char *type = em_findtext(scsi_obj_type_xlat, r.obj_type),
               *op = em_findtext(scsi_obj_op_xlat, r.obj_op);
    // The port type decides which member of r.port is read. An unknown type prints its number and
    // touches none of them.
    switch (r.porttype) {
    case PORT_TYPE_ISCSI: {
        char addr[INET6_ADDRSTRLEN];
        iscsi_address(r, addr);
        // iscsi_name is printed with a length limit, so it need not end in a zero.
        em_putf(buf, "Type (%s)%sop (%s) attributes %x flag %x port (%s) node (%.*s)", type, loop, op,
                r.obj_attrib, r.obj_flag, addr, EM_FIXED(r.port.iscsi_name));
        break;
    }
    case PORT_TYPE_SAS:
        em_putf(buf, "Type (%s)%sop (%s) attributes %x flag %x port sas addr (%016llX)", type, loop, op,
                r.obj_attrib, r.obj_flag, static_cast<unsigned long long>(r.port.sas_addr));
        break;
    case PORT_TYPE_FC:
        em_putf(buf, "Type (%s)%sop (%s) attributes %x flag %x port (%016llX) node (%016llX)", type, loop, op,
                r.obj_attrib, r.obj_flag, static_cast<unsigned long long>(r.port.fc.pwwn),
                static_cast<unsigned long long>(r.port.fc.nwwn));
        break;
    default:
        em_putf(buf, "Type (%s)%sop (%s) attributes %x flag %x unknown porttype %d\n", type, loop, op,
                r.obj_attrib, r.obj_flag, static_cast<int>(r.porttype));
        break;
    }
}

// Bit 0 of rr_flags is printed as rsvd and bit 1 as 3pty, so a value of 2 shows 0 and 1. Both
// parties are formatted by the same port type.
void resrel_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_resrel_t>(evt);
    char lun[33], first[17], third[17];
    em_putf(buf, "OPERATION (%s) LUN (%s) 1st (%s) 3rd (%s) rsvd (%x) 3pty (%x) host (%.*s) port (%.*s)",
            em_findtext(resrel_op_xlat, r.opcode), wwn_txbf(lun, r.lun_wwn, r.lun_wwn_re),
            party(r.port_type, r.first_wwn, first), party(r.port_type, r.third_wwn, third), r.rr_flags & 1u,
            (r.rr_flags >> 1) & 1u, EM_FIXED(r.host_name), EM_FIXED(r.port_name));
}

void peer_lunreset_to_str(evt_t *evt, char *buf)
{
    // Shares the reservation record, but the opcode, flags and party numbers in it are not used
    // for this text.
    auto r = em_record<evt_resrel_t>(evt);
    char lun[33];
    em_putf(buf, "LUN reset on Peer VV (%s) from host %.*s port %.*s", wwn_txbf(lun, r.lun_wwn, r.lun_wwn_re),
            EM_FIXED(r.host_name), EM_FIXED(r.port_name));
}

void prsv_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_prsv_t>(evt);
    char lun[33], host[17];
    // The host goes through party and so is dotted on iSCSI ports, while both keys are printed as
    // 16 digits on every port type.
    em_putf(buf, "SERVICE (%s) LUN (%s) host (%s) key (%016llX) svkey (%016llX) port (%.*s)",
            em_findtext(prsv_op_xlat, r.service), wwn_txbf(lun, r.lun_wwn, r.lun_wwn_re),
            party(r.port_type, r.port_wwn, host), key_value(r.key), key_value(r.svkey),
            EM_FIXED(r.port_name));
}

void naca_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_naca_t>(evt);
    char lun[33];
    // Only the lowest bit of na_flags is shown. The host number is printed in hexadecimal without
    // looking at a port type.
    em_putf(buf, "NACA OPERATION (%s) LUN (%s) aca (%x) host (%.*s) (%016llX)",
            em_findtext(naca_op_xlat, r.opcode), wwn_txbf(lun, r.lun_wwn, r.lun_wwn_re), r.na_flags & 1u,
            EM_FIXED(r.host_name), static_cast<unsigned long long>(r.host_wwn));
}

void cpgreq_to_str(evt_t *evt, char *buf)
{
    em_putf(buf, "CPG request for VV %u", em_record<evt_cpgreq_t>(evt).cpgreqevt_vvid);
}

void inqinfo_to_str(evt_t *evt, char *buf)
{
    em_putf(buf, "Inquiry page 0xC0 info request for VV %u", em_record<sdt_inq_info_evt_t>(evt).siievt_vvid);
}

void cdbfwd_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_cdbfwd_t>(evt);
    // The first byte of a SCSI CDB is its operation code, which is enough to tell which command is
    // being forwarded.
    em_putf(buf, "CDB 0x%02X forwarding request for VV %u", r.cdbfwd_cdb[0], r.cdbfwd_vvid);
}

void lba_status_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<sdt_lba_status_evt_t>(evt);
    // The cast makes the argument match %llX whatever type qor_u64 is built on.
    em_putf(buf, "LBA STATUS request for VV %u from LBA 0x%llX", r.lbastevt_vvid,
            static_cast<unsigned long long>(r.lbastevt_start_lba));
}

void rtpg_to_str(evt_t *evt, char *buf)
{
    auto r = em_record<evt_rtpg_t>(evt);
    char lun[33];
    // The target LUN is printed in hexadecimal without a prefix, so 16 appears as 10.
    em_putf(buf, "RTPG OPERATION ON LUN (%s)host (%.*s) target_lun %x",
            wwn_txbf(lun, r.lun_wwn, r.lun_wwn_re), EM_FIXED(r.host_name), r.ic_target_lun);
}

void pop_token_to_str(evt_t *, char *buf)
{
    // An empty string is still a valid result: the caller finds a terminated buffer instead of its
    // former contents.
    buf[0] = '\0';
}

void inv_token_to_str(evt_t *, char *buf)
{
    buf[0] = '\0';
}

void gethostaddr_to_str(evt_t *, char *buf)
{
    // The text is constant, so the event is not read.
    em_putf(buf, "Proxy IP address request");
}

void sendiscsitargets_to_str(evt_t *, char *buf)
{
    em_putf(buf, "SendTargets event.");
}

} // extern "C"
