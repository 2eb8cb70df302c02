/*
 * Payload records of the host-facing SCSI events that the kernel's target
 * and port layer posts: port and host objects, reservations, persistent
 * reservations, ACA, target port groups, and requests for the system
 * manager.  Offsets count from the start of the event; the parts of the
 * kernel's objects that no renderer reads are kept as unread bytes.
 */
#ifndef EM_EVT_SCSI_H
#define EM_EVT_SCSI_H

#include "em_evt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Numbers carried in event data: the OBJ_TYPE values belong to obj_type, the OBJ_OP values to
   obj_op and the PORT_TYPE values to the port type fields. Renumbering them would misread incoming
   events. */
#define OBJ_TYPE_HOST   32
#define OBJ_TYPE_HA     36
#define OBJ_TYPE_VPORT  42
#define OBJ_OP_UP       118
#define OBJ_OP_DOWN     119
#define PORT_TYPE_FC    1
#define PORT_TYPE_ISCSI 2
#define PORT_TYPE_SAS   3
#define EM_ISCSI_IPV6   0x1 /* bit of sc_ipflags: the IPv6 address applies */

/* A port or host object (type 11). */
typedef struct evt_scsi {
    evt_t hdr;
    qor_u8 obj_unread0[8];
    qor_u32 obj_type;
    qor_u32 obj_op;
    qor_u8 obj_attrib;
    qor_u8 obj_flag;
    qor_u8 obj_unread1[14];
    /* Mask with 0xFFFF before taking the port position; for 0x00050012 that leaves 0x0012. */
    qor_u64 obj_arg; /* low 16 bits: port position for adapter up/down */
    qor_u32 porttype;
    qor_u32 porttype_pad;
    /* Holds one form of port identity at a time, and porttype tells which. The members overlap at
       offset 96, so for an iSCSI port the WWN fields would just show the first characters of its
       name. */
    union {
        struct {
            qor_u64 pwwn;
            qor_u64 nwwn;
        } fc;
        qor_u64 sas_addr;
        /* The largest member, which fixes the union at 224 bytes: the 223 bytes an iSCSI name may
           have plus a terminating NUL. It thereby also fixes sc_ipv4 at 320. */
        char iscsi_name[224];
    } port;
    qor_u8 sc_ipv4[4]; /* most significant first */
    qor_u8 sc_unread2[3];
    /* Test the EM_ISCSI_IPV6 bit with a mask, not by equality, as other bits may be set. The bit
       decides whether sc_ipv6 or the four IPv4 bytes give the address. */
    qor_u8 sc_ipflags;
    qor_u8 sc_ipv6[16];
    qor_u8 obj_unread3[56];
} evt_scsi_t;

typedef struct evt_resrel {
    evt_t hdr;
    qor_u32 opcode;
    qor_u8 rr_unread0[12];
    char host_name[32];
    char port_name[32];
    /* Skips 128 to 183, so that the LUN's WWN pair starts at 184, the same offset as in
       evt_naca_t. */
    qor_u8 rr_unread1[56];
    qor_u64 lun_wwn;
    qor_u64 lun_wwn_re;
    qor_u64 first_wwn;
    qor_u64 third_wwn;
    qor_u16 init_id;
    /* Two independent bits in one byte: 0x3 means reserved and third party together, 0x2 third
       party alone. */
    qor_u8 rr_flags; /* bit 0 sc_reserved, bit 1 third_party */
    qor_u8 rr_unread2[21];
    qor_u32 port_type;
    qor_u32 rr_pad;
    qor_u8 rr_unread3[48];
} evt_resrel_t;

typedef struct evt_prsv {
    evt_t hdr;
    qor_u8 pr_unread0[16];
    qor_u64 port_wwn;
    qor_u8 pr_unread1[8];
    qor_u32 service;
    qor_u32 pr_pad;
    /* Byte 0 is the most significant, so a plain 64-bit load on a little-endian machine must be
       reversed. The bytes 00 00 00 00 00 00 12 34 (hexadecimal) stand for key 0x1234. */
    qor_u8 key[8];   /* reservation key, read byte-reversed */
    qor_u8 svkey[8]; /* service-action key, read byte-reversed */
    /* The longest unread stretch, 104 to 407. The LUN's WWN at 408 depends on its exact length, as
       do the port name and port type behind it. */
    qor_u8 pr_unread2[304];
    qor_u64 lun_wwn;
    qor_u64 lun_wwn_re;
    qor_u8 pr_unread3[72];
    char port_name[32];
    qor_u32 port_type;
    qor_u8 pr_unread4[52];
} evt_prsv_t;

typedef struct evt_naca {
    evt_t hdr;
    qor_u32 opcode;
    qor_u8 na_unread0[12];
    char host_name[32];
    qor_u8 na_unread1[88];
    qor_u64 lun_wwn;
    qor_u64 lun_wwn_re;
    qor_u64 host_wwn;
    /* At 208, eight bytes earlier than init_id in evt_resrel_t, because one WWN precedes it here
       rather than two. */
    qor_u16 init_id;
    qor_u8 na_flags; /* bit 0 aca */
    qor_u8 na_unread2[61];
} evt_naca_t;

typedef struct evt_rtpg {
    evt_t hdr;
    qor_u8 rt_unread0[8];
    /* Starts at 56, whereas the reservation and ACA records have it at 64, since no opcode comes
       first here. */
    char host_name[32];
    qor_u8 rt_unread_a[8];
    qor_u16 ic_target_lun;
    qor_u8 rt_unread1[14];
    qor_u64 lun_wwn;
    qor_u64 lun_wwn_re;
    qor_u8 rt_unread2[56];
} evt_rtpg_t;

typedef struct evt_cpgreq {
    evt_t hdr;
    qor_u8 cq_unread[8];
    /* Ends at 60, and the header's 8-byte alignment rounds the record up to 64. */
    qor_u32 cpgreqevt_vvid;
} evt_cpgreq_t;

typedef struct sdt_inq_info_evt {
    evt_t hdr;
    qor_u8 si_unread[16];
    /* Sits at 64, as do the volume ids of the two records below; evt_cpgreq_t has only 8 unread
       bytes in front and keeps its id at 56. */
    qor_u32 siievt_vvid;
} sdt_inq_info_evt_t;

typedef struct evt_cdbfwd {
    evt_t hdr;
    qor_u8 cf_unread0[16];
    qor_u32 cdbfwd_vvid;
    qor_u8 cf_unread1[32];
    /* Occupies 100 to 115 with no length field beside it. The record then pads to 120. */
    qor_u8 cdbfwd_cdb[16];
} evt_cdbfwd_t;

typedef struct sdt_lba_status_evt {
    evt_t hdr;
    qor_u8 ls_unread0[16];
    qor_u32 lbastevt_vvid;
    /* Twelve bytes after the id at 64 bring the 64-bit start address to 80, already aligned. */
    qor_u8 ls_unread1[12];
    qor_u64 lbastevt_start_lba;
} sdt_lba_status_evt_t;

/* Several records repeat names such as host_name and lun_wwn at different offsets, so each is
   checked separately. The unread arrays are not checked by name; a wrong length shows up in the
   offset of the next checked field. */
EM_STATIC_ASSERT(sizeof(evt_scsi_t) == 400, "evt_scsi_t size");
EM_STATIC_ASSERT(offsetof(evt_scsi_t, obj_type) == 56, "obj_type");
EM_STATIC_ASSERT(offsetof(evt_scsi_t, obj_op) == 60, "obj_op");
EM_STATIC_ASSERT(offsetof(evt_scsi_t, obj_attrib) == 64, "obj_attrib");
EM_STATIC_ASSERT(offsetof(evt_scsi_t, obj_flag) == 65, "obj_flag");
EM_STATIC_ASSERT(offsetof(evt_scsi_t, obj_arg) == 80, "obj_arg");
EM_STATIC_ASSERT(offsetof(evt_scsi_t, porttype) == 88, "porttype");
EM_STATIC_ASSERT(offsetof(evt_scsi_t, port) == 96, "port");
EM_STATIC_ASSERT(offsetof(evt_scsi_t, sc_ipv4) == 320, "sc_ipv4");
EM_STATIC_ASSERT(offsetof(evt_scsi_t, sc_ipflags) == 327, "sc_ipflags");
EM_STATIC_ASSERT(offsetof(evt_scsi_t, sc_ipv6) == 328, "sc_ipv6");
EM_STATIC_ASSERT(sizeof(evt_resrel_t) == 296, "evt_resrel_t size");
EM_STATIC_ASSERT(offsetof(evt_resrel_t, host_name) == 64, "resrel host_name");
EM_STATIC_ASSERT(offsetof(evt_resrel_t, port_name) == 96, "resrel port_name");
EM_STATIC_ASSERT(offsetof(evt_resrel_t, lun_wwn) == 184, "resrel lun_wwn");
EM_STATIC_ASSERT(offsetof(evt_resrel_t, first_wwn) == 200, "first_wwn");
EM_STATIC_ASSERT(offsetof(evt_resrel_t, init_id) == 216, "resrel init_id");
EM_STATIC_ASSERT(offsetof(evt_resrel_t, rr_flags) == 218, "rr_flags");
EM_STATIC_ASSERT(offsetof(evt_resrel_t, port_type) == 240, "resrel port_type");
EM_STATIC_ASSERT(sizeof(evt_prsv_t) == 584, "evt_prsv_t size");
EM_STATIC_ASSERT(offsetof(evt_prsv_t, port_wwn) == 64, "port_wwn");
EM_STATIC_ASSERT(offsetof(evt_prsv_t, service) == 80, "service");
EM_STATIC_ASSERT(offsetof(evt_prsv_t, key) == 88, "key");
EM_STATIC_ASSERT(offsetof(evt_prsv_t, svkey) == 96, "svkey");
EM_STATIC_ASSERT(offsetof(evt_prsv_t, lun_wwn) == 408, "prsv lun_wwn");
EM_STATIC_ASSERT(offsetof(evt_prsv_t, port_name) == 496, "prsv port_name");
EM_STATIC_ASSERT(offsetof(evt_prsv_t, port_type) == 528, "prsv port_type");
EM_STATIC_ASSERT(sizeof(evt_naca_t) == 272, "evt_naca_t size");
EM_STATIC_ASSERT(offsetof(evt_naca_t, host_name) == 64, "naca host_name");
EM_STATIC_ASSERT(offsetof(evt_naca_t, lun_wwn) == 184, "naca lun_wwn");
EM_STATIC_ASSERT(offsetof(evt_naca_t, host_wwn) == 200, "host_wwn");
EM_STATIC_ASSERT(offsetof(evt_naca_t, na_flags) == 210, "na_flags");
EM_STATIC_ASSERT(sizeof(evt_rtpg_t) == 184, "evt_rtpg_t size");
EM_STATIC_ASSERT(offsetof(evt_rtpg_t, host_name) == 56, "rtpg host_name");
EM_STATIC_ASSERT(offsetof(evt_rtpg_t, ic_target_lun) == 96, "ic_target_lun");
EM_STATIC_ASSERT(offsetof(evt_rtpg_t, lun_wwn) == 112, "rtpg lun_wwn");
EM_STATIC_ASSERT(offsetof(evt_cpgreq_t, cpgreqevt_vvid) == 56, "cpgreqevt_vvid");
EM_STATIC_ASSERT(offsetof(sdt_inq_info_evt_t, siievt_vvid) == 64, "siievt_vvid");
EM_STATIC_ASSERT(offsetof(evt_cdbfwd_t, cdbfwd_vvid) == 64, "cdbfwd_vvid");
EM_STATIC_ASSERT(offsetof(evt_cdbfwd_t, cdbfwd_cdb) == 100, "cdbfwd_cdb");
EM_STATIC_ASSERT(offsetof(sdt_lba_status_evt_t, lbastevt_vvid) == 64, "lbastevt_vvid");
EM_STATIC_ASSERT(offsetof(sdt_lba_status_evt_t, lbastevt_start_lba) == 80, "lbastevt_start_lba");

#ifdef __cplusplus
}
#endif

#endif /* EM_EVT_SCSI_H */
