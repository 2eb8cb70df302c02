/*
 * The repository's tables: result codes and their texts, table and
 * transaction identifiers, the typed ioctl records of the table commands
 * (each buffer begins with the iohdr_t and is written over by the reply),
 * and the table, transaction, entry and walk calls.  Each call is one
 * ioctl (or a short series) and keeps no state in the process.
 */
#ifndef QOR_PR_H
#define QOR_PR_H

#include <stddef.h>

#include "qor_ioctl.h"
#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
/* C++ spells the compile-time check static_assert and C11 spells it _Static_assert, so one macro
   lets C and C++ callers compile the same layout checks. A failed check stops the build. */
#define QOR_PR_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define QOR_PR_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* These numbers travel in the err field of the replies, so they are written out rather than left
   to counting. Inserting a code in the middle would renumber the later ones and shift their rows
   in pr_errors; a new code belongs before PR_LAST_ERR, which then moves up by one. */
typedef enum pr_error {
    PR_SUCCESS = 0,
    PR_FAIL = 1,
    PR_TABLE_EXISTS = 2,
    PR_TABLE_BUSY = 3,
    PR_READONLY_TRANS = 4,
    PR_NOMEM = 5,
    PR_INVAL_NAME = 6,
    PR_INVAL_TABLEID = 7,
    PR_INVAL_TRANSID = 8,
    PR_INVAL_KEY = 9,
    PR_BLOCKED = 10,
    PR_EIO = 11,
    PR_NO_MORE_KEYS = 12,
    PR_INVAL_VERSION = 13,
    PR_STALE_TABLEID = 14,
    PR_STALE_TRANSID = 15,
    PR_CRC_MISMATCH = 16,
    PR_NO_SVR = 17,
    PR_CANTREPLICATE = 18,
    PR_STATECHANGE = 19,
    PR_AT_MAX_VALUES = 20,
    /* An end mark with no text of its own: the codes 0 to 20 give pr_errors 21 rows, so a value
       must be checked as at least 0 and below PR_LAST_ERR before it is used as an index. */
    PR_LAST_ERR = 21
} pr_error_t;

/* C lets the compiler choose the width of an enum, and a short-enum option could shrink it to one
   byte. The replies count on four: err stands at 592 and the next field at 596. */
QOR_PR_STATIC_ASSERT(sizeof(pr_error_t) == 4, "pr_error_t is 32 bits");

/* Row n carries code n. */
typedef struct pr_errinfo {
    /* The code is stored although the row number implies it, so that a misplaced row can be
       detected by comparing the two. */
    pr_error_t err;
    const char *str;
} pr_errinfo_t;

extern const pr_errinfo_t pr_errors[PR_LAST_ERR];

/* An open table or a transaction; opaque to the client, copied whole. */
typedef struct pr_id {
    /* One byte, filled up by pad so that incn falls on offset 4 without hidden padding. */
    node_t nid;
    qor_u8 pad[3];
    qor_u32 incn;
    qor_i32 pr_pid;
    qor_i32 pr_transition_incn;
    qor_u32 id;
    qor_u32 tid;
} pr_id;

/* Both names stand for the same struct, so the compiler accepts a table where a transaction is
   wanted. Check the argument order at each call: pr_read_value takes the transaction first,
   pr_iterate_open_table the table first. */
typedef pr_id pr_tableid;
typedef pr_id pr_transid;

/* 1 + 3 bytes and five 32-bit fields make 24. Records that embed the struct depend on it: a
   transid at 592 puts the tableid at 616 and the keylen at 640. */
QOR_PR_STATIC_ASSERT(sizeof(pr_id) == 24, "pr_id size");
QOR_PR_STATIC_ASSERT(offsetof(pr_id, incn) == 4, "pr_id incn");
QOR_PR_STATIC_ASSERT(offsetof(pr_id, pr_pid) == 8, "pr_id pr_pid");
QOR_PR_STATIC_ASSERT(offsetof(pr_id, pr_transition_incn) == 12, "pr_id pr_transition_incn");
QOR_PR_STATIC_ASSERT(offsetof(pr_id, id) == 16, "pr_id id");
QOR_PR_STATIC_ASSERT(offsetof(pr_id, tid) == 20, "pr_id tid");

/* Single bits, to be joined with |; the next unused bit is 8. */
#define PRFLG_CREATE    1
#define PRFLG_REPLICATE 2
#define PRFLG_LARGE     4

/* Plain values, not bits to be joined; a zeroed mode field matches neither. */
#define PR_MODE_RO 1
#define PR_MODE_RW 2

/* Sizes the key array inside the records, so a change moves what stands behind it: in
   pr_set_entry_req the key starts at 644 and valuelen follows at 644 + 1024 = 1668. */
#define PR_MAX_KEY_LEN    1024
/* A record with a value array takes more than 65536 bytes, which matters when its buffer is placed
   on a small stack. */
#define PR_MAX_VALUE_LEN  65536
/* One less than the field, which leaves a byte for the closing NUL. */
#define PR_MAX_NAME_LEN   254
#define PR_NAME_FIELD_LEN 255
/* Bounds the array in pr_start_trans_req, whose size follows from it: 608 + 8 * 24 = 800. */
#define PR_MAX_TABLES     8

/* ---- ioctl records (offsets from the buffer's start) ---- */

typedef struct pr_lookup_table_req {
    iohdr_t hdr;
    node_t s_nid;
    qor_u8 pad[3];
    qor_u32 s_incn;
    int flags;
    char table_name[PR_NAME_FIELD_LEN];
} pr_lookup_table_req_t;
/* Create and lookup share one layout for request and reply, so a field added for one appears in
   the other. */
typedef pr_lookup_table_req_t pr_create_table_req_t;

/* Laid over the request in the same buffer: err lands on s_nid, tableid starts on s_incn, and
   created and keys_cnt fall inside table_name. A buffer that has been answered must be filled
   again before it is sent again. */
typedef struct pr_lookup_table_reply {
    iohdr_t hdr;
    pr_error_t err;
    pr_tableid tableid;
    int created;
    qor_u32 keys_cnt;
} pr_lookup_table_reply_t;
typedef pr_lookup_table_reply_t pr_create_table_reply_t;

typedef struct pr_remove_table_req {
    iohdr_t hdr;
    node_t s_nid;
    qor_u8 pad[3];
    qor_u32 s_incn;
    pr_tableid tableid;
} pr_remove_table_req_t;
typedef pr_remove_table_req_t pr_release_table_req_t;

/* The reply of every command without data beyond err. */
typedef struct pr_remove_table_reply {
    iohdr_t hdr;
    pr_error_t err;
    /* Makes the last four bytes explicit: 592 + 4 + 4 = 600, a multiple of the record's 8-byte
       alignment. */
    qor_u32 pad;
} pr_remove_table_reply_t;
typedef pr_remove_table_reply_t pr_status_reply_t;

typedef struct pr_start_trans_req {
    iohdr_t hdr;
    node_t s_nid;
    qor_u8 pad[3];
    qor_u32 s_incn;
    int mode;
    /* Tells how many leading slots of tableids are in use; the record has its full size whatever
       the count. More than PR_MAX_TABLES would run past the array, so the count must be bounded
       before the ids are copied in. */
    int num_tableids;
    pr_tableid tableids[PR_MAX_TABLES];
} pr_start_trans_req_t;

typedef struct pr_start_trans_reply {
    iohdr_t hdr;
    pr_error_t err;
    pr_transid transid;
} pr_start_trans_reply_t;

typedef struct pr_commit_trans_req {
    iohdr_t hdr;
    node_t s_nid;
    qor_u8 pad[3];
    qor_u32 s_incn;
    pr_transid transid;
} pr_commit_trans_req_t;
typedef pr_commit_trans_req_t pr_rollback_trans_req_t;

typedef struct pr_read_value_req {
    iohdr_t hdr;
    pr_transid transid;
    pr_tableid tableid;
    /* The key is counted bytes, not a string, and may contain zeros. Its array keeps the full 1024
       bytes even for a short key, so later fields have fixed offsets. */
    qor_u32 keylen;
    qor_u8 key[PR_MAX_KEY_LEN];
} pr_read_value_req_t;
/* Same request as a read, but the answer is only a status, so its buffer is PR_REMOVE_ENTRY_SIZE
   (1672) and not the 66136 bytes of a read. */
typedef pr_read_value_req_t pr_remove_entry_req_t;

typedef struct pr_read_value_reply {
    iohdr_t hdr;
    pr_error_t err;
    /* pr_read_value passes the whole length on to its caller, which may be more than the caller's
       room: with room for 100 bytes and a value of 300, the caller sees 300 but has at most 100
       bytes to look at. */
    qor_u32 valuelen;
    qor_u8 value[PR_MAX_VALUE_LEN];
} pr_read_value_reply_t;
typedef pr_read_value_reply_t pr_read_value_table_reply_t;

typedef struct pr_reset_key_ctr_req {
    iohdr_t hdr;
    pr_transid transid;
    pr_tableid tableid;
} pr_reset_key_ctr_req_t;
/* Neither request carries a position or a previous key. The place of a key walk is therefore not
   in the buffer, and the process keeps none either. */
typedef pr_reset_key_ctr_req_t pr_read_next_key_req_t;

typedef struct pr_read_next_key_reply {
    iohdr_t hdr;
    pr_error_t err;
    qor_u32 keylen;
    qor_u8 key[PR_MAX_KEY_LEN];
} pr_read_next_key_reply_t;

typedef struct pr_set_entry_req {
    iohdr_t hdr;
    pr_transid transid;
    pr_tableid tableid;
    qor_u32 keylen;
    qor_u8 key[PR_MAX_KEY_LEN];
    /* Stands behind the full key array, at 1668 even when keylen is 3; the value likewise starts
       at 1672. */
    qor_u32 valuelen;
    qor_u8 value[PR_MAX_VALUE_LEN];
} pr_set_entry_req_t;

/* The flags stand behind the key here, unlike in the other by-name requests. */
typedef struct pr_remove_entry_table_req {
    iohdr_t hdr;
    char table_name[PR_NAME_FIELD_LEN];
    /* Brings the 255-byte name to 256, so that keylen falls on the aligned offset 592 + 256 = 848. */
    qor_u8 pad;
    qor_u32 keylen;
    qor_u8 key[PR_MAX_KEY_LEN];
    int flags;
} pr_remove_entry_table_req_t;

typedef struct pr_read_value_table_req {
    iohdr_t hdr;
    char table_name[PR_NAME_FIELD_LEN];
    qor_u8 pad;
    int flags;
    qor_u32 keylen;
    qor_u8 key[PR_MAX_KEY_LEN];
} pr_read_value_table_req_t;

/* The value ends at 1884 + 65536 = 67420, and the 8-byte alignment rounds the record up to 67424,
   the size checked below. */
typedef struct pr_set_entry_table_req {
    iohdr_t hdr;
    char table_name[PR_NAME_FIELD_LEN];
    qor_u8 pad;
    int flags;
    qor_u32 keylen;
    qor_u8 key[PR_MAX_KEY_LEN];
    qor_u32 valuelen;
    qor_u8 value[PR_MAX_VALUE_LEN];
} pr_set_entry_table_req_t;

/* Buffer sizes: the larger of request and reply. */
#define PR_LOOKUP_TABLE_SIZE       864
#define PR_REMOVE_TABLE_SIZE       624
#define PR_START_TRANS_SIZE        800
#define PR_COMMIT_TRANS_SIZE       624
/* Here the reply decides: 600 + 65536 = 66136, while the request needs only 1672. A buffer sized
   by the request would be overrun by the answer. */
#define PR_READ_VALUE_SIZE         66136
#define PR_RESET_KEY_CTR_SIZE      640
#define PR_READ_NEXT_KEY_SIZE      1624
#define PR_SET_ENTRY_SIZE          67208
/* The key ends at 644 + 1024 = 1668, rounded up to 1672; the 600-byte status reply fits inside. */
#define PR_REMOVE_ENTRY_SIZE       1672
#define PR_REMOVE_ENTRY_TABLE_SIZE 1880
#define PR_READ_VALUE_TABLE_SIZE   66136
#define PR_SET_ENTRY_TABLE_SIZE    67424

/* Directly behind the header in all the reply records, so the result can be read before the rest
   of the reply is interpreted. Until a reply is written, these bytes still hold request data such
   as s_nid or the start of a transid. */
#define PR_REPLY_ERR_OFF 592

/* The offsets are a binary contract with the receiver of the ioctl. When a check fails after an
   edit, the struct has drifted; changing the number only hides that. */
QOR_PR_STATIC_ASSERT(offsetof(pr_lookup_table_req_t, s_nid) == 592, "lookup s_nid");
QOR_PR_STATIC_ASSERT(offsetof(pr_lookup_table_req_t, s_incn) == 596, "lookup s_incn");
QOR_PR_STATIC_ASSERT(offsetof(pr_lookup_table_req_t, flags) == 600, "lookup flags");
QOR_PR_STATIC_ASSERT(offsetof(pr_lookup_table_req_t, table_name) == 604, "lookup table_name");
QOR_PR_STATIC_ASSERT(sizeof(pr_lookup_table_req_t) <= PR_LOOKUP_TABLE_SIZE, "lookup size");
QOR_PR_STATIC_ASSERT(offsetof(pr_lookup_table_reply_t, err) == PR_REPLY_ERR_OFF, "lookup err");
QOR_PR_STATIC_ASSERT(offsetof(pr_lookup_table_reply_t, tableid) == 596, "lookup tableid");
QOR_PR_STATIC_ASSERT(offsetof(pr_lookup_table_reply_t, created) == 620, "lookup created");
QOR_PR_STATIC_ASSERT(offsetof(pr_lookup_table_reply_t, keys_cnt) == 624, "lookup keys_cnt");
QOR_PR_STATIC_ASSERT(offsetof(pr_remove_table_req_t, s_incn) == 596, "remove s_incn");
QOR_PR_STATIC_ASSERT(offsetof(pr_remove_table_req_t, tableid) == 600, "remove tableid");
QOR_PR_STATIC_ASSERT(sizeof(pr_remove_table_req_t) == PR_REMOVE_TABLE_SIZE, "remove size");
QOR_PR_STATIC_ASSERT(sizeof(pr_remove_table_reply_t) == 600, "remove reply size");
QOR_PR_STATIC_ASSERT(offsetof(pr_remove_table_reply_t, err) == PR_REPLY_ERR_OFF, "status err");
QOR_PR_STATIC_ASSERT(offsetof(pr_start_trans_req_t, mode) == 600, "start mode");
QOR_PR_STATIC_ASSERT(offsetof(pr_start_trans_req_t, num_tableids) == 604, "start num_tableids");
QOR_PR_STATIC_ASSERT(offsetof(pr_start_trans_req_t, tableids) == 608, "start tableids");
QOR_PR_STATIC_ASSERT(sizeof(pr_start_trans_req_t) == PR_START_TRANS_SIZE, "start size");
QOR_PR_STATIC_ASSERT(offsetof(pr_start_trans_reply_t, transid) == 596, "start transid");
QOR_PR_STATIC_ASSERT(offsetof(pr_commit_trans_req_t, transid) == 600, "commit transid");
QOR_PR_STATIC_ASSERT(sizeof(pr_commit_trans_req_t) == PR_COMMIT_TRANS_SIZE, "commit size");
QOR_PR_STATIC_ASSERT(offsetof(pr_read_value_req_t, transid) == 592, "read transid");
QOR_PR_STATIC_ASSERT(offsetof(pr_read_value_req_t, tableid) == 616, "read tableid");
QOR_PR_STATIC_ASSERT(offsetof(pr_read_value_req_t, keylen) == 640, "read keylen");
QOR_PR_STATIC_ASSERT(offsetof(pr_read_value_req_t, key) == 644, "read key");
/* Compared with <= since the buffer size is an upper bound for request and reply, not the exact
   size of one struct. */
QOR_PR_STATIC_ASSERT(sizeof(pr_remove_entry_req_t) <= PR_REMOVE_ENTRY_SIZE, "remove entry size");
QOR_PR_STATIC_ASSERT(offsetof(pr_read_value_reply_t, valuelen) == 596, "read valuelen");
QOR_PR_STATIC_ASSERT(offsetof(pr_read_value_reply_t, value) == 600, "read value");
QOR_PR_STATIC_ASSERT(sizeof(pr_read_value_reply_t) == PR_READ_VALUE_SIZE, "read size");
QOR_PR_STATIC_ASSERT(sizeof(pr_reset_key_ctr_req_t) == PR_RESET_KEY_CTR_SIZE, "reset size");
QOR_PR_STATIC_ASSERT(offsetof(pr_read_next_key_reply_t, keylen) == 596, "next keylen");
QOR_PR_STATIC_ASSERT(offsetof(pr_read_next_key_reply_t, key) == 600, "next key");
QOR_PR_STATIC_ASSERT(sizeof(pr_read_next_key_reply_t) == PR_READ_NEXT_KEY_SIZE, "next size");
QOR_PR_STATIC_ASSERT(offsetof(pr_set_entry_req_t, keylen) == 640, "set keylen");
QOR_PR_STATIC_ASSERT(offsetof(pr_set_entry_req_t, key) == 644, "set key");
QOR_PR_STATIC_ASSERT(offsetof(pr_set_entry_req_t, valuelen) == 1668, "set valuelen");
QOR_PR_STATIC_ASSERT(offsetof(pr_set_entry_req_t, value) == 1672, "set value");
QOR_PR_STATIC_ASSERT(sizeof(pr_set_entry_req_t) == PR_SET_ENTRY_SIZE, "set size");
QOR_PR_STATIC_ASSERT(offsetof(pr_remove_entry_table_req_t, table_name) == 592, "rment table_name");
QOR_PR_STATIC_ASSERT(offsetof(pr_remove_entry_table_req_t, keylen) == 848, "rment keylen");
QOR_PR_STATIC_ASSERT(offsetof(pr_remove_entry_table_req_t, key) == 852, "rment key");
QOR_PR_STATIC_ASSERT(offsetof(pr_remove_entry_table_req_t, flags) == 1876, "rment flags");
QOR_PR_STATIC_ASSERT(sizeof(pr_remove_entry_table_req_t) == PR_REMOVE_ENTRY_TABLE_SIZE, "rment size");
QOR_PR_STATIC_ASSERT(offsetof(pr_read_value_table_req_t, table_name) == 592, "rvt table_name");
QOR_PR_STATIC_ASSERT(offsetof(pr_read_value_table_req_t, flags) == 848, "rvt flags");
QOR_PR_STATIC_ASSERT(offsetof(pr_read_value_table_req_t, keylen) == 852, "rvt keylen");
QOR_PR_STATIC_ASSERT(offsetof(pr_read_value_table_req_t, key) == 856, "rvt key");
QOR_PR_STATIC_ASSERT(sizeof(pr_read_value_table_req_t) <= PR_READ_VALUE_TABLE_SIZE, "rvt size");
QOR_PR_STATIC_ASSERT(offsetof(pr_set_entry_table_req_t, flags) == 848, "set table flags");
QOR_PR_STATIC_ASSERT(offsetof(pr_set_entry_table_req_t, keylen) == 852, "set table keylen");
QOR_PR_STATIC_ASSERT(offsetof(pr_set_entry_table_req_t, key) == 856, "set table key");
QOR_PR_STATIC_ASSERT(offsetof(pr_set_entry_table_req_t, valuelen) == 1880, "set table valuelen");
QOR_PR_STATIC_ASSERT(offsetof(pr_set_entry_table_req_t, value) == 1884, "set table value");
QOR_PR_STATIC_ASSERT(sizeof(pr_set_entry_table_req_t) == PR_SET_ENTRY_TABLE_SIZE, "set table size");

/* One entry as a walk hands it to its callback (in memory only). */
typedef struct pr_keyvalue {
    /* The ids come along so that a callback can make further calls on the same table and
       transaction without packing them into arg. */
    pr_tableid *tableid;
    pr_transid *transid;
    qor_u32 keylen;
    qor_u32 valuelen;
    void *key;
    void *value;
} pr_keyvalue_t;

/* 0 goes on, anything else ends the walk. */
typedef int (*pr_iterate_cb_t)(pr_keyvalue_t *kv, void *arg);

/* ---- tables and transactions ---- */
pr_error_t pr_lookup_table(const char *tablename, int flags, pr_tableid *tableid);
/* The lookup reply carries the key count beside the table id, so one call yields both. */
pr_error_t pr_lookup_table_keyscnt(const char *tablename, int flags, qor_u32 *keys_cnt, pr_tableid *tableid);
pr_error_t pr_create_table(const char *tablename, int flags, pr_tableid *tableid);
/* The id is passed by value: the caller's copy keeps its old contents after a remove or release
   and must not be used as an open table any more. */
pr_error_t pr_remove_table(pr_tableid tableid);
pr_error_t pr_release_table(pr_tableid tableid);
/* Takes at most PR_MAX_TABLES tables, the number of slots in the request. A transaction started
   here is ended with pr_commit_trans or pr_rollback_trans. */
pr_error_t pr_start_trans(pr_tableid *tableids, int num_tableids, int mode, pr_transid *transid);
pr_error_t pr_commit_trans(pr_transid transid);
pr_error_t pr_rollback_trans(pr_transid transid);

/* ---- entries ---- */
/* *valuelen: in, the room in value; out, the value's whole length. */
pr_error_t pr_read_value(pr_transid transid, pr_tableid tableid, const void *key, qor_u32 keylen, void *value,
                         qor_u32 *valuelen);
pr_error_t pr_key_exists(pr_transid transid, pr_tableid tableid, const void *key, qor_u32 keylen,
                         int *exists);
/* Goes before the first pr_read_next_key of a walk, so that the walk starts from the first key;
   PR_NO_MORE_KEYS marks its end. */
pr_error_t pr_reset_key_ctr(pr_transid transid, pr_tableid tableid);
/* key: PR_MAX_KEY_LEN bytes of room. */
pr_error_t pr_read_next_key(pr_transid transid, pr_tableid tableid, void *key, qor_u32 *keylen);
pr_error_t pr_set_entry(pr_transid transid, pr_tableid tableid, const void *key, qor_u32 keylen,
                        const void *value, qor_u32 valuelen);
pr_error_t pr_remove_entry(pr_transid transid, pr_tableid tableid, const void *key, qor_u32 keylen);

/* By table name, each in one implicit transaction. */
pr_error_t pr_read_value_table(const char *table_name, int flags, const void *key, qor_u32 keylen,
                               void *value, qor_u32 *valuelen);
/* Since each call is a transaction of its own, two calls are not atomic together: another client
   may act between them. Changes that belong together need pr_start_trans and pr_set_entry. */
pr_error_t pr_set_entry_table(const char *table_name, int flags, const void *key, qor_u32 keylen,
                              const void *value, qor_u32 valuelen);
/* flags comes last here but second in the read and set calls. */
pr_error_t pr_remove_entry_table(const char *table_name, const void *key, qor_u32 keylen, int flags);

/* Retried while the result is PR_TABLE_BUSY; tries <= 0: PR_FAIL, no call. */
pr_error_t pr_start_trans_retry(pr_tableid *tableids, int num_tableids, int mode, pr_transid *transid,
                                int tries, int retry_sleep);
/* *valuelen is both input and output, so a caller with a loop of its own must set it back to the
   room in value before calling again. */
pr_error_t pr_read_value_table_retry(const char *table_name, int flags, const void *key, qor_u32 keylen,
                                     void *value, qor_u32 *valuelen, int tries, int retry_sleep);
/* tries, retry_sleep and flags are all int, so a wrong order compiles without complaint; flags
   stands last, after the two retry arguments. */
pr_error_t pr_remove_entry_table_retry(const char *table_name, const void *key, qor_u32 keylen, int tries,
                                       int retry_sleep, int flags);

/* ---- walks ---- */
pr_error_t pr_iterate_open_table(pr_tableid *tableid, pr_transid *transid, pr_iterate_cb_t cb, void *arg);
/* Takes a name and a mode (PR_MODE_RO or PR_MODE_RW) in place of the open table and running
   transaction that pr_iterate_open_table expects from its caller. */
pr_error_t pr_iterate_table(const char *tablename, int mode, pr_iterate_cb_t cb, void *arg);

/* ---- texts ---- */
const char *pr_err_to_string(pr_error_t err);
void pr_check_error_table(void);

#ifdef __cplusplus
}
#endif

#endif /* QOR_PR_H */
