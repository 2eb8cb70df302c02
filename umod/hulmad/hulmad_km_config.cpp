/*
 * The external key manager's configuration in "dar_km_table", the
 * protected form of its password, and its certificates on every node.
 *
 * "ekm_pass" holds "QKP1" and the hex of a 12-byte nonce, the AES-256-GCM
 * ciphertext and its tag, under the 32-byte key of EKM_PASS_KEY_FILE
 * beneath each node's root (0600).  The first write that finds no key on
 * any online node makes one; nodes lacking it get a copy through their
 * file service; a master that lacks it fetches it from another node.
 */
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "hulmad_km.h"
#include "qor_clus.h"
#include "qor_fs_client.h"
#include "qor_ioctl.h"
#include "qor_node_root.h"
#include "qor_print.h"
#include "qor_util.h"
#include "qorsim/authcert.h"

namespace {

// A password of 8 bytes gives 12 + 8 + 16 = 36 raw bytes, which become 72 hex digits behind the
// prefix.
constexpr size_t pass_key_len = 32, nonce_len = 12, tag_len = 16;
// sizeof counts the NUL, so the prefix itself is sizeof - 1 = 4 characters long. Sums that use the
// plain sizeof thereby include the terminator of the stored text.
constexpr char pass_prefix[] = "QKP1";
constexpr int cert_read_max = 40960;
// Linux's values of O_CREAT and O_TRUNC, for the open flags of a write on another node.
constexpr int open_create = 64, open_trunc = 512;

// Bit n stands for node n: 0x5 means that nodes 0 and 2 are online. A failed ioctl or a nonzero
// io_status gives 0, and loops over the mask then visit no node.
cluster_t online_mask()
{
    cluster_t mask = 0;
    void *buf = ioctl_alloc(SCCMD_GETCINFO, sizeof(iohdr_t) + sizeof(cstate_t));
    if (ioctl_call(buf) >= 0 && static_cast<iohdr_t *>(buf)->io_status == 0)
        mask = reinterpret_cast<const cstate_t *>(static_cast<char *>(buf) + sizeof(iohdr_t))->cs_online;
    ioctl_free(&buf);
    return mask;
}

// A missing, unreadable or shorter file returns false. The buffer may be partly filled by then, so
// its content counts only after true.
bool read_local_key(unsigned char *key)
{
    std::string path = qor_node_file(EKM_PASS_KEY_FILE);
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, key, pass_key_len);
    close(fd);
    return n == (ssize_t)pass_key_len;
}

// The key goes to a ".new" file that is renamed over the real name, so a reader finds either the
// former key or the whole new one.
bool write_local_key(const unsigned char *key)
{
    std::string path = qor_node_file(EKM_PASS_KEY_FILE);
    std::string dir = path.substr(0, path.rfind('/'));
    // The result is not needed: the directory may exist already, and if it cannot be made the open
    // below fails.
    mkdir(dir.c_str(), 0755);
    std::string tmp = path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    // The mode given to open applies only to a file it creates, so fchmod also covers a ".new"
    // left by an interrupted write. fsync comes before the rename so that the final name does not
    // point to data that a crash could still lose.
    bool ok =
        fchmod(fd, 0600) == 0 && write(fd, key, pass_key_len) == (ssize_t)pass_key_len && fsync(fd) == 0;
    close(fd);
    ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok)
        unlink(tmp.c_str());
    return ok;
}

// The key as node n holds it.
bool read_node_key(node_t n, unsigned char *key)
{
    fs_read_file_msg_reply_t *r = fs_read_file(n, EKM_PASS_KEY_FILE, 0, (int)pass_key_len);
    bool ok = r->err == 0 && r->len == (int)pass_key_len;
    if (ok)
        memcpy(key, r->data, pass_key_len);
    // The reply holds the key in clear and is wiped before it is freed. A negative length must not
    // reach the size_t cast, where it would become a huge count.
    OPENSSL_cleanse(r->data, r->len > 0 ? (size_t)r->len : 0);
    free(r);
    return ok;
}

// The key of this node, else of another online node (kept here), else,
// with create, a new one.  Nodes lacking it get a copy when distribute.
bool pass_key(unsigned char *key, bool create)
{
    node_t me = cluster_my_node_id();
    cluster_t mask = online_mask();
    bool have = read_local_key(key);
    // The search ends at the first node whose key could also be stored here. If the local write
    // fails, have stays false and the next node is asked.
    for (node_t n = 0; !have && n < QOR_CLUS_MAX_NODES; ++n)
        if (n != me && (mask & (1u << n)) != 0 && read_node_key(n, key))
            have = write_local_key(key);
    // The other nodes are asked first because a password encrypted under an existing key cannot be
    // read with a new one. A new key counts only once it is on disk; otherwise the password would
    // be lost with this process.
    if (!have && create)
        have = RAND_bytes(key, (int)pass_key_len) == 1 && write_local_key(key);
    if (!have || !create)
        return have;
    for (node_t n = 0; n < QOR_CLUS_MAX_NODES; ++n) {
        unsigned char other[pass_key_len];
        // A node that returns a key of full length keeps it. The copy read for this test is wiped
        // on this path too.
        if (n == me || (mask & (1u << n)) == 0 || read_node_key(n, other)) {
            OPENSSL_cleanse(other, sizeof other);
            continue;
        }
        fs_write_file_msg_reply_t *w =
            fs_write_file(n, EKM_PASS_KEY_FILE, open_create | open_trunc, 0600, 0, key, (int)pass_key_len);
        // A failed copy is only reported: this node has the key, and the other one can still fetch
        // it through its own pass_key.
        if (w->err != 0)
            qor_print("Unable to copy the EKM password key to node %d: %d\n", (int)n, w->err);
        free(w);
    }
    return true;
}

// Lower case only: 'f' gives 15, while 'F' gives -1, which ekm_pass_unprotect takes as a damaged
// value.
int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

using ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Reads one key of the configuration (at most room bytes); false on a
// failure other than an absent key.
bool read_key(pr_transid trans, pr_tableid table, const char *key, void *out, qor_u32 room)
{
    // On input len is the room in out. The value's length is not handed back, so callers zero
    // their buffers first or terminate the text themselves. The name is passed without its NUL,
    // unlike "metadata" and "lkm_keystore", whose lengths include it.
    qor_u32 len = room;
    pr_error_t err = pr_read_value(trans, table, key, (qor_u32)strlen(key), out, &len);
    if (err == PR_SUCCESS)
        return true;
    qor_print("PR IO error %d reading key %s\n", (int)err, key);
    return err == PR_INVAL_KEY;
}

} // namespace

extern "C" {

// Returns 0 with NUL-terminated text in out, or 1 with out untouched. It may create and distribute
// the node key, so it can write files here and on other nodes.
int ekm_pass_protect(const char *plain, char *out, size_t room)
{
    size_t len = strnlen(plain, KM_EKM_FIELD_LEN);
    // For 8 password bytes this asks for 5 + 2 * 36 = 77 bytes: prefix, 72 digits and the NUL.
    if (room < sizeof(pass_prefix) + 2 * (nonce_len + len + tag_len))
        return 1;
    unsigned char key[pass_key_len];
    if (!pass_key(key, true)) {
        qor_print("No key to protect the EKM password\n");
        return 1;
    }
    unsigned char raw[nonce_len + KM_EKM_FIELD_LEN + tag_len];
    ctx_ptr c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0, fin = 0;
    // GCM must not repeat a nonce under one key, so each call draws a new one, and the same
    // password gives a different text each time. The ciphertext is as long as the plaintext, which
    // puts the tag at nonce_len + len. OpenSSL's default GCM nonce is 12 bytes, so no length has
    // to be set.
    bool ok = c && RAND_bytes(raw, (int)nonce_len) == 1 &&
              EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key, raw) == 1 &&
              EVP_EncryptUpdate(c.get(), raw + nonce_len, &n, reinterpret_cast<const unsigned char *>(plain),
                                (int)len) == 1 &&
              EVP_EncryptFinal_ex(c.get(), raw + nonce_len + n, &fin) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, (int)tag_len, raw + nonce_len + len) == 1;
    OPENSSL_cleanse(key, sizeof key);
    if (ok) {
        memcpy(out, pass_prefix, sizeof(pass_prefix) - 1);
        hexify_ascii(raw, out + sizeof(pass_prefix) - 1, nonce_len + len + tag_len);
        out[sizeof(pass_prefix) - 1 + 2 * (nonce_len + len + tag_len)] = '\0';
    }
    OPENSSL_cleanse(raw, sizeof raw);
    return ok ? 0 : 1;
}

// plain must have room for KM_EKM_FIELD_LEN bytes. It is zeroed first, which also terminates a
// decrypted password, since the length test below keeps that shorter than the field.
int ekm_pass_unprotect(const unsigned char *stored, size_t len, char *plain)
{
    memset(plain, 0, KM_EKM_FIELD_LEN);
    size_t pl = sizeof(pass_prefix) - 1;
    if (len < pl || memcmp(stored, pass_prefix, pl) != 0) {
        // A plain value of earlier software.
        size_t n =
            strnlen(reinterpret_cast<const char *>(stored), len < KM_EKM_FIELD_LEN ? len : KM_EKM_FIELD_LEN);
        memcpy(plain, stored, n);
        if (n == KM_EKM_FIELD_LEN)
            plain[KM_EKM_FIELD_LEN - 1] = '\0';
        return 0;
    }
    size_t hex = strnlen(reinterpret_cast<const char *>(stored) + pl, len - pl);
    // The second test must come before the third, whose unsigned subtraction would wrap for a
    // short value. 72 digits pass: 36 bytes, less 28 for nonce and tag, leave 8 of password.
    if (hex % 2 != 0 || hex / 2 < nonce_len + tag_len || hex / 2 - nonce_len - tag_len >= KM_EKM_FIELD_LEN)
        return 1;
    unsigned char raw[nonce_len + KM_EKM_FIELD_LEN + tag_len];
    size_t raw_len = hex / 2;
    for (size_t i = 0; i < raw_len; ++i) {
        int h = hexval((char)stored[pl + 2 * i]), l = hexval((char)stored[pl + 2 * i + 1]);
        if (h < 0 || l < 0)
            return 1;
        raw[i] = (unsigned char)(h * 16 + l);
    }
    unsigned char key[pass_key_len];
    // No key is created here, because a new one could not decrypt what is already stored.
    if (!pass_key(key, false)) {
        OPENSSL_cleanse(raw, sizeof raw);
        qor_print("No key to recover the EKM password\n");
        return 1;
    }
    size_t ct = raw_len - nonce_len - tag_len;
    ctx_ptr c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0, fin = 0;
    // The tag has to be set before the final call, which is where GCM checks it. A wrong key or an
    // altered value fails there.
    bool ok = c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key, raw) == 1 &&
              EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char *>(plain), &n, raw + nonce_len,
                                (int)ct) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, (int)tag_len, raw + nonce_len + ct) == 1 &&
              EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char *>(plain) + n, &fin) == 1;
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(raw, sizeof raw);
    if (!ok) {
        // The update step has already written plaintext that the tag did not confirm, so the whole
        // field is wiped.
        OPENSSL_cleanse(plain, KM_EKM_FIELD_LEN);
        qor_print("The stored EKM password cannot be recovered\n");
    }
    return ok ? 0 : 1;
}

void ekm_set_cert_paths(km_ekmconfig_t *config)
{
    snprintf(config->ekmcertfile, sizeof config->ekmcertfile, "%s", EKM_CLIENT_CERT);
    snprintf(config->ekmkeyfile, sizeof config->ekmkeyfile, "%s", EKM_CLIENT_KEY);
    snprintf(config->ekmclientcafile, sizeof config->ekmclientcafile, "%s", EKM_CLIENT_CA);
    snprintf(config->ekmservercafile, sizeof config->ekmservercafile, "%s", EKM_SERVER_CA);
}

// Returns 0 with a zeroed configuration when the table does not exist, so a caller must look at
// the contents, such as ekmcount, to tell that case from a configured one. Other failures return
// 1.
int ekm_read_config(km_ekmconfig_t *config, int check_certs)
{
    OPENSSL_cleanse(config, sizeof *config);
    pr_tableid table;
    pr_error_t err = pr_lookup_table(DAR_KM_TABLE, 0, &table);
    if (err != PR_SUCCESS) {
        qor_print("DAR table not found - encryption not enabled\n");
        if (err == PR_INVAL_NAME)
            return 0;
        qor_print("Error getting PR table error=%d\n", (int)err);
        return 1;
    }
    pr_transid trans;
    err = pr_start_trans(&table, 1, PR_MODE_RO, &trans);
    if (err != PR_SUCCESS) {
        qor_print("PR IO read error %d\n", (int)err);
        pr_release_table(table);
        return 1;
    }
    unsigned char stored[1024] = {};
    // The first failure stops the chain; an absent key does not, and leaves its field zero. One
    // byte of stored is held back so that the text stays terminated.
    bool ok = read_key(trans, table, "ekm_count", &config->ekmcount, 1) &&
              read_key(trans, table, "ekm_port", config->ekmport, KM_EKM_PORT_LEN) &&
              read_key(trans, table, "ekm_user", config->ekmuser, KM_EKM_FIELD_LEN) &&
              read_key(trans, table, "ekm_pass", stored, sizeof stored - 1);
    // The count comes from the table and is bounded before it indexes ekmserver.
    if (config->ekmcount > KM_EKM_SERVERS)
        config->ekmcount = KM_EKM_SERVERS;
    for (int i = 0; ok && i < config->ekmcount; ++i) {
        char key[16];
        snprintf(key, sizeof key, "ekm_list_%d", i);
        ok = read_key(trans, table, key, config->ekmserver[i], KM_EKM_NAME_LEN);
        config->ekmserver[i][KM_EKM_NAME_LEN - 1] = '\0';
    }
    config->ekmport[KM_EKM_PORT_LEN - 1] = '\0';
    config->ekmuser[KM_EKM_FIELD_LEN - 1] = '\0';
    if (ok && stored[0] != '\0' && ekm_pass_unprotect(stored, sizeof stored - 1, config->ekmpass) != 0)
        ok = false;
    OPENSSL_cleanse(stored, sizeof stored);
    // The transaction only read, so there is nothing to commit.
    pr_rollback_trans(trans);
    if (!ok) {
        pr_release_table(table);
        OPENSSL_cleanse(config, sizeof *config);
        return 1;
    }
    ekm_set_cert_paths(config);
    if (check_certs)
        check_ekm_certs(config);
    pr_release_table(table);
    return 0;
}

// With a transaction the caller must also pass its table, and it commits or rolls back itself,
// even after a result of 1. With nullptr both are opened, finished and released here.
int ekm_write_config(const km_ekmconfig_t *config, pr_transid *transaction, pr_tableid *table)
{
    pr_tableid own_table;
    pr_transid own_trans;
    bool own = transaction == nullptr;
    if (own) {
        pr_error_t err = pr_lookup_table(DAR_KM_TABLE, 3, &own_table);
        if (err != PR_SUCCESS) {
            qor_print("PR DAR table error: %u\n", (unsigned)err);
            return 1;
        }
        err = pr_start_trans(&own_table, 1, PR_MODE_RW, &own_trans);
        if (err != PR_SUCCESS) {
            qor_print("PR IO error %d when starting trans\n", (int)err);
            pr_release_table(own_table);
            return 1;
        }
        transaction = &own_trans;
        table = &own_table;
    }
    char stored[1024];
    // The password is protected before the first entry is set, so a missing key leaves the
    // transaction without changes from here.
    if (ekm_pass_protect(config->ekmpass, stored, sizeof stored) != 0) {
        if (own) {
            pr_rollback_trans(own_trans);
            pr_release_table(own_table);
        }
        return 1;
    }
    pr_error_t err = PR_SUCCESS;
    const char *failed = "";
    // The first error sticks: later calls do nothing, and failed keeps the name of the entry that
    // caused it.
    auto set = [&](const char *key, const void *value, qor_u32 len) {
        if (err != PR_SUCCESS)
            return;
        err = pr_set_entry(*transaction, *table, key, (qor_u32)strlen(key), value, len);
        if (err != PR_SUCCESS)
            failed = key;
    };
    qor_u8 count = config->ekmcount > KM_EKM_SERVERS ? KM_EKM_SERVERS : config->ekmcount;
    if (count > 0)
        set("ekm_count", &count, 1);
    // The names live outside the loop because failed may point to one of them after it.
    char keys[KM_EKM_SERVERS][16];
    for (int i = 0; i < KM_EKM_SERVERS; ++i) {
        snprintf(keys[i], sizeof keys[i], "ekm_list_%d", i);
        // Slots past the count are removed so that a shorter list leaves no old servers behind.
        // With a count of 2, "ekm_list_2" and those after it go. The result of the removal is not
        // used, as a slot may never have been set.
        if (i < count)
            set(keys[i], config->ekmserver[i], KM_EKM_NAME_LEN);
        else if (err == PR_SUCCESS)
            pr_remove_entry(*transaction, *table, keys[i], (qor_u32)strlen(keys[i]));
    }
    set("ekm_port", config->ekmport, KM_EKM_PORT_LEN);
    set("ekm_user", config->ekmuser, KM_EKM_FIELD_LEN);
    set("ekm_pass", stored, (qor_u32)strlen(stored) + 1);
    OPENSSL_cleanse(stored, sizeof stored);
    if (err != PR_SUCCESS) {
        qor_print("PR IO error %d writing key %s\n", (int)err, failed);
        if (own) {
            pr_rollback_trans(own_trans);
            pr_release_table(own_table);
        }
        return 1;
    }
    if (own) {
        err = pr_commit_trans(own_trans);
        pr_release_table(own_table);
        if (err != PR_SUCCESS) {
            qor_print("PR IO error %d writing key %s\n", (int)err, "commit");
            return 1;
        }
    }
    return 0;
}

// The first online node's copy is the reference for the others. Returns 0 when a node cannot read
// the file, the reference is empty, or a length or byte differs; the loop then ends early.
int ekm_cert_same_all_nodes(const char *path)
{
    cluster_t mask = online_mask();
    fs_read_file_msg_reply_t *first = nullptr;
    int same = 1;
    for (node_t n = 0; n < QOR_CLUS_MAX_NODES && same; ++n) {
        if ((mask & (1u << n)) == 0)
            continue;
        fs_read_file_msg_reply_t *r = fs_read_file(n, path, 0, cert_read_max);
        if (r->err != 0)
            same = 0;
        else if (first == nullptr) {
            // The reply is kept for the later comparisons, so continue skips the free below; it is
            // released after the loop.
            same = r->len > 0;
            first = r;
            continue;
        } else if (r->len != first->len || memcmp(r->data, first->data, (size_t)r->len) != 0)
            same = 0;
        free(r);
    }
    free(first);
    return same;
}

void check_ekm_certs(km_ekmconfig_t *config)
{
    // Client certificate, key and CA are renewed by one call, so one difference among them is
    // enough and the rest is not compared. A failed update is only reported, and ekm_read_config
    // still succeeds.
    if (!ekm_cert_same_all_nodes(config->ekmcertfile) || !ekm_cert_same_all_nodes(config->ekmkeyfile) ||
        !ekm_cert_same_all_nodes(config->ekmclientcafile)) {
        if (auth_update_cert(AUTH_CERT_EKM_CLIENT) != 0)
            qor_print("Unable to update EKM client cert: %s\n", qor_auth_error_msg);
    }
    if (!ekm_cert_same_all_nodes(config->ekmservercafile)) {
        if (auth_update_cert(AUTH_CERT_EKM_SERVER) != 0)
            qor_print("Unable to update EKM server cert: %s\n", qor_auth_error_msg);
    }
}

} // extern "C"
