/*
 * Mirrored layouts of the event manager's records: the 48-byte event header
 * and the buffers of EMCMD_POST, EMCMD_POST_BATCHED, EMCMD_NEXTEVT,
 * EMCMD_ACKEVT, EMCMD_RSTEVT and EMCMD_GETINCN. Little-endian. C and C++.
 */
#ifndef QORSIM_EM_H
#define QORSIM_EM_H

#include "qorsim/layouts.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QORSIM_EVT_HDR        48u
/* The evt arrays below are 48 bytes longer than this, 816 in all. That is where the two asserted
   sizes come from: 600 + 816 = 1416 for a post and 616 + 816 = 1432 for a next-event buffer. */
#define QORSIM_EVT_MAX        768u
#define QORSIM_EVT_TYPE_LIMIT 1049 /* types run from 1 to 1048 */
#define QORSIM_CONSUMERS      11   /* consumer identities 0 to 10 */

enum qorsim_em_result {
    QORSIM_EM_SUCCESS = 0,
    QORSIM_EM_NO_MORE_EVENTS = 1,
    QORSIM_EM_INVAL = 2,
    QORSIM_EM_TOO_BIG = 3,
    QORSIM_EM_NO_MEM = 4,
    QORSIM_EM_BUSY = 5,
    QORSIM_EM_EIO = 6
};

/* The identity of an event (16 bytes). */
typedef struct qorsim_evt_id {
    uint32_t id;
    uint8_t nid;
    /* Named padding: 4 + 1 + 3 bytes bring eincn to offset 8, where its alignment needs it. A
       named member can be cleared, while a gap left by the compiler has no defined content. */
    uint8_t pad[3];
    uint64_t eincn;
} qorsim_evt_id_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_evt_id_t) == 16, "evt_id_t size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_evt_id_t, eincn) == 8, "eincn");

/* The event header (48 bytes); the payload follows. */
typedef struct qorsim_evt {
    qorsim_evt_id_t evt_id;
    /* Packed times compare as plain integers in time order, since the microseconds stay below one
       million and never reach the seconds. Two seconds and five microseconds give
       0x0000000200000005. */
    uint64_t evt_time; /* seconds << 32 | microseconds */
    uint32_t ordering;
    int32_t severity;
    uint16_t evt_class;
    uint16_t evt_autofix;
    int32_t type;
    /* Counts the header as well as the payload, so an event with 20 bytes of payload has 68 here,
       and 48 means no payload. */
    uint32_t total_len;
    uint8_t evt_tier;
    uint8_t reserved[3];
} qorsim_evt_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_evt_t) == 48, "evt_t size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_evt_t, evt_time) == 16, "evt_time");
QORSIM_STATIC_ASSERT(offsetof(qorsim_evt_t, ordering) == 24, "ordering");
QORSIM_STATIC_ASSERT(offsetof(qorsim_evt_t, severity) == 28, "severity");
QORSIM_STATIC_ASSERT(offsetof(qorsim_evt_t, evt_class) == 32, "evt_class");
QORSIM_STATIC_ASSERT(offsetof(qorsim_evt_t, type) == 36, "type");
QORSIM_STATIC_ASSERT(offsetof(qorsim_evt_t, total_len) == 40, "total_len");
QORSIM_STATIC_ASSERT(offsetof(qorsim_evt_t, evt_tier) == 44, "evt_tier");

/* EMCMD_POST (1416 bytes) and EMCMD_POST_BATCHED (events from 600 to io_len). */
typedef struct qorsim_evt_post {
    qorsim_iohdr_t hdr;
    int32_t err;
    /* Keeps evt at 600, a multiple of 8, so the 64-bit members of an event placed there are
       aligned. */
    int32_t padding;
    uint8_t evt[QORSIM_EVT_MAX + 48];
} qorsim_evt_post_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_evt_post_t) == 1416, "EMCMD_POST size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_evt_post_t, err) == 592, "post err");
QORSIM_STATIC_ASSERT(offsetof(qorsim_evt_post_t, evt) == 600, "post evt");
#define QORSIM_POST_EVT_OFF 600u

/* EMCMD_NEXTEVT (1432 bytes). */
typedef struct qorsim_nextevt {
    qorsim_iohdr_t hdr;
    uint8_t c_nid;
    uint8_t c_pad[3];
    int32_t c_pid;
    int32_t c_id;
    int32_t blocking;
    /* A wait of 1.5 seconds is 150 ticks. */
    int32_t num_ticks; /* 10 ms each */
    int32_t err;
    uint8_t evt[QORSIM_EVT_MAX + 48];
} qorsim_nextevt_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_nextevt_t) == 1432, "EMCMD_NEXTEVT size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_nextevt_t, c_pid) == 596, "c_pid");
QORSIM_STATIC_ASSERT(offsetof(qorsim_nextevt_t, c_id) == 600, "c_id");
QORSIM_STATIC_ASSERT(offsetof(qorsim_nextevt_t, blocking) == 604, "blocking");
QORSIM_STATIC_ASSERT(offsetof(qorsim_nextevt_t, num_ticks) == 608, "num_ticks");
QORSIM_STATIC_ASSERT(offsetof(qorsim_nextevt_t, err) == 612, "nextevt err");
QORSIM_STATIC_ASSERT(offsetof(qorsim_nextevt_t, evt) == 616, "nextevt evt");
#define QORSIM_NEXTEVT_EVT_OFF 616u

/* EMCMD_ACKEVT: 608 bytes, then cnt ids. */
typedef struct qorsim_ackevt {
    qorsim_iohdr_t hdr;
    /* Here c_id comes straight after the header, at 592. In the next-event and reset buffers it is
       at 600, after the node and process id, so one accessor cannot serve all three. */
    int32_t c_id;
    int32_t err;
    /* Each id that follows is a 16-byte qorsim_evt_id_t, so three ids make a buffer of 608 + 3 *
       16 = 656 bytes. */
    int32_t cnt;
    int32_t padding;
} qorsim_ackevt_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_ackevt_t) == 608, "EMCMD_ACKEVT size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_ackevt_t, cnt) == 600, "ack cnt");

/* EMCMD_RSTEVT (608 bytes). */
typedef struct qorsim_rstevt {
    qorsim_iohdr_t hdr;
    /* The node, process id and consumer id have the same offsets as in qorsim_nextevt_t: 592, 596
       and 600. */
    uint8_t c_nid;
    uint8_t c_pad[3];
    int32_t c_pid;
    int32_t c_id;
    int32_t c_padding;
} qorsim_rstevt_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_rstevt_t) == 608, "EMCMD_RSTEVT size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_rstevt_t, c_id) == 600, "rst c_id");

/* EMCMD_GETINCN (600 bytes). */
typedef struct qorsim_getincn {
    qorsim_iohdr_t hdr;
    uint64_t eincn;
} qorsim_getincn_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_getincn_t) == 600, "EMCMD_GETINCN size");

#ifdef __cplusplus
}
#endif

#endif
