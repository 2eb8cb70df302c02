/*
 * Mirrored layouts of the node file service "<N>.node" as far as the
 * stand-in's fsvc role serves it: read (code 1), write (2), rename (3) and
 * remove (4), and the answer to a request of a newer version.  Message
 * version 1; native byte order, 32-bit int.  C and C++.
 */
#ifndef QORSIM_FSVC_H
#define QORSIM_FSVC_H

#include "qorsim/layouts.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QORSIM_FS_VERSION  1
#define QORSIM_FS_NAME_LEN 200

enum qorsim_fs_code { QORSIM_FS_READ = 1, QORSIM_FS_WRITE = 2, QORSIM_FS_RENAME = 3, QORSIM_FS_REMOVE = 4 };

typedef struct qorsim_fs_read {
    char fname[QORSIM_FS_NAME_LEN];
    int32_t pos;
    int32_t len;
} qorsim_fs_read_t;

typedef struct qorsim_fs_read_reply {
    int32_t err;
    int32_t len; /* bytes read; the data follows */
} qorsim_fs_read_reply_t;

typedef struct qorsim_fs_write {
    char fname[QORSIM_FS_NAME_LEN];
    int32_t openflags; /* added to write-only and create */
    int32_t mode;
    int32_t pos; /* -1: at the end */
    int32_t len; /* the data follows */
} qorsim_fs_write_t;

typedef struct qorsim_fs_write_reply {
    int32_t err;
    int32_t len;
} qorsim_fs_write_reply_t;

typedef struct qorsim_fs_rename {
    char fromname[QORSIM_FS_NAME_LEN];
    char toname[QORSIM_FS_NAME_LEN];
} qorsim_fs_rename_t;

typedef struct qorsim_fs_remove {
    int32_t remove_directories; /* the NUL-terminated name follows */
} qorsim_fs_remove_t;

typedef struct qorsim_fs_err_reply {
    int32_t err;
} qorsim_fs_err_reply_t;

typedef struct qorsim_fs_invalid_version {
    uint32_t max_version;
} qorsim_fs_invalid_version_t;

QORSIM_STATIC_ASSERT(sizeof(qorsim_fs_read_t) == 208, "fs read");
QORSIM_STATIC_ASSERT(offsetof(qorsim_fs_read_t, pos) == 200, "fs read pos");
QORSIM_STATIC_ASSERT(sizeof(qorsim_fs_read_reply_t) == 8, "fs read reply");
QORSIM_STATIC_ASSERT(sizeof(qorsim_fs_write_t) == 216, "fs write");
QORSIM_STATIC_ASSERT(offsetof(qorsim_fs_write_t, openflags) == 200, "fs write openflags");
QORSIM_STATIC_ASSERT(offsetof(qorsim_fs_write_t, pos) == 208, "fs write pos");
QORSIM_STATIC_ASSERT(sizeof(qorsim_fs_write_reply_t) == 8, "fs write reply");
QORSIM_STATIC_ASSERT(sizeof(qorsim_fs_rename_t) == 400, "fs rename");
QORSIM_STATIC_ASSERT(sizeof(qorsim_fs_remove_t) == 4, "fs remove");
QORSIM_STATIC_ASSERT(sizeof(qorsim_fs_invalid_version_t) == 4, "fs invalid version");

#ifdef __cplusplus
}
#endif

#endif /* QORSIM_FSVC_H */
