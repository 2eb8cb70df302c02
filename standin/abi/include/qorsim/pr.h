/*
 * Mirrored layouts of the repository: the table ioctls (PRCMD_LOOKUP_TABLE
 * to PRCMD_SET_ENTRY_TABLE), whose replies are written over their requests,
 * and the messages to the repository server "pr" (message code = command
 * number - PRCMD_LOOKUP_TABLE). Little-endian. C and C++.
 */
#ifndef QORSIM_PR_H
#define QORSIM_PR_H

#include "qorsim/layouts.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fixes the byte layouts that the table commands and the "pr" server messages share with their
   callers, and stops the build when a pinned offset or size moves. A table command starts with the
   592-byte I/O header; its request fields come next and the reply goes over those same bytes, so a
   handler has to take what it needs from the request before it stores err or a result. Ids handed
   out in a lookup or start reply are passed in again by the later entry, commit and release
   requests. The server messages further down are smaller records without that header. */
enum qorsim_pr_error {
    QORSIM_PR_SUCCESS = 0,
    QORSIM_PR_FAIL = 1,
    QORSIM_PR_TABLE_EXISTS = 2,
    QORSIM_PR_TABLE_BUSY = 3,
    QORSIM_PR_READONLY_TRANS = 4,
    QORSIM_PR_NOMEM = 5,
    QORSIM_PR_INVAL_NAME = 6,
    QORSIM_PR_INVAL_TABLEID = 7,
    QORSIM_PR_INVAL_TRANSID = 8,
    QORSIM_PR_INVAL_KEY = 9,
    QORSIM_PR_BLOCKED = 10,
    QORSIM_PR_EIO = 11,
    QORSIM_PR_NO_MORE_KEYS = 12,
    QORSIM_PR_INVAL_VERSION = 13,
    QORSIM_PR_STALE_TABLEID = 14,
    QORSIM_PR_STALE_TRANSID = 15,
    QORSIM_PR_CRC_MISMATCH = 16,
    QORSIM_PR_NO_SVR = 17,
    QORSIM_PR_CANTREPLICATE = 18,
    QORSIM_PR_STATECHANGE = 19,
    QORSIM_PR_AT_MAX_VALUES = 20
};

/* Distinct bits, so they can be combined in one flags word: create and large together give 1 | 4 =
   5. */
#define QORSIM_PRFLG_CREATE    1
#define QORSIM_PRFLG_REPLICATE 2
#define QORSIM_PRFLG_LARGE     4
#define QORSIM_PR_MODE_RO      1
#define QORSIM_PR_MODE_RW      2
#define QORSIM_PR_MAX_KEY      1024u
/* One more than a uint16_t can hold, so a length up to this limit needs the 32-bit length fields
   used below. */
#define QORSIM_PR_MAX_VALUE    65536u
#define QORSIM_PR_MAX_NAME     254u
/* One byte longer than QORSIM_PR_MAX_NAME, which leaves room for a terminating zero: 254
   characters end at index 253 and the zero sits at 254. */
#define QORSIM_PR_NAME_FIELD   255u
#define QORSIM_PR_MAX_TABLES   8

/* An open table or a transaction (24 bytes). */
typedef struct qorsim_pr_id {
    uint8_t nid;
    uint8_t pad[3];
    uint32_t incn;
    int32_t pr_pid;
    int32_t pr_transition_incn;
    uint32_t id;
    uint32_t tid;
} qorsim_pr_id_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_pr_id_t) == 24, "pr_id size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_pr_id_t, pr_transition_incn) == 12, "pr_transition_incn");
QORSIM_STATIC_ASSERT(offsetof(qorsim_pr_id_t, tid) == 20, "tid");

/* Every reply carries err at 592. */
#define QORSIM_PR_ERR_OFF 592u

/* PRCMD_LOOKUP_TABLE / PRCMD_CREATE_TABLE (864 bytes). */
typedef struct qorsim_pr_lookup_req {
    qorsim_iohdr_t hdr;
    uint8_t s_nid;
    uint8_t pad[3];
    uint32_t s_incn;
    int32_t flags;
    /* The reply's fields cover 592 to 627, so they overwrite the first 24 bytes of the name, which
       starts at 604. Copy the name out before filling in the reply. */
    char table_name[QORSIM_PR_NAME_FIELD];
} qorsim_pr_lookup_req_t;

/* The id lands at 596 here, while a remove or release request expects it at 600. Copy the 24-byte
   id itself from one to the other; moving bytes at equal offsets would shift it by one word. */
typedef struct qorsim_pr_lookup_reply {
    qorsim_iohdr_t hdr;
    int32_t err;
    qorsim_pr_id_t tableid;
    int32_t created;
    uint32_t keys_cnt;
} qorsim_pr_lookup_reply_t;

QORSIM_STATIC_ASSERT(offsetof(qorsim_pr_lookup_req_t, flags) == 600, "lookup flags");
QORSIM_STATIC_ASSERT(offsetof(qorsim_pr_lookup_req_t, table_name) == 604, "lookup table_name");
QORSIM_STATIC_ASSERT(offsetof(qorsim_pr_lookup_reply_t, tableid) == 596, "lookup tableid");
QORSIM_STATIC_ASSERT(offsetof(qorsim_pr_lookup_reply_t, created) == 620, "lookup created");
QORSIM_STATIC_ASSERT(offsetof(qorsim_pr_lookup_reply_t, keys_cnt) == 624, "lookup keys_cnt");
/* Set by the request, the longer of the two: the name ends at 604 + 255 = 859, rounded up to a
   multiple of 8. No assert ties this number to sizeof, so it has to be kept in step by hand. */
#define QORSIM_PR_LOOKUP_SIZE 864u

/* PRCMD_REMOVE_TABLE / PRCMD_RELEASE_TABLE (624 bytes). */
typedef struct qorsim_pr_table_req {
    qorsim_iohdr_t hdr;
    uint8_t s_nid;
    uint8_t pad[3];
    uint32_t s_incn;
    qorsim_pr_id_t tableid;
} qorsim_pr_table_req_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_pr_table_req_t) == 624, "remove/release size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_pr_table_req_t, tableid) == 600, "remove tableid");

/* PRCMD_START_TRANS (800 bytes); the reply's transid is at 596. */
typedef struct qorsim_pr_start_req {
    qorsim_iohdr_t hdr;
    uint8_t s_nid;
    uint8_t pad[3];
    uint32_t s_incn;
    int32_t mode;
    int32_t num_tableids;
    /* Room for eight ids whatever num_tableids says: 608 + 8 * 24 = 800. A usable count lies
       between 0 and 8, and since it is signed a range test needs both ends. */
    qorsim_pr_id_t tableids[QORSIM_PR_MAX_TABLES];
} qorsim_pr_start_req_t;

/* The id runs from 596 up to 620 and so replaces mode, num_tableids and the first 12 bytes of
   tableids[0]; the table list must be read before this reply is written. */
typedef struct qorsim_pr_id_reply {
    qorsim_iohdr_t hdr;
    int32_t err;
    qorsim_pr_id_t id;
} qorsim_pr_id_reply_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_pr_start_req_t) == 800, "start_trans size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_pr_start_req_t, tableids) == 608, "start tableids");
QORSIM_STATIC_ASSERT(offsetof(qorsim_pr_id_reply_t, id) == 596, "transid reply");

/* PRCMD_COMMIT_TRANS / PRCMD_ROLLBACK_TRANS (624 bytes). */
typedef struct qorsim_pr_commit_req {
    qorsim_iohdr_t hdr;
    uint8_t s_nid;
    uint8_t pad[3];
    uint32_t s_incn;
    /* Sits where a remove or release request has its tableid, so the record itself does not tell a
       transaction from a table; the command number does. */
    qorsim_pr_id_t transid;
} qorsim_pr_commit_req_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_pr_commit_req_t) == 624, "commit size");

/* PRCMD_READ_VALUE (66136), PRCMD_REMOVE_ENTRY (1672), PRCMD_RESET_KEY_CTR
 * (640), PRCMD_READ_NEXT_KEY (1624), PRCMD_SET_ENTRY (67208). */
typedef struct qorsim_pr_entry_req {
    qorsim_iohdr_t hdr;
    /* One struct serves several commands that send different lengths of it: the ids end at 640,
       the keyed part at 1668, and the record with a value at 67208. Fields past a command's own
       length must not be touched. */
    qorsim_pr_id_t transid;
    qorsim_pr_id_t tableid;
    uint32_t keylen;
    /* Takes its full width even for a short key, which keeps valuelen at 1668: a 5-byte key uses
       644 to 648 and the other 1019 bytes are filler. */
    uint8_t key[QORSIM_PR_MAX_KEY];
    uint32_t valuelen; /* PRCMD_SET_ENTRY only */
    uint8_t value[QORSIM_PR_MAX_VALUE];
} qorsim_pr_entry_req_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_pr_entry_req_t) == 67208, "set_entry size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_pr_entry_req_t, tableid) == 616, "entry tableid");
QORSIM_STATIC_ASSERT(offsetof(qorsim_pr_entry_req_t, keylen) == 640, "entry keylen");
QORSIM_STATIC_ASSERT(offsetof(qorsim_pr_entry_req_t, key) == 644, "entry key");
QORSIM_STATIC_ASSERT(offsetof(qorsim_pr_entry_req_t, valuelen) == 1668, "entry valuelen");
QORSIM_STATIC_ASSERT(offsetof(qorsim_pr_entry_req_t, value) == 1672, "entry value");
#define QORSIM_PR_KEYED_SIZE 1668u /* transid, tableid, keylen, key */
#define QORSIM_PR_IDS_SIZE   640u  /* transid, tableid */

/* Replies of the reads: a value (66136 bytes) or a key (1624 bytes). */
typedef struct qorsim_pr_value_reply {
    qorsim_iohdr_t hdr;
    int32_t err;
    uint32_t len;
    /* The reply sets the size of a read: 600 + 65536 = 66136. Data from 600 on covers the ids and,
       44 bytes later, the request's key, so the lookup has to be finished before the value is
       copied here. */
    uint8_t data[QORSIM_PR_MAX_VALUE];
} qorsim_pr_value_reply_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_pr_value_reply_t) == 66136, "read_value size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_pr_value_reply_t, data) == 600, "value data");
/* The value reply with a shorter data area: 600 + 1024. This is less than QORSIM_PR_KEYED_SIZE, so
   a full keyed request does not fit in such a buffer. */
#define QORSIM_PR_NEXT_KEY_SIZE 1624u

/* By name: PRCMD_REMOVE_ENTRY_TABLE (1880; flags behind the key),
 * PRCMD_READ_VALUE_TABLE (66136) and PRCMD_SET_ENTRY_TABLE (67424). */
typedef struct qorsim_pr_rment_table_req {
    qorsim_iohdr_t hdr;
    char table_name[QORSIM_PR_NAME_FIELD];
    uint8_t pad;
    uint32_t keylen;
    uint8_t key[QORSIM_PR_MAX_KEY];
    /* Follows the key here, whereas qorsim_pr_named_req_t has flags at 848, before keylen. Reading
       this record through that struct would take keylen for flags and the first four key bytes for
       keylen. */
    int32_t flags;
} qorsim_pr_rment_table_req_t;

typedef struct qorsim_pr_named_req {
    qorsim_iohdr_t hdr;
    char table_name[QORSIM_PR_NAME_FIELD];
    uint8_t pad;
    int32_t flags;
    uint32_t keylen;
    uint8_t key[QORSIM_PR_MAX_KEY];
    uint32_t valuelen; /* PRCMD_SET_ENTRY_TABLE only */
    uint8_t value[QORSIM_PR_MAX_VALUE];
} qorsim_pr_named_req_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_pr_rment_table_req_t) == 1880, "remove_entry_table size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_pr_rment_table_req_t, keylen) == 848, "rment keylen");
QORSIM_STATIC_ASSERT(offsetof(qorsim_pr_rment_table_req_t, key) == 852, "rment key");
QORSIM_STATIC_ASSERT(offsetof(qorsim_pr_rment_table_req_t, flags) == 1876, "rment flags");
QORSIM_STATIC_ASSERT(offsetof(qorsim_pr_named_req_t, flags) == 848, "named flags");
QORSIM_STATIC_ASSERT(offsetof(qorsim_pr_named_req_t, keylen) == 852, "named keylen");
QORSIM_STATIC_ASSERT(offsetof(qorsim_pr_named_req_t, key) == 856, "named key");
QORSIM_STATIC_ASSERT(offsetof(qorsim_pr_named_req_t, valuelen) == 1880, "named valuelen");
QORSIM_STATIC_ASSERT(offsetof(qorsim_pr_named_req_t, value) == 1884, "named value");
#define QORSIM_PR_READ_NAMED_SIZE 1880u
/* The value ends at 1884 + 65536 = 67420; this is that figure rounded up to a multiple of 8, so
   the last four bytes carry no field. */
#define QORSIM_PR_SET_NAMED_SIZE  67424u

/* ---- messages to the repository server "pr" (msg_ver 1) ---- */

enum qorsim_pr_msg_code {
    /* Each number is a distance from PRCMD_LOOKUP_TABLE, so inserting a code in the middle would
       shift the later ones away from their commands. */
    QORSIM_PRM_READ_FILE = 15,
    QORSIM_PRM_WRITE_FILE = 16,
    QORSIM_PRM_FSYNC_FILE = 17,
    QORSIM_PRM_REMOVE_FILE = 18,
    QORSIM_PRM_COPY_FILE = 19,
    QORSIM_PRM_RENAME_FILE = 20,
    QORSIM_PRM_ROLL_FILE = 21,
    QORSIM_PRM_GET_LENGTH = 22,
    QORSIM_PRM_STOP = 23,
    QORSIM_PRM_TRANSITION = 24,
    QORSIM_PRM_SYNC_IDE = 25,
    QORSIM_PRM_GET_STATE = 26
};

enum qorsim_pr_state {
    QORSIM_PR_STATE_UNINIT = 0,
    QORSIM_PR_STATE_STARTING_UP = 1,
    QORSIM_PR_STATE_ON_IDE = 2,
    QORSIM_PR_STATE_ON_ADMIN_VOL = 3,
    QORSIM_PR_STATE_NO_SVR = 4,
    QORSIM_PR_STATE_IN_TROUBLE = 5
};

typedef struct qorsim_prm_read {
    char fname[QORSIM_PR_NAME_FIELD];
    /* Brings the 255-byte name up to 256 so that pos is aligned; the write and roll messages use
       the same filler. */
    uint8_t pad;
    uint32_t pos;
    uint32_t count;
} qorsim_prm_read_t;

typedef struct qorsim_prm_read_reply {
    int32_t error;
    int32_t pr_state;
    uint8_t nid;
    uint8_t pad[3];
    uint32_t count;
} qorsim_prm_read_reply_t;

typedef struct qorsim_prm_write {
    char fname[QORSIM_PR_NAME_FIELD];
    uint8_t pad;
    int32_t append;
    uint32_t pos;
    uint32_t count;
    int32_t sync_when_done;
} qorsim_prm_write_t;

typedef struct qorsim_prm_write_reply {
    int32_t error;
    uint32_t count;
    uint32_t len;
} qorsim_prm_write_reply_t;

typedef struct qorsim_prm_two_names {
    char old_fname[QORSIM_PR_NAME_FIELD];
    /* Both members are byte arrays, so nothing is padded: this name starts at the odd offset 255
       and the record is 510 bytes, not 512. */
    char new_fname[QORSIM_PR_NAME_FIELD];
} qorsim_prm_two_names_t;

typedef struct qorsim_prm_roll {
    char fname[QORSIM_PR_NAME_FIELD];
    uint8_t pad;
    int32_t num_files;
} qorsim_prm_roll_t;

typedef struct qorsim_prm_len_reply {
    int32_t error;
    uint32_t len;
} qorsim_prm_len_reply_t;

typedef struct qorsim_prm_state_reply {
    int32_t state;
    uint8_t nid;
    uint8_t pad[3];
} qorsim_prm_state_reply_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_prm_read_t) == 264, "pr_read_file_msg_t size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_prm_read_t, pos) == 256, "read pos");
QORSIM_STATIC_ASSERT(sizeof(qorsim_prm_read_reply_t) == 16, "read reply size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_prm_read_reply_t, count) == 12, "read reply count");
QORSIM_STATIC_ASSERT(sizeof(qorsim_prm_write_t) == 272, "pr_write_file_msg_t size");
QORSIM_STATIC_ASSERT(offsetof(qorsim_prm_write_t, append) == 256, "write append");
QORSIM_STATIC_ASSERT(offsetof(qorsim_prm_write_t, sync_when_done) == 268, "write sync");
QORSIM_STATIC_ASSERT(sizeof(qorsim_prm_write_reply_t) == 12, "write reply size");
QORSIM_STATIC_ASSERT(sizeof(qorsim_prm_two_names_t) == 510, "copy/rename size");
QORSIM_STATIC_ASSERT(sizeof(qorsim_prm_roll_t) == 260, "roll size");
QORSIM_STATIC_ASSERT(sizeof(qorsim_prm_len_reply_t) == 8, "get_length reply size");
QORSIM_STATIC_ASSERT(sizeof(qorsim_prm_state_reply_t) == 8, "get_state reply size");

#ifdef __cplusplus
}
#endif

#endif
