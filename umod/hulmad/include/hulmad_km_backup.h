/*
 * The key manager's backup text: the request and reply of the backup and
 * restore calls, the password-derived cipher, the enciphered external
 * record, and the reader of a text given back for a restore.
 *
 * The backup text (version 4), at km_backup_data:
 *   state text   39   version-4 state text, key count 2
 *   L             8   decimal, leading zeros
 *   local backup  L   the local key manager's blob (0 with the external one)
 *   T             8   decimal; only with the external part
 *   external     2n   lower-case hex of the n enciphered bytes of the record
 *   NUL           1   the rest of the data area is zero
 * Version 3 is a 37-character state text followed by the local backup up
 * to the terminating NUL.
 *
 * The external record, 59 + T bytes before enciphering:
 *   0   8     CRC-32 (build_crc32) of bytes 8 to the end, lower-case hex
 *   8   40    five lengths of 8 digits: configuration, client certificate,
 *             client key, client CA bundle, server CA bundle; T their sum
 *   48  11    system serial number, right-aligned with blanks
 *   59  ...   the five parts in that order
 *
 * Invariants of the reader, each checked in 64 bits before a byte is
 * copied or deciphered:
 *   R1. every decimal field is 8 (or 4) digits; anything else refuses;
 *   R2. the state text, L, the local backup, T and the hex part lie
 *       within the request's data area (mc_size - 1184);
 *   R3. the record's 59 + T bytes lie within the deciphered buffer, and
 *       the five parts within the bytes actually deciphered;
 *   R4. derived key and vector and the plain record are wiped before
 *       their memory is given back.
 *
 * The derivation (EVP_BytesToKey, SHA-1, count 2, a fixed salt; CBC
 * without a tag) is the format that stored backups rely on.
 */
#ifndef HULMAD_KM_BACKUP_H
#define HULMAD_KM_BACKUP_H

#include <stddef.h>
#include <stdint.h>
#include <openssl/evp.h>

#include "hulmad_km.h"
#include "qor_mcall.h"
#include "qor_status.h"
#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#define HM_KMB_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define HM_KMB_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#define KM_PASSWORD_LEN 32

typedef struct __attribute__((packed)) mcall_km_backup {
    mcall_t hdr;
    qor_u32 km_session_type;
    char km_password[KM_PASSWORD_LEN];
    char km_backup_data[];
} mcall_km_backup_t;
HM_KMB_STATIC_ASSERT(offsetof(mcall_km_backup_t, km_session_type) == 1148, "km_session_type");
HM_KMB_STATIC_ASSERT(offsetof(mcall_km_backup_t, km_password) == 1152, "km_password");
HM_KMB_STATIC_ASSERT(offsetof(mcall_km_backup_t, km_backup_data) == 1184, "km_backup_data");
#define KM_BACKUP_HDR_LEN 1184u

#define KM_BKP_FIELD_LEN    8
#define KM_BKP_FIELD_MAX    99999999ull
#define KM_BKP_KEY_COUNT    2
#define KM_EXT_HEADER_LEN   59
#define KM_EXT_CRC_LEN      8
#define KM_EXT_SERIAL_OFF   48
#define KM_EXT_PARTS        5
#define KM_BKP_CIPHER_EXTRA 32 /* cipher output room beyond the input */
#define KM_BKP_CERT_FILES   4
#define KM_BKP_NO_MEMORY    2 /* decrypt_buffer_using_password: no buffer */
/* A restore's certificate copies, beneath each node's root:
 * KM_RESTORE_DIR "<time>" and the certificate's own path. */
#define KM_RESTORE_DIR "/var/opt/qor/km_restore/"

/* The parts of the record in order; the certificate files are parts 1 to 4. */
enum km_ext_part { KM_EXT_CONFIG = 0, KM_EXT_CERT = 1, KM_EXT_KEY = 2, KM_EXT_CA = 3, KM_EXT_SERVER_CA = 4 };

/* ---- the cipher ---- */

/* Key and vector from password + system serial number; initialises the
 * contexts given (either may be NULL).  0, or 1 for a password of more
 * than 32 characters or a cipher failure. */
int generate_key_from_password(const char *password, EVP_CIPHER_CTX *encrypt_context,
                               EVP_CIPHER_CTX *decrypt_context);
/* A new buffer (length + 32 bytes) with the ciphertext, the caller frees
 * it; NULL when no memory is left or the cipher fails. */
unsigned char *encrypt_buffer(EVP_CIPHER_CTX *context, int *out_length, const unsigned char *data,
                              int length);
/* Deciphers into out (length + 32 bytes); *out_length is the bytes
 * written.  The final padding's outcome is not used: 0 unless an update
 * fails. */
int decrypt_buffer(EVP_CIPHER_CTX *context, int *out_length, const unsigned char *data, int length,
                   unsigned char *out);
/* Enciphers the record and writes its hexadecimal text and a NUL at
 * *text_position, which moves to the NUL; 0, or 1 when the cipher fails
 * or the text would reach text_end. */
int encrypt_buffer_using_password(const char *password, const unsigned char *record, size_t length,
                                  char **text_position, const char *text_end);
/* Deciphers hex_length characters of hexadecimal pairs (a pair beginning
 * with a NUL is skipped) into out, which holds hex_length / 2 + 32 bytes
 * and is zeroed first; *out_length the bytes deciphered.  0, 1 for a
 * pair that is not hexadecimal or a failed derivation or cipher. */
int decrypt_buffer_using_password(const char *password, const char *hex_text, size_t hex_length,
                                  unsigned char *out, size_t *out_length);

/* ---- writing ---- */

/* 8 decimal digits at *position, which advances by 8; -1 (position
 * unchanged) when one is not a digit.  The caller holds 8 bytes there. */
int64_t read_filesize(const char **position);
/* The data area of a backup: L + 48, plus 3 x (59 + T) + 8 with the
 * external part; 0 when a length does not fit its 8 digits. */
size_t km_backup_area_size(qor_u64 local_length, qor_u64 external_total, int with_external);
/* The external record: the zeroed 59 + T bytes for these five lengths
 * with lengths and serial number written (NULL without memory; the caller
 * frees it with km_ext_record_free), the place of a part, and the CRC put
 * in front once the parts are in. */
unsigned char *km_ext_record_alloc(const qor_u64 lengths[KM_EXT_PARTS], const char *serial,
                                   size_t *record_length);
unsigned char *km_ext_record_part(unsigned char *record, const qor_u64 lengths[KM_EXT_PARTS], int part);
void km_ext_record_seal(unsigned char *record, size_t record_length);
void km_ext_record_free(unsigned char *record, size_t record_length);

/* Writes the whole text into the zeroed data area: state text, L, the
 * local blob, and with a record T and its enciphered hex; 0 or 1. */
int km_backup_write_text(char *area, size_t area_length, const char *state_text, const void *local,
                         size_t local_length, const unsigned char *record, size_t record_length,
                         const char *password);

/* ---- reading a text given back ---- */

typedef struct km_restore_text {
    unsigned version; /* 3 or 4 */
    qor_u32 flags;
    char serial[KM_SERNUM_FIELD + 1]; /* 11-character form */
    qor_u32 keystore_length;
    qor_u32 key_count;
    qor_u32 seq[2]; /* the older first */
    const char *local;
    size_t local_length;
    const char *rest; /* after the local backup (version 4) */
    size_t rest_length;
} km_restore_text_t;

/* The state text: version, serial number against the system's, key count
 * (restore steps 2 to 4).  0, else the status with the text in ertxt. */
status_t km_restore_read_state(const char *data, size_t data_length, const char *system_serial,
                               km_restore_text_t *text, char ertxt[MC_ERTXT_LEN]);
/* Where the local backup lies (step 6). */
status_t km_restore_find_local(const char *data, size_t data_length, km_restore_text_t *text,
                               char ertxt[MC_ERTXT_LEN]);

typedef struct km_restore_ext {
    unsigned char *plain; /* zeroed, plain_size bytes; wiped by km_restore_ext_free */
    size_t plain_size;
    size_t plain_length; /* bytes deciphered */
    qor_u64 total;       /* T of the text */
    qor_u64 lengths[KM_EXT_PARTS];
    const unsigned char *part[KM_EXT_PARTS];
} km_restore_ext_t;

/* T, the hex part deciphered with the password, and the record's checks
 * (step 10).  0, else the status with the text in ertxt; ext is to be
 * given to km_restore_ext_free in every case. */
status_t km_restore_open_external(const km_restore_text_t *text, const char *password,
                                  const char *system_serial, km_restore_ext_t *ext, char ertxt[MC_ERTXT_LEN]);
/* The checks of a deciphered record alone: CRC, the lengths against T,
 * serial number, configuration size, parts within the deciphered bytes. */
status_t km_restore_check_record(km_restore_ext_t *ext, const char *system_serial, char ertxt[MC_ERTXT_LEN]);
void km_restore_ext_free(km_restore_ext_t *ext);

/* ---- the calls ---- */

/* Writes a file on a node through its file service, created and
 * truncated, mode 0600; 0, or 1 when the node reports an error or writes
 * fewer bytes. */
int write_file_to_node(node_t node, const char *path, const void *data, size_t length);
/* A restore's certificate copies (those beneath KM_RESTORE_DIR) off every
 * live node (hulmad_km_calls.cpp). */
void remove_restore_files(const km_ekmconfig_t *config);
status_t mcall_km_backup(mcall_t **hdr);
status_t mcall_km_restore(mcall_t **hdr);

#ifdef __cplusplus
}
#endif

#endif /* HULMAD_KM_BACKUP_H */
