// The key manager's backup (507) and restore (508) calls, and the writing
// of a restore's certificate copies on every live node.  Both calls hold
// km_mutex while they use the key manager; the restore's checks of the
// text's version, serial number and key count run before it.
//
// The restore's certificate copies lie beneath KM_RESTORE_DIR"<time>/" of
// every live node (parents 0700, files 0600, created and truncated); the
// commit of the restore installs them and removes them on every node.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hulmad_km.h"
#include "hulmad_km_backup.h"
#include "qor_clus.h"
#include "qor_fs_client.h"
#include "qor_lock.h"
#include "qor_mcall_server.h"
#include "qor_node_root.h"
#include "qor_platform.h"
#include "qor_print.h"
#include "qorsim/icapi.h"

namespace {

// On x86 Linux these are the values of O_CREAT and O_TRUNC; write_file_to_node passes them
// together.
constexpr int open_create = 64, open_trunc = 512;
constexpr char backup_failed[] = "Internal error during backup\n";
constexpr char restore_failed[] = "Internal error during restore\n";

// Sets the error text and returns the status. After a reply has been reallocated it must be given
// the current header.
status_t reply(mcall_t *hdr, status_t status, const char *text)
{
    snprintf(hdr->mc_ertxt, sizeof(hdr->mc_ertxt), "%s", text);
    return status;
}

// The request's password, copied out and wiped in the request, so that no
// reply carries it; false when it has no NUL within its 32 bytes.
bool take_password(mcall_km_backup_t *req, char *password)
{
    // The NUL must lie within the field, which leaves at most 31 characters for the password.
    bool ok = memchr(req->km_password, '\0', KM_PASSWORD_LEN) != nullptr;
    if (ok)
        memcpy(password, req->km_password, KM_PASSWORD_LEN);
    // Runs for a refused password as well.
    OPENSSL_cleanse(req->km_password, KM_PASSWORD_LEN);
    return ok;
}

// The certificate files in the record's order: client certificate, client
// key, client CA bundle, server CA bundle.
const char *const cert_paths[KM_BKP_CERT_FILES] = {EKM_CLIENT_CERT, EKM_CLIENT_KEY, EKM_CLIENT_CA,
                                                   EKM_SERVER_CA};

// Accepts regular files alone. stat follows a symbolic link, but read_whole opens with O_NOFOLLOW,
// so a link as the last path component passes here and fails there.
bool file_size(const char *path, qor_u64 *size)
{
    struct stat st;
    std::string p = qor_node_file(path);
    if (stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    *size = static_cast<qor_u64>(st.st_size);
    return true;
}

// The file's first size bytes into out; false when fewer are read.
bool read_whole(const char *path, unsigned char *out, size_t size)
{
    std::string p = qor_node_file(path);
    int fd = open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t got = 0;
    // Repeats after short reads. The end of the file or an error ends the loop early, so a file
    // that shrank since its size was taken gives false; bytes added beyond size are not read.
    while (got < size) {
        ssize_t n = read(fd, out + got, size - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    return got == size;
}

// The external record: lengths, serial number, the stored part of the
// configuration and the four files; NULL on any failure.
unsigned char *build_external_record(size_t *record_length)
{
    auto *config = static_cast<km_ekmconfig_t *>(calloc(1, sizeof(km_ekmconfig_t)));
    if (config == nullptr)
        return nullptr;
    // Just the first length, the configuration's, is set here; the others are zero until file_size
    // fills them.
    qor_u64 lengths[KM_EXT_PARTS] = {KM_EKMCONFIG_SAVED};
    unsigned char *rec = nullptr;
    bool ok = ekm_read_config(config, 0) == 0;
    // Stops at the first file that is missing or not regular, before a record is allocated.
    for (int i = 0; ok && i < KM_BKP_CERT_FILES; i++)
        ok = file_size(cert_paths[i], &lengths[KM_EXT_CERT + i]);
    if (ok)
        rec = km_ext_record_alloc(lengths, get_sernum(), record_length);
    if (rec != nullptr) {
        memcpy(km_ext_record_part(rec, lengths, KM_EXT_CONFIG), config, KM_EKMCONFIG_SAVED);
        for (int i = 0; ok && i < KM_BKP_CERT_FILES; i++)
            ok = read_whole(cert_paths[i], km_ext_record_part(rec, lengths, KM_EXT_CERT + i),
                            static_cast<size_t>(lengths[KM_EXT_CERT + i]));
        if (!ok) {
            km_ext_record_free(rec, *record_length);
            rec = nullptr;
        } else {
            // The checksum is computed once all parts are in place.
            km_ext_record_seal(rec, *record_length);
        }
    }
    // The configuration copy is wiped whether or not a record was built.
    OPENSSL_cleanse(config, sizeof(*config));
    free(config);
    return rec;
}

// The backup's key state: the live flags (with the change to the external
// key manager when asked for), the keystore's length, the two keys.
void backup_state_text(char *text, qor_u32 flags)
{
    char sn[KM_SERNUM_FIELD + 1];
    km_sernum11(sn);
    qor_u32 count = dar_km_info->km_key_count;
    // With a single key the older number is written as 0: one key with sequence 7 gives 0 and 7,
    // and two keys 7 and 8 give 7 and 8. The count in the text is KM_BKP_KEY_COUNT in both cases.
    qor_u32 older = count > 1 ? dar_km_keys[0].sequence_number : 0;
    qor_u32 newer = count > 1 ? dar_km_keys[1].sequence_number : dar_km_keys[0].sequence_number;
    km_format_v4(text, flags, sn, static_cast<qor_u32>(dar_keystore_len), KM_BKP_KEY_COUNT, older, newer);
}

status_t backup_locked(mcall_t **hdr, qor_u32 type, const char *password) REQUIRES(km_mutex)
{
    // The refusals come before a session is opened, so they can return without cleaning up.
    if (!km_is_init_done(1))
        return reply(*hdr, TE_RETRY, "Cannot backup - key manager not yet initialized.\n");
    qor_u32 count = dar_km_info->km_key_count;
    if (count == 0)
        return reply(*hdr, 1,
                     "Cannot do a backup - no keys in keybuffer. Encryption is likely not yet enabled.\n");
    if (count == 1 && dar_km_keys[0].sequence_number == 0)
        return reply(*hdr, 1, "Cannot do a backup - only dummy key in keybuffer.\n");

    qor_u32 live = dar_km_info->km_misc_value;
    qor_u32 flags = live;
    bool ekm = (live & KM_STATE_EKM) != 0;
    // Asking for an external backup while the live state is local, or while a change is under way,
    // uses a local session, and the text is marked as a change to the external manager.
    if ((type == KMST_EKM_DAR && !ekm) || (live & KM_STATE_TRANS_TO_EKM) != 0) {
        type = KMST_LKM_DAR;
        flags |= KM_STATE_TRANS_TO_EKM;
    }
    translate_km_dar_session_type(&type);
    // Taken from the adjusted flags, so a backup during the change carries the external record
    // too.
    bool with_external = (flags & (KM_STATE_EKM | KM_STATE_TRANS_TO_EKM)) != 0;

    km_session_t session = nullptr;
    if (km_setup_session(&session, type) != 0) {
        if (type == KMST_LKM_DAR || type == KMST_LKM_DAR_RESTORE)
            km_fini("backup ");
        return reply(*hdr, 1, backup_failed);
    }
    bool ok = true;
    unsigned char *blob = nullptr;
    size_t local_length = 0;
    // With the external manager live there is no local blob, and the text gets a local length of
    // 0.
    if (!ekm) {
        int rc = I_C_BackupAllKeys(static_cast<I_O_Session>(session), password, &blob, &local_length);
        if (rc != I_E_OK) {
            qor_print("backup I_C_BackupAllKeys error: %s; rcode = %d\n", I_C_GetErrorString(rc), rc);
            ok = false;
        }
    }
    unsigned char *record = nullptr;
    size_t record_length = 0;
    if (ok && with_external)
        ok = (record = build_external_record(&record_length)) != nullptr;

    if (ok) {
        qor_u64 total = with_external ? record_length - KM_EXT_HEADER_LEN : 0;
        size_t area = km_backup_area_size(local_length, total, with_external);
        // A size of 0 means that a length did not fit its field. The upper bound keeps the reply,
        // header included, within a positive 32-bit integer.
        ok = area > 0 && area <= 0x7fffffff - KM_BACKUP_HDR_LEN;
        if (ok) {
            // The reallocation may move the request, so rep is taken from *hdr afterwards. The
            // password and session type were copied out before.
            realloc_reply_n(hdr, KM_BACKUP_HDR_LEN + area, KM_BACKUP_HDR_LEN);
            auto *rep = reinterpret_cast<mcall_km_backup_t *>(*hdr);
            rep->hdr.mc_size = static_cast<qor_u32>(KM_BACKUP_HDR_LEN + area);
            // The area is larger than the text, and the restore relies on the rest being zero to
            // skip it.
            memset(rep->km_backup_data, 0, area);
            char text[KM_META_V4_LEN + 1];
            backup_state_text(text, flags);
            qor_print("Backup: About to backup %d keys with metadata=%s\n", KM_BKP_KEY_COUNT, text);
            ok = km_backup_write_text(rep->km_backup_data, area, text, blob, local_length, record,
                                      record_length, password) == 0;
            if (!ok) {
                // A partly written backup is wiped, and the reply shrinks to its header.
                OPENSSL_cleanse(rep->km_backup_data, area);
                rep->hdr.mc_size = KM_BACKUP_HDR_LEN;
            }
        }
    }

    if (blob != nullptr)
        I_C_Free(blob);
    // Sessions of the two local types are closed here; a session of another type stays open.
    if (type == KMST_LKM_DAR || type == KMST_LKM_DAR_RESTORE) {
        km_close_session(&session);
        km_fini("backup ");
    }
    // The record may still be null here, which km_ext_record_free accepts.
    km_ext_record_free(record, record_length);
    return ok ? 0 : reply(*hdr, 1, backup_failed);
}

// Closes a restore's session after a failure of step 7.
void end_restore_session(km_session_t *session)
{
    // The session is still null when its setup failed, and then km_fini alone is needed.
    if (*session != nullptr)
        km_close_session(session);
    km_fini("");
}

// The restore configuration: the record's configuration part and the
// certificate paths beneath this restore's own folder.
void set_restore_config(const km_restore_ext_t *ext, time_t now) REQUIRES(km_mutex)
{
    km_ekmconfig_t *c = &dar_restore_ekmconfig;
    OPENSSL_cleanse(c, sizeof(*c));
    // The length was limited to KM_EKMCONFIG_SIZE by km_restore_check_record.
    memcpy(c, ext->part[KM_EXT_CONFIG], static_cast<size_t>(ext->lengths[KM_EXT_CONFIG]));
    // The order matches cert_paths, so one index serves both. With a time of 1000, a path becomes
    // KM_RESTORE_DIR, "1000" and the usual certificate path, replacing what the record's
    // configuration held.
    char *paths[KM_BKP_CERT_FILES] = {c->ekmcertfile, c->ekmkeyfile, c->ekmclientcafile, c->ekmservercafile};
    for (int i = 0; i < KM_BKP_CERT_FILES; i++)
        snprintf(paths[i], KM_EKM_FIELD_LEN, "%s%lu%s", KM_RESTORE_DIR, static_cast<unsigned long>(now),
                 cert_paths[i]);
}

// Step 12: the client key, client certificate, client CA and server CA
// on every live node; the failing file's number (1 to 4), else 0.
int write_restore_files(const km_restore_ext_t *ext) REQUIRES(km_mutex)
{
    const km_ekmconfig_t *c = &dar_restore_ekmconfig;
    // This order differs from the record's, so each entry names its part. The number returned on
    // failure counts in this order, with 1 for the client key.
    const struct {
        const char *path;
        int part;
    } order[KM_BKP_CERT_FILES] = {{c->ekmkeyfile, KM_EXT_KEY},
                                  {c->ekmcertfile, KM_EXT_CERT},
                                  {c->ekmclientcafile, KM_EXT_CA},
                                  {c->ekmservercafile, KM_EXT_SERVER_CA}};
    int alive = 0;
    // One bit stands for one node: a mask of binary 101 means nodes 0 and 2. The first failed
    // write ends the work, leaving earlier copies for the caller to remove.
    cluster_t mask = cluster_num_nodes_alive(&alive);
    for (int i = 0; i < KM_BKP_CERT_FILES; i++)
        for (node_t node = 0; node < QOR_CLUS_MAX_NODES; node++)
            if ((mask & (1u << node)) != 0 &&
                write_file_to_node(node, order[i].path, ext->part[order[i].part],
                                   static_cast<size_t>(ext->lengths[order[i].part])) != 0)
                return i + 1;
    return 0;
}

// Puts the text's keys and configuration into the dar_restore_ variables and writes the
// certificate copies. The order matters: local keys first, then the key buffer, then the external
// record.
status_t restore_locked(mcall_t *hdr, qor_u32 type, const char *password, const char *data,
                        size_t data_length, km_restore_text_t *text) REQUIRES(km_mutex)
{
    OPENSSL_cleanse(dar_restore_keystore_buffer, sizeof(dar_restore_keystore_buffer));
    dar_restore_keystore_len = 0;
    status_t s = km_restore_find_local(data, data_length, text, hdr->mc_ertxt);
    if (s != 0)
        return s;

    km_session_t session = nullptr;
    // An empty local part, as a backup under the external manager writes it, skips the local
    // restore, and setup_keybuffer gets a null session.
    if (text->local_length > 0) {
        if (km_setup_session(&session, KMST_LKM_DAR_RESTORE) != 0) {
            end_restore_session(&session);
            return reply(hdr, 1, restore_failed);
        }
        int rc = I_C_RestoreAllKeys(static_cast<I_O_Session>(session), password,
                                    reinterpret_cast<const unsigned char *>(text->local), text->local_length);
        if (rc != I_E_OK) {
            qor_print("I_C_RestoreAllKeys error: %s; rcode = %d\n", I_C_GetErrorString(rc), rc);
            end_restore_session(&session);
            return reply(hdr, 1,
                         "Failed to restore keys - are you sure that you supplied the correct password?\n");
        }
    }
    dar_restore_km_info->km_misc_value = text->flags;
    translate_km_dar_session_type(&type);
    // An empty restore buffer would commit as no keys at all.
    if (setup_keybuffer(type, &session, KM_BKP_KEY_COUNT, text->seq) != 0 ||
        dar_restore_km_info->km_key_count != KM_BKP_KEY_COUNT)
        return reply(hdr, 1, restore_failed);

    // Without either external flag the text has no record to open, so the restore ends here.
    if ((text->flags & (KM_STATE_EKM | KM_STATE_TRANS_TO_EKM)) == 0) {
        km_send_fips_reset();
        return 0;
    }
    km_restore_ext_t ext;
    s = km_restore_open_external(text, password, get_sernum(), &ext, hdr->mc_ertxt);
    if (s == 0) {
        // An earlier restore's copies that no commit took go first.
        remove_restore_files(&dar_restore_ekmconfig);
        // Overwrites the paths by which an earlier restore's copies are found, so their removal
        // has to come first.
        set_restore_config(&ext, time(nullptr));
        if (int n = write_restore_files(&ext); n != 0) {
            snprintf(hdr->mc_ertxt, sizeof(hdr->mc_ertxt), "Internal error %d while restoring\n", n);
            // The configuration now holds the new paths, so this removes the copies that were
            // written before the failure.
            remove_restore_files(&dar_restore_ekmconfig);
            s = 1;
        }
    }
    // Needed on success and failure, since it wipes the decrypted record.
    km_restore_ext_free(&ext);
    if (s == 0)
        km_send_fips_reset();
    return s;
}

} // namespace

extern "C" {

int write_file_to_node(node_t node, const char *path, const void *data, size_t length)
{
    // The length is passed on as an int.
    if (length > 0x7fffffff)
        return 1;
    fs_write_file_msg_reply_t *r =
        fs_write_file(node, path, open_create | open_trunc, 0600, 0, data, static_cast<int>(length));
    // A short write counts as a failure. The reply belongs to this function and is freed after the
    // check.
    int rc = r->err != 0 || r->len != static_cast<int>(length) ? 1 : 0;
    free(r);
    return rc;
}

status_t mcall_km_backup(mcall_t **hdr)
{
    // The fields in front of the data are read below, so the request must hold at least that much.
    if ((*hdr)->mc_size < KM_BACKUP_HDR_LEN)
        return TE_INVALID;
    auto *req = reinterpret_cast<mcall_km_backup_t *>(*hdr);
    char password[KM_PASSWORD_LEN];
    if (!take_password(req, password))
        return reply(*hdr, TE_INVALID, "The password must be at most 31 characters.\n");
    // Read before backup_locked, which may move the request.
    qor_u32 type = req->km_session_type;
    status_t s;
    {
        qor::mutex_guard g(&km_mutex);
        s = backup_locked(hdr, type, password);
    }
    OPENSSL_cleanse(password, sizeof(password));
    return s;
}

status_t mcall_km_restore(mcall_t **hdr)
{
    if ((*hdr)->mc_size < KM_BACKUP_HDR_LEN)
        return TE_INVALID;
    auto *req = reinterpret_cast<mcall_km_backup_t *>(*hdr);
    char password[KM_PASSWORD_LEN];
    if (!take_password(req, password))
        return reply(*hdr, TE_INVALID, "The password must be at most 31 characters.\n");
    status_t s;
    if (!km_is_init_done(1)) {
        s = reply(*hdr, TE_RETRY, "Cannot restore - key manager not yet initialized.\n");
    } else {
        // Cannot wrap, because the size was checked on entry.
        size_t data_length = req->hdr.mc_size - KM_BACKUP_HDR_LEN;
        // After km_restore_find_local this points into the request, which therefore has to stay in
        // place until restore_locked returns.
        km_restore_text_t text;
        s = km_restore_read_state(req->km_backup_data, data_length, get_sernum(), &text, req->hdr.mc_ertxt);
        if (s == 0) {
            qor::mutex_guard g(&km_mutex);
            s = restore_locked(*hdr, req->km_session_type, password, req->km_backup_data, data_length, &text);
        }
    }
    // Each path past take_password's success leads here, including a refusal for an uninitialized
    // key manager.
    OPENSSL_cleanse(password, sizeof(password));
    return s;
}

} // extern "C"
