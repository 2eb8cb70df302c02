/*
 * The key manager's state: the key and keystore buffers, the state text
 * of "dar_km_table" (versions 4 and 3), the loader thread and the upgrade
 * of a version-3 table, the keystore callbacks of the local key manager,
 * its sessions, the refill of a key buffer and the backup-needed flag.
 */
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "hulmad_emitters.h"
#include "hulmad_km.h"
#include "hulmad_monitor.h"
#include "hulmad_start.h"
#include "qor_coding_bug.h"
#include "qor_node_root.h"
#include "qor_platform.h"
#include "qor_pr_client.h"
#include "qor_print.h"
#include "qor_util.h"
#include "qorsim/icapi.h"

extern "C" {

// Guards the key buffers, the info blocks and the keystore buffers. The keystore callbacks assert
// that it is held, so it must be taken before a library call that may run them.
qor_mutex_t km_mutex;
// Moves forward as the loader finishes and the repository becomes ready. It is read without
// km_mutex, so the loader sets it only after the data it announces is in place.
volatile int km_init_state = KM_INIT_UNINIT;
km_keyinfo_t *dar_km_keys;
km_keyinfo_t *dar_restore_km_keys;
mcall_km_info_t *dar_km_info;
mcall_km_info_t *dar_restore_km_info;
unsigned char dar_keystore_buffer[KM_KEYSTORE_MAX];
unsigned char dar_restore_keystore_buffer[KM_KEYSTORE_MAX];
size_t dar_keystore_len;
size_t dar_restore_keystore_len;
km_ekmconfig_t dar_restore_ekmconfig;

} // extern "C"

namespace {

constexpr int PR_READY = 3;
// km_init allocates this size for each of the two key buffers, and km_clear_keys wipes exactly as
// much.
constexpr size_t key_buffer_bytes = KM_MAX_KEYS * sizeof(km_keyinfo_t);

// The built-in prefixes of the session credentials.
constexpr char default_user_prefix[] = "qkmus";
// Five characters, like the user prefix: credential_prefixes ignores a setting of another length.
constexpr char default_pass_prefix[] = "qkmpw";

// Another session may have initialized the library already, and that result counts as success.
bool lkm_ok(int rc)
{
    return rc == 0 || rc == I_E_ALREADY_INITIALIZED;
}

void print_lkm_error(const char *what, int rc)
{
    qor_print("%s error: %s; rcode = %d\n", what, I_C_GetErrorString(rc), rc);
}

// A repository text within its field, NUL-terminated.
void bounded_text(const char *text, size_t len, char *out, size_t room)
{
    // Stops at a NUL, at len or at room - 1, whichever comes first, so text need not be
    // terminated.
    size_t n = strnlen(text, len < room - 1 ? len : room - 1);
    memcpy(out, text, n);
    out[n] = '\0';
}

bool all_digits(const char *p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9')
            return false;
    return true;
}

// Version 3 and 4 share all but the serial number's width.
int parse_common(const char *text, size_t len, km_metadata_t *m, size_t sn_width)
{
    // The version is set before the length is checked, so a caller can learn it even when the
    // parse returns 1. read_km_info depends on this: a version 3 text is too short for the version
    // 4 layout, yet m.version is 3 afterwards.
    memset(m, 0, sizeof *m);
    m->version = -1;
    char t[64];
    bounded_text(text, len, t, sizeof t);
    // Version and flags take 8 characters and the four numbers after the serial number take 20.
    // Version 4 thus needs 8 + 11 + 20 = 39, version 3 needs 8 + 9 + 20 = 37.
    size_t need = 8 + sn_width + 20;
    if (strlen(t) >= 4 && all_digits(t, 4))
        m->version = atoi(std::string(t, 4).c_str());
    if (strlen(t) < need || !all_digits(t, 4))
        return 1;
    char *end = nullptr;
    // The flags are four hex digits: "001a" gives 0x1a, while "00g1" stops at the g and is
    // refused.
    std::string flags(t + 4, 4);
    m->flags = (qor_u32)strtoul(flags.c_str(), &end, 16);
    if (*end != '\0')
        return 1;
    const char *p = t + 8 + sn_width;
    if (!all_digits(p, 20))
        return 1;
    // The 20 digits split into 8, 4, 4 and 4. "00001200" "0002" "0005" "0006" means a keystore of
    // 1200 bytes and two keys, with sequence numbers 5 and 6. Eight digits still fit an int.
    m->keystore_len = (qor_u32)atoi(std::string(p, 8).c_str());
    m->key_count = (qor_u32)atoi(std::string(p + 8, 4).c_str());
    m->seq[0] = (qor_u32)atoi(std::string(p + 12, 4).c_str());
    m->seq[1] = (qor_u32)atoi(std::string(p + 16, 4).c_str());
    return 0;
}

// Anything but the two restore types selects the live buffer, so the caller must have checked the
// type.
km_keyinfo_t *keys_of(qor_u32 type)
{
    return type == KMST_LKM_DAR_RESTORE || type == KMST_EKM_DAR_RESTORE ? dar_restore_km_keys : dar_km_keys;
}

mcall_km_info_t *info_of(qor_u32 type)
{
    return type == KMST_LKM_DAR_RESTORE || type == KMST_EKM_DAR_RESTORE ? dar_restore_km_info : dar_km_info;
}

// The keystore buffer of a name, or nullptr.
unsigned char *keystore_of(const char *name, size_t **len)
{
    if (name != nullptr && strcmp(name, LKM_KS_LIVE) == 0) {
        *len = &dar_keystore_len;
        return dar_keystore_buffer;
    }
    if (name != nullptr && strcmp(name, LKM_KS_RESTORE) == 0) {
        *len = &dar_restore_keystore_len;
        return dar_restore_keystore_buffer;
    }
    // An unknown name is reported as a coding bug and leaves *len unset; callers must test the
    // buffer before they use the length.
    qor_coding_bug(EVT_SEV_MAJOR, __FILE__, __LINE__, "Unrecognized keystore name: %s\n",
                   name != nullptr ? name : "(null)");
    return nullptr;
}

void held_lock_check()
{
    QOR_ASSERT(qor_mutex_owned(&km_mutex));
}

// "metadata" of an open transaction into text (NUL-terminated); the
// repository's result.
pr_error_t read_metadata(pr_transid trans, pr_tableid table, char *text, size_t room)
{
    // One byte is held back for the NUL. The length 9 given for "metadata" includes the name's own
    // NUL, and every access to that entry has to use the same length.
    qor_u32 len = (qor_u32)(room - 1);
    pr_error_t err = pr_read_value(trans, table, "metadata", 9, text, &len);
    if (err == PR_SUCCESS)
        text[len < room - 1 ? len : room - 1] = '\0';
    return err;
}

// lkm_read: the live keystore from "lkm_keystore".
void lkm_read(pr_transid trans, pr_tableid table)
{
    // len is the room on input and the stored size on output. On an error dar_keystore_len keeps
    // its former value, which is 0 after lkm_init. The keystore must be here before a live session
    // is opened, because the library reads it through the callbacks.
    qor_u32 len = KM_KEYSTORE_MAX;
    pr_error_t err = pr_read_value(trans, table, "lkm_keystore", 13, dar_keystore_buffer, &len);
    if (err == PR_SUCCESS && len > KM_KEYSTORE_MAX)
        err = PR_AT_MAX_VALUES;
    if (err != PR_SUCCESS) {
        qor_print("Error reading keystore data in %s: %s\n", "read_km_info", pr_err_to_string(err));
        return;
    }
    dar_keystore_len = len;
}

// The five-character prefixes from the setting file, written with the
// built-in values when missing.
void credential_prefixes(std::string &user, std::string &pass)
{
    user = default_user_prefix;
    pass = default_pass_prefix;
    std::string path = qor_node_file(LKM_CRED_FILE);
    std::ifstream in(path);
    if (!in) {
        std::string dir = path.substr(0, path.rfind('/'));
        mkdir(dir.c_str(), 0755);
        // "x" makes the open fail if the file has appeared meanwhile, so an existing setting is
        // not overwritten. The mode is narrowed before the content is written. If the file cannot
        // be made, the built-in values still apply.
        FILE *f = fopen(path.c_str(), "wx");
        if (f != nullptr) {
            chmod(path.c_str(), 0600);
            fprintf(f,
                    "# Prefixes of the local key manager's session credentials (five characters\n"
                    "# each, followed by the system serial number).  Changing one locks out an\n"
                    "# existing keystore: its keys can no longer be opened.\n"
                    "user_prefix = %s\npassword_prefix = %s\n",
                    default_user_prefix, default_pass_prefix);
            fclose(f);
        }
        return;
    }
    struct stat st;
    // Any permission bit for group or others is taken away, so 0644 becomes 0600.
    if (stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
        chmod(path.c_str(), 0600);
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos)
            continue;
        std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        // Blanks around the equals sign and a carriage return at the end are dropped: "user_prefix
        // = abcde" gives "user_prefix" and "abcde". A name of blanks only becomes empty, since
        // npos + 1 is 0.
        k.erase(k.find_last_not_of(" \t") + 1);
        v.erase(0, v.find_first_not_of(" \t"));
        v.erase(v.find_last_not_of(" \t\r") + 1);
        // A value of another length is skipped and the prefix keeps what it had.
        if (v.size() != 5)
            continue;
        if (k == "user_prefix")
            user = v;
        else if (k == "password_prefix")
            pass = v;
    }
}

} // namespace

extern "C" {

// Right-aligns a short serial number and cuts a long one after 11 characters: "1234567" gets four
// leading blanks. The fixed width keeps the fields behind it at their offsets.
void km_sernum11(char *out)
{
    snprintf(out, KM_SERNUM_FIELD + 1, "%11.11s", get_sernum());
}

// Flags 0x12, 1200 keystore bytes, 2 keys and sequence numbers 5 and 6 give "00040012", the serial
// number, then "00001200000200050006". The widths are minimums, so the keystore length must stay
// below 100000000 and the other three numbers below 10000, or the columns shift.
void km_format_v4(char *out, qor_u32 flags, const char *sernum11, qor_u32 keystore_len, qor_u32 count,
                  qor_u32 seq0, qor_u32 seq1)
{
    snprintf(out, KM_META_V4_LEN + 1, "%04d%04x%11s%08d%04d%04d%04d", 4, flags & 0xffff, sernum11,
             (int)keystore_len, (int)count, (int)seq0, (int)seq1);
}

// Same columns as version 4, except that the serial number is a number of nine digits padded with
// zeros.
void km_format_v3(char *out, qor_u32 flags, long sernum, qor_u32 keystore_len, qor_u32 count, qor_u32 seq0,
                  qor_u32 seq1)
{
    snprintf(out, KM_META_V3_LEN + 1, "%04d%04x%09ld%08d%04d%04d%04d", 3, flags & 0xffff, sernum,
             (int)keystore_len, (int)count, (int)seq0, (int)seq1);
}

// Checks the layout but not that the version is 4, so callers test m->version as well.
int km_parse_v4(const char *text, size_t len, km_metadata_t *m)
{
    if (parse_common(text, len, m, KM_SERNUM_FIELD) != 0)
        return 1;
    char t[64];
    bounded_text(text, len, t, sizeof t);
    memcpy(m->sernum, t + 8, KM_SERNUM_FIELD);
    m->sernum[KM_SERNUM_FIELD] = '\0';
    return 0;
}

int read_v3_metadata_value(const char *text, size_t len, km_metadata_t *m)
{
    if (parse_common(text, len, m, 9) != 0)
        return 1;
    char t[64];
    bounded_text(text, len, t, sizeof t);
    // The nine digits are widened to 11, then leading zeros turn into blanks, as km_sernum11 would
    // print the number: "000001234" becomes seven blanks and "1234". At most eight are replaced,
    // so the last three digits stay even when they are zeros.
    char sn[KM_SERNUM_FIELD + 1] = "00";
    memcpy(sn + 2, t + 8, 9);
    sn[KM_SERNUM_FIELD] = '\0';
    for (int i = 0; i < 8 && sn[i] == '0'; ++i)
        sn[i] = ' ';
    memcpy(m->sernum, sn, sizeof sn);
    return 0;
}

// Mode 1 is satisfied once the loader has finished. Other modes also need the repository to be
// ready; that step is taken here, by the first call that finds it ready.
int km_is_init_done(int mode)
{
    if (mode == 1)
        return km_init_state >= KM_INIT_READ;
    if (km_init_state == KM_INIT_DONE)
        return 1;
    if (km_init_state == KM_INIT_READ && pr_get_state() == PR_READY) {
        km_init_state = KM_INIT_DONE;
        return 1;
    }
    return 0;
}

// Turns the two general types into local or external ones by the flags in the info block, so the
// flags must be loaded first. Other types pass unchanged.
void translate_km_dar_session_type(qor_u32 *type)
{
    if (*type == KMST_KM_DAR)
        *type = (dar_km_info->km_misc_value & KM_STATE_EKM) ? KMST_EKM_DAR : KMST_LKM_DAR;
    else if (*type == KMST_KM_DAR_RESTORE)
        *type =
            (dar_restore_km_info->km_misc_value & KM_STATE_EKM) ? KMST_EKM_DAR_RESTORE : KMST_LKM_DAR_RESTORE;
}

int lkm_ks_size(const char *name, size_t *size)
{
    held_lock_check();
    size_t *len = nullptr;
    unsigned char *buf = keystore_of(name, &len);
    *size = buf != nullptr ? *len : 0;
    return buf != nullptr ? 0 : 10;
}

int lkm_ks_write(const char *name, const unsigned char *data, size_t length)
{
    held_lock_check();
    size_t *len = nullptr;
    unsigned char *buf = keystore_of(name, &len);
    if (buf == nullptr)
        return 10;
    if (length > KM_KEYSTORE_MAX) {
        qor_print("Keystore of %zu bytes refused: the buffer holds %d\n", length, KM_KEYSTORE_MAX);
        return 11;
    }
    // The whole buffer is wiped, so a shorter keystore leaves no tail of the longer one before it.
    // An oversized one is refused above, before the old content is touched.
    OPENSSL_cleanse(buf, KM_KEYSTORE_MAX);
    memcpy(buf, data, length);
    *len = length;
    return 0;
}

int lkm_ks_read(const char *name, unsigned char *data, size_t length)
{
    held_lock_check();
    size_t *len = nullptr;
    unsigned char *buf = keystore_of(name, &len);
    if (buf == nullptr)
        return 10;
    // The bound is the size of the buffer; the stored length is what lkm_ks_size reports.
    if (length > KM_KEYSTORE_MAX)
        return 11;
    memcpy(data, buf, length);
    return 0;
}

// Both keystores start out empty. This has to run before the loader thread, whose lkm_read fills
// the live one.
int lkm_init(void)
{
    OPENSSL_cleanse(dar_keystore_buffer, sizeof dar_keystore_buffer);
    OPENSSL_cleanse(dar_restore_keystore_buffer, sizeof dar_restore_keystore_buffer);
    dar_keystore_len = 0;
    dar_restore_keystore_len = 0;
    int rc = I_C_RegisterCallbackFunctions(lkm_ks_size, lkm_ks_write, lkm_ks_read);
    if (rc != 0) {
        qor_print("I_C_RegisterCallbackFunctions error: %s; rcode = %d\n", I_C_GetErrorString(rc), rc);
        return rc;
    }
    qor_print("lkm_init completed successfully!\n");
    return 0;
}

// The order matters: the mutex, the buffers and both info blocks must exist before read_km_info
// starts, because the thread uses them at once. When the callbacks cannot be registered the info
// blocks are still allocated, but no loader runs and km_init_state does not advance.
int km_init(void)
{
    qor_mutex_init(&km_mutex);
    char *live = nullptr, *restore = nullptr;
    alloc_darkey_data(&live, key_buffer_bytes, &restore, key_buffer_bytes);
    if (live == nullptr || restore == nullptr)
        return 1;
    dar_km_keys = reinterpret_cast<km_keyinfo_t *>(live);
    dar_restore_km_keys = reinterpret_cast<km_keyinfo_t *>(restore);
    int rc = lkm_init();
    dar_km_info = static_cast<mcall_km_info_t *>(mcall_alloc(MCKM_GET, sizeof(mcall_km_info_t)));
    dar_restore_km_info = static_cast<mcall_km_info_t *>(mcall_alloc(MCKM_GET, sizeof(mcall_km_info_t)));
    if (rc != 0)
        return rc;
    crthread_detached(read_km_info, nullptr, "read_km_info");
    return 0;
}

int lkm_get_auth(char *user, char *password)
{
    std::string up, pp;
    credential_prefixes(up, pp);
    memset(user, 0, KM_CRED_LEN);
    memset(password, 0, KM_CRED_LEN);
    // The serial number is used at its own length here, not in the 11-character form of the
    // metadata. snprintf cuts a result that would not fit KM_CRED_LEN.
    snprintf(user, KM_CRED_LEN, "%s%s", up.c_str(), get_sernum());
    snprintf(password, KM_CRED_LEN, "%s%s", pp.c_str(), get_sernum());
    OPENSSL_cleanse(pp.data(), pp.size());
    return 0;
}

// Initializes the library from the configuration of the type and opens a password session.
// External types return 0 and leave *session as it was, since they have no local session. After a
// failure the library may stay initialized; setup_keybuffer ends it with km_fini.
int km_setup_session(km_session_t *session, qor_u32 type)
{
    const char *cfg;
    if (type == KMST_LKM_DAR)
        cfg = LKM_DAR_CFG;
    else if (type == KMST_LKM_DAR_RESTORE)
        cfg = LKM_DAR_R_CFG;
    else if (type == KMST_EKM_DAR || type == KMST_EKM_DAR_RESTORE)
        return 0;
    else {
        qor_coding_bug(EVT_SEV_MAJOR, __FILE__, __LINE__, "Unrecognized session type: %d\n", (int)type);
        return ULV_BADARG;
    }
    std::string file = qor_node_file(cfg);
    int rc = I_C_Initialize(I_T_Init_File, file.c_str());
    if (!lkm_ok(rc)) {
        print_lkm_error("I_C_Initialize", rc);
        return rc;
    }
    char user[KM_CRED_LEN], password[KM_CRED_LEN];
    lkm_get_auth(user, password);
    I_O_Session s = nullptr;
    rc = I_C_OpenSession(&s, I_T_Auth_Password, user, password);
    OPENSSL_cleanse(password, sizeof password);
    if (!lkm_ok(rc)) {
        print_lkm_error("I_C_OpenSession", rc);
        return rc;
    }
    *session = s;
    return 0;
}

// The handle is cleared even when closing fails, so a second call does nothing.
int km_close_session(km_session_t *session)
{
    if (*session == nullptr)
        return 0;
    int rc = I_C_CloseSession(static_cast<I_O_Session>(*session));
    *session = nullptr;
    if (!lkm_ok(rc))
        print_lkm_error("I_C_CloseSession", rc);
    return lkm_ok(rc) ? 0 : rc;
}

void km_fini(const char *prefix)
{
    int rc = I_C_Fini();
    if (!lkm_ok(rc))
        qor_print("%sI_C_Fini error: %s; rcode = %d\n", prefix, I_C_GetErrorString(rc), rc);
}

// Wipes the keys only. The count lives in the info block, and callers reset it along with this.
void km_clear_keys(km_keyinfo_t *keys)
{
    OPENSSL_cleanse(keys, key_buffer_bytes);
}

// Appends one key to the buffer the type selects. Callers check the length and bound the number of
// keys, as a breach is an assertion here and not an error return.
void copy_key_to_keybuffer(qor_u32 type, qor_u32 seq, qor_u32 length, const unsigned char *data)
{
    // The range test relies on the four local and external types having neighbouring values.
    if (type < KMST_LKM_DAR || type > KMST_EKM_DAR_RESTORE) {
        qor_coding_bug(EVT_SEV_MAJOR, __FILE__, __LINE__, "Unrecognized session type in copy: %d\n",
                       (int)type);
        return;
    }
    km_keyinfo_t *keys = keys_of(type);
    mcall_km_info_t *info = info_of(type);
    qor_print("Adding key with seq number %d to keybuffer\n", (int)seq);
    QOR_ASSERT(info->km_key_count < KM_MAX_KEYS && length <= KM_KEY_MAX_LEN);
    km_keyinfo_t *k = &keys[info->km_key_count];
    OPENSSL_cleanse(k, sizeof *k);
    k->sequence_number = seq;
    k->km_length = length;
    // Without data the slot keeps its sequence number and length, but its key bytes stay zero.
    if (data != nullptr)
        memcpy(k->km_data, data, length);
    // The count grows last, once the slot is filled.
    info->km_key_count++;
}

// A local key is exported by the name built from its sequence number, and the library's copy is
// freed after use. An external key gets a slot with its number and length but no key bytes.
int add_key_to_keybuffer(qor_u32 type, km_session_t *session, qor_u32 seq)
{
    if (type == KMST_LKM_DAR || type == KMST_LKM_DAR_RESTORE) {
        char name[AUTH_KEYNAME_LEN];
        build_auth_keyname(name, (int)seq);
        unsigned char *data = nullptr;
        size_t length = 0;
        int rc = I_C_ExportSymmetricKey(static_cast<I_O_Session>(*session), name, &data, &length);
        if (rc != 0) {
            print_lkm_error("I_C_ExportSymmetricKey", rc);
            return rc;
        }
        // Checked here because copy_key_to_keybuffer would assert on such a length.
        if (length > KM_KEY_MAX_LEN) {
            I_C_Free(data);
            qor_print("Key %s of %zu bytes refused\n", name, length);
            return I_E_BAD_ARG;
        }
        copy_key_to_keybuffer(type, seq, (qor_u32)length, data);
        I_C_Free(data);
        return 0;
    }
    copy_key_to_keybuffer(type, seq, KM_EKM_KEY_LEN, nullptr);
    return 0;
}

// Empties the buffer and refills it from count sequence numbers, with km_mutex held because
// opening a local session can run the keystore callbacks. A live local type opens its own session;
// the local restore type uses the caller's.
int setup_keybuffer(qor_u32 type, km_session_t *session, qor_u32 count, const qor_u32 *seqs)
{
    km_session_t own = nullptr;
    bool restore;
    if (type == KMST_LKM_DAR || type == KMST_EKM_DAR) {
        restore = false;
        if (type == KMST_LKM_DAR) {
            int rc = km_setup_session(&own, type);
            if (rc != 0) {
                km_fini("");
                return rc;
            }
            session = &own;
        }
    } else if (type == KMST_LKM_DAR_RESTORE || type == KMST_EKM_DAR_RESTORE) {
        restore = true;
    } else {
        qor_coding_bug(EVT_SEV_MAJOR, __FILE__, __LINE__, "Unrecognized session type in setup : %u\n", type);
        return ULV_BADARG;
    }
    mcall_km_info_t *info = restore ? dar_restore_km_info : dar_km_info;
    km_keyinfo_t *keys = restore ? dar_restore_km_keys : dar_km_keys;
    km_clear_keys(keys);
    info->km_key_count = 0;
    int rc = 0;
    if (count > KM_MAX_KEYS)
        count = KM_MAX_KEYS;
    for (qor_u32 i = 0; i < count; ++i) {
        qor_u32 t = type;
        // While moving to an external manager, the first key is still local and the later ones are
        // external. With type KMST_LKM_DAR and numbers 5 and 6, key 5 is exported through the
        // session and key 6 gets a slot without key bytes.
        if (info->km_misc_value & KM_STATE_TRANS_TO_EKM) {
            if (i == 0)
                t = restore ? KMST_LKM_DAR_RESTORE : KMST_LKM_DAR;
            else
                t = restore ? KMST_EKM_DAR_RESTORE : KMST_EKM_DAR;
        }
        // A zero sequence number still takes a slot, so slot i keeps matching seqs[i].
        if (seqs[i] == 0)
            copy_key_to_keybuffer(t, 0, 0, nullptr);
        else if ((t == KMST_LKM_DAR || t == KMST_LKM_DAR_RESTORE) &&
                 (session == nullptr || *session == nullptr))
            rc = I_E_NOT_INITIALIZED;
        else
            rc = add_key_to_keybuffer(t, session, seqs[i]);
        if (rc != 0) {
            // One failed key empties the whole buffer, so readers do not find a partial set.
            km_clear_keys(keys);
            info->km_key_count = 0;
            break;
        }
    }
    // The local session ends here even if the restore caller opened it, so that caller has to open
    // a new one for further work.
    if (type == KMST_LKM_DAR || type == KMST_LKM_DAR_RESTORE) {
        km_close_session(session);
        km_fini("");
    }
    return rc;
}

// Reads, changes and writes the metadata in one transaction, so the keystore length and sequence
// numbers come from the same text that is replaced. Serial number and key count are taken from the
// running system instead. A version 3 text is refused, because writing it back as version 4 would
// upgrade the table here.
int lkm_save_backup_needed(qor_u32 type)
{
    if (type != KMST_LKM_DAR && type != KMST_EKM_DAR) {
        qor_print("Backup needed does not support session type %d\n", (int)type);
        return 1;
    }
    pr_tableid table;
    if (pr_lookup_table(DAR_KM_TABLE, 2, &table) != PR_SUCCESS) {
        qor_print("DAR table not found - encryption not enabled (or restore needed)\n");
        return 1;
    }
    pr_transid trans;
    int rc = 1;
    if (pr_start_trans(&table, 1, PR_MODE_RW, &trans) == PR_SUCCESS) {
        char text[KM_META_READ_MAX + 1];
        km_metadata_t m;
        if (read_metadata(trans, table, text, sizeof text) == PR_SUCCESS) {
            if (km_parse_v4(text, strlen(text), &m) != 0 || m.version != 4) {
                qor_print("Not currently at latest version - downgrade in progress\n");
            } else {
                qor_u32 flags = m.flags | KM_STATE_BACKUP_NEEDED;
                char sn[KM_SERNUM_FIELD + 1], meta[KM_META_V4_LEN + 1];
                km_sernum11(sn);
                km_format_v4(meta, flags, sn, m.keystore_len, dar_km_info->km_key_count, m.seq[0], m.seq[1]);
                qor_print("Backup needed: About to change metadata to %s\n", meta);
                // The stored length includes the NUL. The text is of fixed width, so the new value
                // is as long as the one it replaces.
                pr_error_t err = pr_set_entry(trans, table, "metadata", 9, meta, KM_META_V4_LEN + 1);
                if (err != PR_SUCCESS) {
                    qor_print("Backup needed: Unable to set %s=%s in PR table %s\n", "metadata", meta,
                              DAR_KM_TABLE);
                } else {
                    dar_km_info->km_misc_value = flags;
                    if (pr_commit_trans(trans) == PR_SUCCESS)
                        rc = 0;
                    else
                        qor_print("Backup needed: could not commit to PR table");
                }
            }
        }
        if (rc != 0)
            pr_rollback_trans(trans);
    }
    pr_release_table(table);
    return rc;
}

// Rewrites version 3 metadata as version 4 and leaves the commit to the caller. 0 means that the
// new text is set, 1 that a later step failed with the table still held, and 6 that the table was
// not found and nothing is held. The caller must therefore release the table after 0 and 1 but not
// after 6.
int upgrade_km_table(pr_transid *transaction, pr_tableid *table)
{
    pr_error_t err = pr_lookup_table(DAR_KM_TABLE, 2, table);
    if (err != PR_SUCCESS) {
        qor_print("Error getting table to upgrade metadata: %s\n", pr_err_to_string(err));
        do_emit_lkm_unknown_state_event(0);
        return 6;
    }
    err = pr_start_trans(table, 1, PR_MODE_RW, transaction);
    char text[KM_META_READ_MAX + 1];
    if (err == PR_SUCCESS)
        err = read_metadata(*transaction, *table, text, sizeof text);
    if (err != PR_SUCCESS) {
        qor_print("Error reading PR metadata in %s: %s\n", "upgrade_km_table", pr_err_to_string(err));
        do_emit_lkm_unknown_state_event(0);
        return 1;
    }
    km_metadata_t m;
    if (read_v3_metadata_value(text, strlen(text), &m) != 0 || m.version != 3) {
        qor_print("%s: unrecognized version %d.\n", "upgrade_km_table", m.version);
        do_emit_lkm_unknown_state_event(0);
        return 1;
    }
    char meta[KM_META_V4_LEN + 1];
    // Only the layout changes: flags, lengths and sequence numbers carry over, and the serial
    // number is already in its 11-character form.
    km_format_v4(meta, m.flags, m.sernum, m.keystore_len, m.key_count, m.seq[0], m.seq[1]);
    qor_print("Updating old metadata to %s\n", meta);
    err = pr_set_entry(*transaction, *table, "metadata", 9, meta, KM_META_V4_LEN + 1);
    if (err != PR_SUCCESS) {
        qor_print("Error updating old metadata in %s: %s\n", "upgrade_km_table", pr_err_to_string(err));
        do_emit_lkm_unknown_state_event(0);
        return 1;
    }
    return 0;
}

int upgrade_table_thread(void *)
{
    for (;;) {
        unsigned waited = 0;
        while (pr_get_state() != PR_READY) {
            // A result of 0 from hm_wait ends the thread; otherwise the repository is asked again.
            if (hm_wait(1) == 0)
                return 0;
            if (++waited % 60 == 0)
                qor_print("Waited %d minutes to complete table upgrade.\n", (int)(waited / 60));
        }
        // The loader holds the same mutex while it starts this thread, so the upgrade waits until
        // the keys are loaded from the version 3 text.
        qor_mutex_enter(&km_mutex);
        pr_transid trans;
        pr_tableid table;
        int rc = upgrade_km_table(&trans, &table);
        bool done = false;
        if (rc != 6) {
            pr_error_t err = pr_commit_trans(trans);
            if (err != PR_SUCCESS)
                qor_print("Error committing PR transaction in %s: %s\n", "upgrade_table_thread",
                          pr_err_to_string(err));
            // Both the rewrite and its commit must succeed; otherwise the loop waits and starts
            // over.
            done = rc == 0 && err == PR_SUCCESS;
            if (done)
                do_emit_lkm_unknown_state_event(1);
            pr_release_table(table);
        }
        qor_mutex_exit(&km_mutex);
        if (done)
            return 0;
        if (hm_wait(3600) == 0)
            return 0;
    }
}

int read_km_info(void *)
{
    dar_km_info->km_key_count = 0;
    for (;;) {
        int st = pr_get_state();
        // State 2 is enough to read the table, but the upgrade below needs PR_READY.
        if (st == 2 || st == PR_READY)
            break;
        if (hm_wait(1) == 0)
            return 0;
    }
    pr_tableid table;
    pr_error_t err = pr_lookup_table(DAR_KM_TABLE, 2, &table);
    if (err != PR_SUCCESS) {
        qor_print("DAR table not found - encrpytion not enabled (or restore needed) error: %s\n",
                  pr_err_to_string(err));
        // Without a table there are no keys to load, yet the state advances so that callers of
        // km_is_init_done do not wait for them.
        km_init_state = KM_INIT_READ;
        return 0;
    }
    pr_transid trans;
    err = pr_start_trans(&table, 1, PR_MODE_RO, &trans);
    qor_mutex_enter(&km_mutex);
    char text[KM_META_READ_MAX + 1];
    km_metadata_t m;
    // If the metadata cannot be read, these zeros stand for no flags and no keys, and the code
    // after the transaction can still use m.
    memset(&m, 0, sizeof m);
    bool skip_commit = false, have_trans = err == PR_SUCCESS;
    if (have_trans)
        err = read_metadata(trans, table, text, sizeof text);
    if (err != PR_SUCCESS) {
        qor_print("Error reading PR metadata in %s: %s\n", "read_km_info", pr_err_to_string(err));
    } else {
        qor_print("read_km_info: metadata is %s\n", text);
        // The return value is not needed: m.version shows which layout the text has, and anything
        // but 3 or 4 is treated as unrecognized below.
        km_parse_v4(text, strlen(text), &m);
        bool go_on = true;
        if (m.version == 3) {
            read_v3_metadata_value(text, strlen(text), &m);
            if (pr_get_state() == PR_READY) {
                // The upgrade looks up the table and starts a writing transaction of its own, so
                // the reading one is given up first. trans and table then hold the new pair.
                pr_rollback_trans(trans);
                pr_release_table(table);
                int rc = upgrade_km_table(&trans, &table);
                if (rc == 1)
                    go_on = false;
                else if (rc == 6)
                    go_on = false, skip_commit = true;
            } else {
                // Until the repository can be written, the thread waits for it and this load goes
                // on with the version 3 values, which describe the same keys.
                crthread_detached(upgrade_table_thread, nullptr, "upgrade_table_thread");
            }
        }
        if (go_on) {
            // The metadata has two sequence numbers, so a count of 3 or more cannot be right, and
            // setup_keybuffer would read past m.seq.
            if ((m.version == 4 || m.version == 3) && m.key_count < 3) {
                lkm_read(trans, table);
            } else {
                m.flags |= KM_STATE_UNRECOGNIZED;
                do_emit_lkm_unknown_state_event(0);
                qor_print("Unrecognized keystore state in %s.\n", "read_km_info");
            }
        }
    }
    if (!skip_commit) {
        if (have_trans) {
            err = pr_commit_trans(trans);
            if (err != PR_SUCCESS)
                qor_print("Error committing PR transaction in %s: %s\n", "read_km_info",
                          pr_err_to_string(err));
        }
        pr_release_table(table);
    }
    if (m.key_count <= KM_MAX_KEYS && (m.flags & KM_STATE_UNRECOGNIZED) == 0) {
        // The flags go in before the refill, because setup_keybuffer reads KM_STATE_TRANS_TO_EKM
        // from there to choose each key's source.
        dar_km_info->km_misc_value = m.flags;
        setup_keybuffer((m.flags & KM_STATE_EKM) ? KMST_EKM_DAR : KMST_LKM_DAR, nullptr, m.key_count, m.seq);
    }
    // Also reached when the refill was skipped, so that KM_STATE_UNRECOGNIZED shows in the info
    // block.
    dar_km_info->km_misc_value = m.flags;
    qor_mutex_exit(&km_mutex);
    // Set last, so that whoever sees this state finds the buffers filled and km_mutex released by
    // the loader.
    km_init_state = KM_INIT_READ;
    return 0;
}

} // extern "C"
