/*
 * The key manager of the node server: the key and keystore buffers with
 * their state, the repository table "dar_km_table" and its state text,
 * sessions with the local key manager, the external key manager's
 * configuration and certificates, and the management calls 503 to 511.
 * Everything here is guarded by km_mutex.
 */
#ifndef HULMAD_KM_H
#define HULMAD_KM_H

#include <stddef.h>

#include "qor_lock.h"
#include "qor_mcall.h"
#include "qor_pr.h"
#include "qor_status.h"
#include "qor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum km_session_type {
    KMST_LKM_DAR = 1,
    KMST_LKM_DAR_RESTORE = 2,
    KMST_EKM_DAR = 3,
    KMST_EKM_DAR_RESTORE = 4,
    KMST_KM_DAR = 5,
    KMST_KM_DAR_RESTORE = 6,
} km_session_type_t;

typedef enum km_state {
    KM_STATE_NORMAL = 0,
    KM_STATE_BACKUP_NEEDED = 1,
    KM_STATE_UNRECOGNIZED = 2,
    KM_STATE_EKM = 4,
    KM_STATE_TRANS_TO_EKM = 8,
} km_state_t;

typedef enum km_init_type {
    KM_INIT_UNINIT = 0,
    KM_INIT_READ = 1,
    KM_INIT_DONE = 2,
} km_init_type_t;

#define KM_MAX_KEYS        2
#define KM_KEY_MAX_LEN     256
#define KM_EKM_KEY_LEN     32
#define KM_KEYSTORE_MAX    4096
#define KM_SEQ_MAX         9999
#define KM_EKM_SERVERS     4
#define KM_EKM_NAME_LEN    1024
#define KM_EKM_PORT_LEN    6
#define KM_EKM_FIELD_LEN   255
#define KM_EKMCONFIG_SIZE  5633
#define KM_EKMCONFIG_SAVED 4613 /* count, servers, port, user, password */
#define KM_SERNUM_FIELD    11
#define KM_META_V4_LEN     39
#define KM_META_V3_LEN     37
#define KM_META_READ_MAX   4096
#define KM_CRED_LEN        32 /* user name and password buffers of a session */

#define DAR_KM_TABLE   "dar_km_table"
#define LKM_DAR_CFG    "/var/opt/qor/lkm_dar.cfg"
#define LKM_DAR_R_CFG  "/var/opt/qor/lkm_dar_restore.cfg"
#define LKM_KS_LIVE    "lkm_dar_keystore"
#define LKM_KS_RESTORE "lkm_dar_restore_keystore"

#define EKM_CLIENT_CERT "/etc/vorn/certs/ekm-client-cert.pem"
#define EKM_CLIENT_KEY  "/etc/vorn/certs/ekm-client-pkey.pem"
#define EKM_CLIENT_CA   "/etc/vorn/certs/ekm-client-ca_bundle.pem"
#define EKM_SERVER_CA   "/etc/vorn/certs/ekm-server-ca_bundle.pem"

/* The protected form of "ekm_pass": "QKP1" and hex of nonce, ciphertext
 * and tag under the key of this file beneath each node's root. */
#define EKM_PASS_KEY_FILE "/var/opt/qor/ekm_pass.key"
/* The five-character prefixes of the local key manager's credentials. */
#define LKM_CRED_FILE "/var/opt/qor/lkm_cred.conf"

typedef struct km_keyinfo {
    qor_u32 sequence_number;
    qor_u32 km_length;
    qor_u8 km_data[KM_KEY_MAX_LEN];
} km_keyinfo_t;

#pragma pack(push, 1)
typedef struct km_ekmconfig {
    qor_u8 ekmcount;
    union {
        char ekmserver[KM_EKM_SERVERS][KM_EKM_NAME_LEN];
        struct {
            char ekmprimary[KM_EKM_NAME_LEN];
            char ekmalternates[3 * KM_EKM_NAME_LEN];
        } kmip;
    };
    char ekmport[KM_EKM_PORT_LEN];
    char ekmuser[KM_EKM_FIELD_LEN];
    char ekmpass[KM_EKM_FIELD_LEN];
    char ekmcertfile[KM_EKM_FIELD_LEN];
    char ekmkeyfile[KM_EKM_FIELD_LEN];
    char ekmclientcafile[KM_EKM_FIELD_LEN];
    char ekmservercafile[KM_EKM_FIELD_LEN];
} km_ekmconfig_t;

typedef struct mcall_km_info {
    mcall_t hdr;
    qor_u32 km_session_type;
    qor_u32 km_misc_value;
    qor_u32 km_key_count;
    qor_u32 km_sequence_number[KM_MAX_KEYS];
} mcall_km_info_t;

typedef struct mcall_km_get_fips {
    mcall_t hdr;
    qor_u32 km_session_type;
    qor_u32 km_misc_value;
    qor_u32 km_key_count;
    km_ekmconfig_t km_ekmconfig;
    km_keyinfo_t km_keys[];
} mcall_km_get_fips_t;

typedef enum km_ekmconfig_type {
    KM_EKMCONFIG_SET = 0,
    KM_EKMCONFIG_ADD = 1,
    KM_EKMCONFIG_REMOVE = 2,
} km_ekmconfig_type_t;

typedef struct mcall_km_ekmconfig {
    mcall_t hdr;
    qor_u32 km_ekmconfigtype;
    km_ekmconfig_t km_ekmconfig;
    bool km_special;
} mcall_km_ekmconfig_t;

typedef struct mcall_fips_key {
    mcall_t hdr;
    char fk_keyname[22];
    km_ekmconfig_t fk_ekmconfig;
    char fk_pad; /* the record is 6804 bytes */
} mcall_fips_key_t;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(km_keyinfo_t) == 264, "km_keyinfo_t");
static_assert(sizeof(km_ekmconfig_t) == KM_EKMCONFIG_SIZE, "km_ekmconfig_t");
static_assert(offsetof(km_ekmconfig_t, ekmport) == 4097, "ekmport");
static_assert(offsetof(km_ekmconfig_t, ekmcertfile) == KM_EKMCONFIG_SAVED, "ekmcertfile");
static_assert(sizeof(mcall_t) == 1148, "mcall_t");
static_assert(sizeof(mcall_km_info_t) == 1168, "mcall_km_info_t");
static_assert(offsetof(mcall_km_info_t, km_sequence_number) == 1160, "km_sequence_number");
static_assert(sizeof(mcall_km_get_fips_t) == 6793, "mcall_km_get_fips_t");
static_assert(offsetof(mcall_km_get_fips_t, km_ekmconfig) == 1160, "km_ekmconfig");
static_assert(sizeof(mcall_km_ekmconfig_t) == 6786, "mcall_km_ekmconfig_t");
static_assert(offsetof(mcall_km_ekmconfig_t, km_special) == 6785, "km_special");
static_assert(sizeof(mcall_fips_key_t) == 6804, "mcall_fips_key_t");
static_assert(offsetof(mcall_fips_key_t, fk_ekmconfig) == 1170, "fk_ekmconfig");
#endif

/* One parsed state text. */
typedef struct km_metadata {
    int version;
    qor_u32 flags;
    char sernum[KM_SERNUM_FIELD + 1]; /* the 11-character form */
    qor_u32 keystore_len;
    qor_u32 key_count;
    qor_u32 seq[KM_MAX_KEYS];
} km_metadata_t;

/* ---- state (km_mutex guards all of it) ---- */
extern qor_mutex_t km_mutex;
extern volatile int km_init_state;
extern km_keyinfo_t *dar_km_keys;
extern km_keyinfo_t *dar_restore_km_keys;
extern mcall_km_info_t *dar_km_info;
extern mcall_km_info_t *dar_restore_km_info;
extern unsigned char dar_keystore_buffer[KM_KEYSTORE_MAX];
extern unsigned char dar_restore_keystore_buffer[KM_KEYSTORE_MAX];
extern size_t dar_keystore_len;
extern size_t dar_restore_keystore_len;
extern km_ekmconfig_t dar_restore_ekmconfig;

/* ---- state texts ---- */
/* The version-4 text (39 characters and a NUL) into out (40 bytes). */
void km_format_v4(char *out, qor_u32 flags, const char *sernum11, qor_u32 keystore_len, qor_u32 count,
                  qor_u32 seq0, qor_u32 seq1);
/* The version-3 text (37 characters and a NUL) into out (38 bytes); the
 * serial number as a number. */
void km_format_v3(char *out, qor_u32 flags, long sernum, qor_u32 keystore_len, qor_u32 count, qor_u32 seq0,
                  qor_u32 seq1);
/* Parses text (len bytes, NUL or not) as version 4; 0 when every field
 * read, 1 otherwise (m->version holds what was read of the version). */
int km_parse_v4(const char *text, size_t len, km_metadata_t *m);
/* As version 3; the serial number turned into its 11-character form. */
int read_v3_metadata_value(const char *text, size_t len, km_metadata_t *m);
/* The system serial number, right-aligned with blanks in 11 characters. */
void km_sernum11(char *out);

/* ---- start-up ---- */
int km_init(void);
int lkm_init(void);
int read_km_info(void *arg);
int upgrade_km_table(pr_transid *transaction, pr_tableid *table);
int upgrade_table_thread(void *arg);
int km_is_init_done(int mode);
void translate_km_dar_session_type(qor_u32 *type);

/* ---- keystore callbacks (km_mutex held) ---- */
int lkm_ks_size(const char *name, size_t *size);
int lkm_ks_write(const char *name, const unsigned char *data, size_t length);
int lkm_ks_read(const char *name, unsigned char *data, size_t length);

/* ---- sessions with the local key manager ---- */
typedef void *km_session_t;
int km_setup_session(km_session_t *session, qor_u32 type);
int km_close_session(km_session_t *session);
/* I_C_Fini with its failure printed after prefix ("" or "create ", ...). */
void km_fini(const char *prefix);
/* The credentials of a session (each KM_CRED_LEN bytes); 0 or 1. */
int lkm_get_auth(char *user, char *password);

/* ---- key buffers (km_mutex held) ---- */
void copy_key_to_keybuffer(qor_u32 type, qor_u32 seq, qor_u32 length, const unsigned char *data);
int add_key_to_keybuffer(qor_u32 type, km_session_t *session, qor_u32 seq);
int setup_keybuffer(qor_u32 type, km_session_t *session, qor_u32 count, const qor_u32 *seqs);
int lkm_save_backup_needed(qor_u32 type);
/* Wipes a key buffer's entries. */
void km_clear_keys(km_keyinfo_t *keys);

/* ---- the external key manager ---- */
int ekm_read_config(km_ekmconfig_t *config, int check_certs);
int ekm_write_config(const km_ekmconfig_t *config, pr_transid *transaction, pr_tableid *table);
void ekm_set_cert_paths(km_ekmconfig_t *config);
void check_ekm_certs(km_ekmconfig_t *config);
/* 1 when the file is the same on every online node, else 0. */
int ekm_cert_same_all_nodes(const char *path);
/* The protected form of a password (at most 255 bytes) into out (at most
 * room bytes, NUL-terminated); 0 or 1.  Makes or fetches the key. */
int ekm_pass_protect(const char *plain, char *out, size_t room);
/* A stored value back to plain text (255 bytes, zero-filled); a value
 * without the prefix is taken as plain.  0 or 1. */
int ekm_pass_unprotect(const unsigned char *stored, size_t len, char *plain);

/* ---- the commit (shared by the commit call, remove and restore) ---- */
/* holding_lock: the caller holds km_mutex. */
status_t km_commit(qor_u32 type, int holding_lock, char *ertxt);
/* A call to "MCFIPS" with a header-only request; its status. */
status_t km_send_fips_reset(void);
status_t km_send_fips_header(qor_u32 opcode);

/* ---- management calls ---- */
status_t mcall_km_create(mcall_t **hdr);
status_t mcall_km_remove(mcall_t **hdr);
status_t mcall_km_get(mcall_t **hdr);
status_t mcall_km_commit(mcall_t **hdr);
status_t mcall_km_ekmconfig(mcall_t **hdr);
status_t mcall_km_get_fips(mcall_t **hdr);
status_t mcall_km_downgrade_pr_table(mcall_t **hdr);
/* After the reply went out: the held bytes of a key-manager call's buffer
 * (keys, passwords, keystore blobs) are wiped before the buffer is freed. */
void km_wipe_sent_buffer(mcall_t *hdr, size_t held);

#ifdef __cplusplus
}
#endif

#endif /* HULMAD_KM_H */
