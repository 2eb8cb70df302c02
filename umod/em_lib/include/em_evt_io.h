/*
 * Payload records of the disk and host I/O events: SCSI errors of back-end
 * disks and host requests, request headers and traces, request histories,
 * and slow, aborted, state-changing and monitored disks; and the CDB text.
 * Offsets count from the start of the event.
 */
#ifndef EM_EVT_IO_H
#define EM_EVT_IO_H

#include "em_evt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A physical-disk id of a disk known by its world-wide name only. */
#define EM_PDID_WWN_ONLY 0xFFFFFFFEu

/* SCSI fixed-format sense data. */
typedef struct sense_data {
    /* Built of bytes alone, so the struct has alignment 1 and no gaps. That lets it sit at offset
       134 in evt_dskerr_t, where a struct with 32-bit members could not be placed without padding. */
    qor_u8 sd_response;
    qor_u8 sd_segment;
    /* The upper bits carry flags, so mask with 0x0F before comparing: 0x23 and 0x03 both hold
       sense key 3, a medium error. */
    qor_u8 sd_key;     /* low nibble: the sense key */
    /* A byte array because offset 3 is not aligned for a 32-bit field, which would slide to 4 and
       displace the rest. Stored bytes 10 27 00 00 (hexadecimal) are read as 0x2710, that is 10000. */
    qor_u8 sd_info[4]; /* read little-endian, as stored */
    qor_u8 sd_addl_len;
    qor_u8 sd_cmd_spec[4];
    qor_u8 sd_asc;
    qor_u8 sd_ascq;
    qor_u8 sd_fru;
    qor_u8 sd_sks[3];
} sense_data_t;

typedef struct evt_dskerr {
    evt_t hdr;
    qor_u64 dskerr_total;
    qor_u64 dskerr_node_wwn;
    /* Bytes that no renderer reads. They must stay, since they hold dskerr_lun_wwn at 72. */
    qor_u8 dskerr_unread0[8];
    qor_u64 dskerr_lun_wwn;
    qor_u64 dskerr_lun_wwn_re;
    qor_u32 dskerr_devtot;
    qor_u32 dskerr_pad0;
    qor_u64 dskerr_blkoff;
    qor_u32 dskerr_blkcnt;
    /* Counts the valid bytes of the array that follows. Given to cdbbuf_to_text as len, 10 yields
       20 hexadecimal digits, while 0 or 32 falls outside 6 to 16 and yields all 16 bytes as 32
       digits. */
    qor_u8 dskerr_cdblen;
    /* Starts at the odd offset 109 and runs to 124. With the aborted flag at 125, the 16-bit lpid
       lands on 126 without padding. */
    qor_u8 dskerr_cdb[16];
    qor_u8 dskerr_aborted;
    qor_u16 dskerr_lpid;
    qor_u16 dskerr_cmdstat;
    qor_u8 dskerr_scsistat;
    qor_u8 dskerr_hostbyte;
    qor_u16 dskerr_lun;
    /* Covers 134 to 151, directly after the 16-bit LUN, and so ends where the device name starts,
       at 152. */
    sense_data_t dskerr_sense;
    char dskerr_devname[32];
    qor_u64 dskerr_time_ms;
    qor_u8 dskerr_unread1[8];
} evt_dskerr_t;

typedef struct evt_hsterr {
    evt_t hdr;
    qor_u64 hsterr_lunwwn;
    qor_u64 hsterr_lunwwn_re;
    qor_u64 hsterr_total;
    qor_u32 hsterr_porttype;
    qor_u32 hsterr_pad0;
    qor_u64 hsterr_port_wwn;
    /* With the 8 bytes of hsterr_port_wwn this makes 224 bytes, the size of the port union in
       evt_scsi_t. The WWN is the start of that area and the remainder goes unread. */
    qor_u8 hsterr_unread0[216];
    qor_u8 hsterr_ipv4[4];
    qor_u8 hsterr_unread1[4];
    qor_u32 hsterr_lun;
    qor_u32 hsterr_vvid;
    qor_u16 hsterr_lpid;
    qor_u16 hsterr_pad1;
    qor_u32 hsterr_luntot;
    qor_i32 hsterr_vvstat;
    qor_u8 hsterr_cdblen;
    qor_u8 hsterr_cdb[16];
    qor_u8 hsterr_scsi_stat;
    /* Six bytes from 350 to 355. The sense data could start at any offset, so only this array
       keeps it at 356; the two pad bytes after it then align the 64-bit time at 376. */
    qor_u8 hsterr_unread2[6];
    sense_data_t hsterr_sense;
    qor_u8 hsterr_pad2[2];
    qor_u64 hsterr_time_ms;
    qor_i32 hsterr_abort_src;
    /* Begins at 388, after a 32-bit field, and ends at 420. The trailing pad word completes the
       multiple of eight, 424, that the 64-bit members demand. */
    char hsterr_hostname[32];
    qor_u32 hsterr_pad3;
} evt_hsterr_t;

typedef struct evt_viohdr {
    evt_t hdr;
    qor_u32 viohdr_vid;
    qor_u32 viohdr_pad0;
    qor_u64 viohdr_vreq;
    /* Placed before the port data here, at 64, while evt_hsterr_t keeps its host name near the
       end, at 388. */
    char viohdr_hostname[32];
    qor_u32 viohdr_porttype;
    qor_u32 viohdr_pad1;
    qor_u64 viohdr_port_wwn;
    /* Same 8 + 216 byte port area as in evt_hsterr_t, shifted by 24: the WWN is at 104 instead of
       80, and the IPv4 bytes at 328 instead of 304. */
    qor_u8 viohdr_unread0[216];
    qor_u8 viohdr_ipv4[4];
    qor_u8 viohdr_unread1[4];
    qor_u32 viohdr_lun;
    qor_u32 viohdr_seqid;
    qor_u32 viohdr_node;
    qor_u32 viohdr_svt;
} evt_viohdr_t;

/* One kernel trace entry. */
typedef struct qor_log {
    /* The narrow fields fill the first 8 bytes exactly, so ticks is aligned at 8 and the six data
       words run from 16 to 63. */
    qor_u32 event;
    qor_u8 cpu_id;
    qor_u8 log_pad;
    qor_u16 who;
    qor_u64 ticks;
    qor_u64 data[6];
} qor_log_t;

typedef struct evt_vioerr {
    evt_t hdr;
    /* A whole 64-byte trace entry held by value, at offsets 48 to 111. Any growth of qor_log_t
       would push the sequence id away from 112. */
    qor_log_t vioerr_tbuf;
    /* Signed here, but viohdr_seqid is unsigned. Both are 32 bits wide, so the same pattern
       0xFFFFFFFF reads as -1 here and as 4294967295 there. */
    qor_i32 vioerr_seqid;
    qor_u8 vioerr_node;
    qor_u8 vioerr_srcnode;
    qor_u8 vioerr_pad[2];
    qor_u64 vioerr_elapsed;
} evt_vioerr_t;

typedef enum drq_target {
    /* The values are fixed by the event data, where they arrive in a single byte, so they must
       keep their numbers and stay below 256. */
    drq_pd_io = 112,
    drq_ld_io = 113,
    drq_dg_io = 114,
    drq_vv_io = 115,
    drq_fake_io = 116,
    drq_ip_io = 117,
    drq_fcrc_io = 118
} drq_target_t;

typedef struct evt_drqhst {
    evt_t hdr;
    qor_u32 evt_drqhst_id;
    qor_u8 evt_drqhst_op;   /* 1: read */
    /* Stored as a byte rather than as the enum type, which is commonly four bytes wide and would
       move the status away from 56. */
    qor_u8 evt_drqhst_type; /* drq_target_t */
    qor_u8 evt_drqhst_pad[2];
    qor_u32 evt_drqhst_status;
    qor_u32 evt_drqhst_flags;
    qor_u64 evt_drqhst_offset;
    qor_u32 evt_drqhst_reqblks;
    /* The start time is split into two 32-bit fields, this one at 76 and the milliseconds at 80;
       the elapsed time follows separately at 84. */
    qor_u32 evt_drqhst_startsec;
    qor_u32 evt_drqhst_startmsec;
    qor_u32 evt_drqhst_elapsmsec;
    qor_u32 evt_count;
    qor_u32 evt_total;
    qor_u64 evt_drqlseq;
} evt_drqhst_t;

typedef struct evt_dskslow {
    evt_t hdr;
    qor_u32 dskslow_pdid;
    /* Two 16-bit rates share the word at 52, so each tops out at 65535, while the counters after
       them are 32 bits wide. */
    qor_u16 dskslow_avg_iops;
    qor_u16 dskslow_slow_iops;
    qor_u32 dskslow_ua_counter;
    qor_u32 dskslow_succ_cmds;
    qor_u32 dskslow_succ_retries;
    qor_u32 dskslow_fail_cmds;
    qor_u32 dskslow_succ_IOSZ;
    qor_u32 dskslow_succ_latency;
    qor_u64 dskslow_start; /* seconds since the epoch */
    qor_u64 dskslow_end;
} evt_dskslow_t;

typedef struct evt_dskabrt {
    evt_t hdr;
    qor_u32 dskabrt_pdid;
    qor_u32 dskabrt_pad0;
    qor_u64 dskabrt_node_wwn;
    qor_u8 dskabrt_unread0[8];
    qor_u32 dskabrt_reason;
    /* Its 18 bytes place the device name at 94 and the port name at 126. Neither is a multiple of
       four, which is fine for character arrays but not for wider fields put in their place. */
    qor_u8 dskabrt_unread1[18];
    char dskabrt_devname[32];
    char dskabrt_portname[32];
    qor_u8 dskabrt_unread2[26];
} evt_dskabrt_t;

typedef struct evt_dskstc {
    evt_t hdr;
    qor_u64 dskstc_wwn;
    qor_u64 dskstc_wwn_re;
    /* Follows two 64-bit words and so lies at 64. In evt_dskmon_t, which has only one, the disk id
       is at 56. */
    qor_u32 dskstc_pdid;
    qor_u32 dskstc_oldstate;
    qor_u32 dskstc_newstate;
    qor_i32 dskstc_reason;
} evt_dskstc_t;

typedef struct evt_dskmon {
    evt_t hdr;
    qor_u64 dskmon_wwn;
    qor_u32 dskmon_pdid;
    qor_i32 dskmon_reason;
    /* Last byte in use, at 64. The compiler pads the record from 65 to 72, and those tail bytes
       carry no field. */
    qor_u8 dskmon_add;
} evt_dskmon_t;

/* The size and offset checks tie these records to the layout of the incoming events. Inserting or
   widening a field fails the build here instead of silently shifting what the readers see. */
EM_STATIC_ASSERT(sizeof(sense_data_t) == 18, "sense_data_t size");
EM_STATIC_ASSERT(offsetof(sense_data_t, sd_info) == 3, "sd_info");
EM_STATIC_ASSERT(offsetof(sense_data_t, sd_cmd_spec) == 8, "sd_cmd_spec");
EM_STATIC_ASSERT(offsetof(sense_data_t, sd_asc) == 12, "sd_asc");
EM_STATIC_ASSERT(offsetof(sense_data_t, sd_sks) == 15, "sd_sks");
EM_STATIC_ASSERT(sizeof(evt_dskerr_t) == 200, "evt_dskerr_t size");
EM_STATIC_ASSERT(offsetof(evt_dskerr_t, dskerr_lun_wwn) == 72, "dskerr_lun_wwn");
EM_STATIC_ASSERT(offsetof(evt_dskerr_t, dskerr_devtot) == 88, "dskerr_devtot");
EM_STATIC_ASSERT(offsetof(evt_dskerr_t, dskerr_blkoff) == 96, "dskerr_blkoff");
EM_STATIC_ASSERT(offsetof(evt_dskerr_t, dskerr_cdblen) == 108, "dskerr_cdblen");
EM_STATIC_ASSERT(offsetof(evt_dskerr_t, dskerr_aborted) == 125, "dskerr_aborted");
EM_STATIC_ASSERT(offsetof(evt_dskerr_t, dskerr_lpid) == 126, "dskerr_lpid");
EM_STATIC_ASSERT(offsetof(evt_dskerr_t, dskerr_lun) == 132, "dskerr_lun");
EM_STATIC_ASSERT(offsetof(evt_dskerr_t, dskerr_sense) == 134, "dskerr_sense");
EM_STATIC_ASSERT(offsetof(evt_dskerr_t, dskerr_devname) == 152, "dskerr_devname");
EM_STATIC_ASSERT(offsetof(evt_dskerr_t, dskerr_time_ms) == 184, "dskerr_time_ms");
EM_STATIC_ASSERT(sizeof(evt_hsterr_t) == 424, "evt_hsterr_t size");
EM_STATIC_ASSERT(offsetof(evt_hsterr_t, hsterr_porttype) == 72, "hsterr_porttype");
EM_STATIC_ASSERT(offsetof(evt_hsterr_t, hsterr_port_wwn) == 80, "hsterr_port_wwn");
EM_STATIC_ASSERT(offsetof(evt_hsterr_t, hsterr_ipv4) == 304, "hsterr_ipv4");
EM_STATIC_ASSERT(offsetof(evt_hsterr_t, hsterr_lun) == 312, "hsterr_lun");
EM_STATIC_ASSERT(offsetof(evt_hsterr_t, hsterr_lpid) == 320, "hsterr_lpid");
EM_STATIC_ASSERT(offsetof(evt_hsterr_t, hsterr_luntot) == 324, "hsterr_luntot");
EM_STATIC_ASSERT(offsetof(evt_hsterr_t, hsterr_cdblen) == 332, "hsterr_cdblen");
EM_STATIC_ASSERT(offsetof(evt_hsterr_t, hsterr_scsi_stat) == 349, "hsterr_scsi_stat");
EM_STATIC_ASSERT(offsetof(evt_hsterr_t, hsterr_sense) == 356, "hsterr_sense");
EM_STATIC_ASSERT(offsetof(evt_hsterr_t, hsterr_time_ms) == 376, "hsterr_time_ms");
EM_STATIC_ASSERT(offsetof(evt_hsterr_t, hsterr_abort_src) == 384, "hsterr_abort_src");
EM_STATIC_ASSERT(offsetof(evt_hsterr_t, hsterr_hostname) == 388, "hsterr_hostname");
EM_STATIC_ASSERT(sizeof(evt_viohdr_t) == 352, "evt_viohdr_t size");
EM_STATIC_ASSERT(offsetof(evt_viohdr_t, viohdr_hostname) == 64, "viohdr_hostname");
EM_STATIC_ASSERT(offsetof(evt_viohdr_t, viohdr_porttype) == 96, "viohdr_porttype");
EM_STATIC_ASSERT(offsetof(evt_viohdr_t, viohdr_port_wwn) == 104, "viohdr_port_wwn");
EM_STATIC_ASSERT(offsetof(evt_viohdr_t, viohdr_ipv4) == 328, "viohdr_ipv4");
EM_STATIC_ASSERT(offsetof(evt_viohdr_t, viohdr_lun) == 336, "viohdr_lun");
EM_STATIC_ASSERT(offsetof(evt_viohdr_t, viohdr_svt) == 348, "viohdr_svt");
EM_STATIC_ASSERT(sizeof(qor_log_t) == 64, "qor_log_t size");
EM_STATIC_ASSERT(sizeof(evt_vioerr_t) == 128, "evt_vioerr_t size");
EM_STATIC_ASSERT(offsetof(evt_vioerr_t, vioerr_seqid) == 112, "vioerr_seqid");
EM_STATIC_ASSERT(offsetof(evt_vioerr_t, vioerr_srcnode) == 117, "vioerr_srcnode");
EM_STATIC_ASSERT(offsetof(evt_vioerr_t, vioerr_elapsed) == 120, "vioerr_elapsed");
EM_STATIC_ASSERT(sizeof(evt_drqhst_t) == 104, "evt_drqhst_t size");
EM_STATIC_ASSERT(offsetof(evt_drqhst_t, evt_drqhst_status) == 56, "evt_drqhst_status");
EM_STATIC_ASSERT(offsetof(evt_drqhst_t, evt_drqhst_offset) == 64, "evt_drqhst_offset");
EM_STATIC_ASSERT(offsetof(evt_drqhst_t, evt_count) == 88, "evt_count");
EM_STATIC_ASSERT(offsetof(evt_drqhst_t, evt_drqlseq) == 96, "evt_drqlseq");
EM_STATIC_ASSERT(sizeof(evt_dskslow_t) == 96, "evt_dskslow_t size");
EM_STATIC_ASSERT(offsetof(evt_dskslow_t, dskslow_succ_latency) == 76, "dskslow_succ_latency");
EM_STATIC_ASSERT(offsetof(evt_dskslow_t, dskslow_start) == 80, "dskslow_start");
EM_STATIC_ASSERT(sizeof(evt_dskabrt_t) == 184, "evt_dskabrt_t size");
EM_STATIC_ASSERT(offsetof(evt_dskabrt_t, dskabrt_node_wwn) == 56, "dskabrt_node_wwn");
EM_STATIC_ASSERT(offsetof(evt_dskabrt_t, dskabrt_reason) == 72, "dskabrt_reason");
EM_STATIC_ASSERT(offsetof(evt_dskabrt_t, dskabrt_devname) == 94, "dskabrt_devname");
EM_STATIC_ASSERT(offsetof(evt_dskabrt_t, dskabrt_portname) == 126, "dskabrt_portname");
EM_STATIC_ASSERT(sizeof(evt_dskstc_t) == 80, "evt_dskstc_t size");
EM_STATIC_ASSERT(offsetof(evt_dskstc_t, dskstc_reason) == 76, "dskstc_reason");
EM_STATIC_ASSERT(sizeof(evt_dskmon_t) == 72, "evt_dskmon_t size");
EM_STATIC_ASSERT(offsetof(evt_dskmon_t, dskmon_add) == 64, "dskmon_add");

/* The first n bytes of cdb as upper-case hexadecimal pairs, n = len for
 * len 6 to 16, else 16; text needs 33 bytes. */
void cdbbuf_to_text(qor_u8 *cdb, int len, char *text);

#ifdef __cplusplus
}
#endif

#endif /* EM_EVT_IO_H */
