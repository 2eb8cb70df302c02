/*
 * The key manager's management calls: create, remove, get, commit, the
 * external key manager's configuration, the keys for the key service and
 * the downgrade of the state text; and the calls sent to the key service.
 */
#include <openssl/crypto.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "hulmad_emitters.h"
#include "hulmad_km.h"
#include "hulmad_km_backup.h"
#include "hulmad_monitor.h"
#include "qor_clus.h"
#include "qor_coding_bug.h"
#include "qor_fs_client.h"
#include "qor_mcall_server.h"
#include "qor_pr_client.h"
#include "qor_print.h"
#include "qor_util.h"
#include "qorsim/authcert.h"
#include "qorsim/icapi.h"

namespace {

// The repository state, as pr_get_state returns it, that mcall_km_remove waits for before it
// removes a restore's key.
constexpr int PR_READY = 3;
constexpr char restore_dir[] = KM_RESTORE_DIR;

// Formats the text into the request's own error field, cut to the field's size, and hands back the
// status it was given. That lets a caller set both in one return statement or assignment.
status_t reply(mcall_t **hdr, status_t status, const char *fmt, ...) QOR_PRINTF(3, 4);
status_t reply(mcall_t **hdr, status_t status, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf((*hdr)->mc_ertxt, sizeof((*hdr)->mc_ertxt), fmt, ap);
    va_end(ap);
    return status;
}

// Run before the header is cast to a larger request type, so that no field past the received size
// is read.
bool too_short(mcall_t **hdr, size_t need)
{
    return (*hdr)->mc_size < need;
}

// Knows just the two specific restore types. KMST_KM_DAR_RESTORE gives false here, so a caller
// must first run translate_km_dar_session_type or pick a specific type itself; otherwise keys_for
// and info_for would choose the live buffers for a restore.
bool is_restore(qor_u32 type)
{
    return type == KMST_LKM_DAR_RESTORE || type == KMST_EKM_DAR_RESTORE;
}

// True when the key lives in the local keystore and is handled through the I_C_ calls; the
// external types go through the key service instead. Like is_restore, it expects a type that is
// already translated.
bool is_local(qor_u32 type)
{
    return type == KMST_LKM_DAR || type == KMST_LKM_DAR_RESTORE;
}

// Local and external keys of the same state share one buffer, so the choice depends on restore or
// live alone. The entries and the count from info_for belong together and are read and changed
// under km_mutex.
km_keyinfo_t *keys_for(qor_u32 type)
{
    return is_restore(type) ? dar_restore_km_keys : dar_km_keys;
}

mcall_km_info_t *info_for(qor_u32 type)
{
    return is_restore(type) ? dar_restore_km_info : dar_km_info;
}

// A configuration on the heap, wiped when it goes.
struct config_holder {
    // Zeroed memory means a configuration that was never read has an ekmcount of 0, which the
    // callers treat as not configured.
    km_ekmconfig_t *c = static_cast<km_ekmconfig_t *>(calloc(1, sizeof(km_ekmconfig_t)));
    config_holder() = default;
    // A copy would share the pointer and free it twice, so copying is ruled out.
    config_holder(const config_holder &) = delete;
    config_holder &operator=(const config_holder &) = delete;
    ~config_holder()
    {
        // The configuration holds the external manager's password, so the memory is wiped before
        // it goes back to the heap.
        OPENSSL_cleanse(c, sizeof *c);
        free(c);
    }
};

// 706 or 707 with the key's name and the configuration; quelt's status.
status_t send_fips_key(qor_u32 opcode, qor_u32 seq, const km_ekmconfig_t *config)
{
    // The message carries a full copy of the configuration, password included, which is why it is
    // wiped before it is freed.
    auto *m = static_cast<mcall_fips_key_t *>(mcall_alloc(opcode, sizeof(mcall_fips_key_t)));
    build_auth_keyname(m->fk_keyname, (int)seq);
    memcpy(&m->fk_ekmconfig, config, sizeof *config);
    // The call takes the address of this pointer and may change it, so from here on h is used for
    // the wipe and the free, and m is not touched again.
    mcall_t *h = &m->hdr;
    status_t s = qorcall(&h);
    // The wipe starts after the header because mc_bufsize is read from it, and it runs over the
    // buffer's full size rather than the message's.
    OPENSSL_cleanse(reinterpret_cast<char *>(h) + sizeof(mcall_t), h->mc_bufsize - sizeof(mcall_t));
    mcall_free(h);
    return s;
}

// Clears the entry of seq from a buffer; false when none matches.
bool take_out_key(qor_u32 type, qor_u32 seq)
{
    km_keyinfo_t *keys = keys_for(type);
    mcall_km_info_t *info = info_for(type);
    for (qor_u32 i = 0; i < info->km_key_count && i < KM_MAX_KEYS; ++i) {
        if (keys[i].sequence_number != seq)
            continue;
        // Closes the gap so that the entries stay packed and in order. With keys 4 and 5, removing
        // 4 copies 5 into slot 0, wipes slot 1 and sets the count to 1; removing 5 copies nothing
        // and wipes slot 1.
        for (qor_u32 j = i; j + 1 < info->km_key_count; ++j)
            memcpy(&keys[j], &keys[j + 1], sizeof keys[j]);
        OPENSSL_cleanse(&keys[info->km_key_count - 1], sizeof keys[0]);
        info->km_key_count--;
        return true;
    }
    return false;
}

} // namespace

// The restore's certificate copies leave every online node after its
// commit (only those beneath the restore folder).
extern "C" void remove_restore_files(const km_ekmconfig_t *config)
{
    const char *paths[4] = {config->ekmcertfile, config->ekmkeyfile, config->ekmclientcafile,
                            config->ekmservercafile};
    int n = 0;
    // One bit per node: bit 0 stands for node 0, and a node whose bit is clear is passed over.
    cluster_t mask = cluster_num_nodes_alive(&n);
    for (node_t node = 0; node < QOR_CLUS_MAX_NODES; ++node) {
        if ((mask & (1u << node)) == 0)
            continue;
        // The comparison leaves out the terminator of restore_dir, so it matches a prefix. Paths
        // outside the restore folder are left alone.
        for (const char *p : paths)
            if (strncmp(p, restore_dir, sizeof(restore_dir) - 1) == 0)
                fs_rm_file(node, p, 0);
        // The folder that held the files goes after them. It is derived from the certificate's
        // path by cutting at the last slash.
        if (strncmp(paths[0], restore_dir, sizeof(restore_dir) - 1) == 0) {
            char dir[KM_EKM_FIELD_LEN];
            snprintf(dir, sizeof dir, "%s", paths[0]);
            char *slash = strrchr(dir, '/');
            // The slash must lie beyond the restore folder's own name, or the restore folder
            // itself would be removed. If that name has 10 characters, a last slash at index 10
            // means the file sits directly in it and nothing more is removed, while a last slash
            // at index 14 names a subfolder, which is.
            if (slash != nullptr && slash > dir + sizeof(restore_dir) - 1) {
                *slash = '\0';
                fs_rm_file(node, dir, 1);
            }
        }
    }
}

namespace {

// The restore state, keys and keystore become the live ones.
void restore_becomes_live()
{
    memcpy(dar_km_keys, dar_restore_km_keys, KM_MAX_KEYS * sizeof(km_keyinfo_t));
    km_clear_keys(dar_restore_km_keys);
    dar_km_info->km_key_count = dar_restore_km_info->km_key_count;
    dar_km_info->km_misc_value = dar_restore_km_info->km_misc_value;
    // With the count at 0, km_commit refuses another restore commit until keys have been restored
    // again, so the live keys cannot be replaced by an empty set.
    dar_restore_km_info->km_key_count = 0;
    dar_restore_km_info->km_misc_value = 0;
    memcpy(dar_keystore_buffer, dar_restore_keystore_buffer, sizeof dar_keystore_buffer);
    dar_keystore_len = dar_restore_keystore_len;
    OPENSSL_cleanse(dar_restore_keystore_buffer, sizeof dar_restore_keystore_buffer);
    dar_restore_keystore_len = 0;
}

// The commit's steps 3 to 7 on an open table, km_mutex held; 0 or 1.
int commit_locked(qor_u32 type, pr_tableid table)
{
    pr_transid trans;
    pr_error_t err = pr_start_trans(&table, 1, PR_MODE_RW, &trans);
    if (err != PR_SUCCESS) {
        qor_print("Commit: unable to start a PR transaction. Error: %s\n", pr_err_to_string(err));
        return 1;
    }
    char text[KM_META_READ_MAX + 1];
    // The length goes in as the room available and comes back as the length read. One byte is held
    // back for the terminator set below.
    qor_u32 len = sizeof text - 1;
    // A read that does not succeed is no error here, so the first commit can go ahead on a table
    // that has no metadata yet.
    if (pr_read_value(trans, table, "metadata", 9, text, &len) == PR_SUCCESS) {
        text[len < sizeof text - 1 ? len : sizeof text - 1] = '\0';
        km_metadata_t m;
        km_parse_v4(text, strlen(text), &m);
        // Writing version 4 text now would undo a downgrade that has already stored the older
        // form, so the commit is refused.
        if (m.version != 4) {
            qor_print("Not currently at latest version - downgrade in progress\n");
            pr_rollback_trans(trans);
            return 1;
        }
    }
    // Has to come before is_restore, info_for and keys_for, which do not recognise the general
    // session types.
    translate_km_dar_session_type(&type);
    bool restore = is_restore(type);
    mcall_km_info_t *info = info_for(type);
    km_keyinfo_t *keys = keys_for(type);
    // A commit settles the pending backup: the flag that makes create and remove refuse is dropped
    // from the state to be saved.
    qor_u32 flags = info->km_misc_value & ~(qor_u32)KM_STATE_BACKUP_NEEDED;
    // A restore does not resume a move to an external manager; a state saved in the middle of one
    // becomes plain external.
    if (restore) {
        if (flags & KM_STATE_TRANS_TO_EKM)
            flags = (flags & ~(qor_u32)KM_STATE_TRANS_TO_EKM) | KM_STATE_EKM;
        if (flags & KM_STATE_EKM) {
            const km_ekmconfig_t &c = dar_restore_ekmconfig;
            // The certificates are put back before anything is written to the table, so a failure
            // here leaves the stored state as it was.
            if (restore_ekm_certs(c.ekmcertfile, c.ekmkeyfile, c.ekmclientcafile, c.ekmservercafile) != 0) {
                qor_print("Commit: failed to restore ekm certs: %s\n", qor_auth_error_msg);
                pr_rollback_trans(trans);
                return 1;
            }
        }
    } else {
        // One key left means the old key is gone and the move is finished. With local key 4 and
        // external key 5, removing 4 leaves a count of 1, and a commit of type KMST_LKM_DAR then
        // turns the transition flag into KM_STATE_EKM.
        if (info->km_key_count == 1 && (flags & KM_STATE_TRANS_TO_EKM))
            flags = (flags & ~(qor_u32)KM_STATE_TRANS_TO_EKM) | KM_STATE_EKM;
        // An external commit while the live state is not yet external records a move in progress.
        // A first key made on an external manager does not count as a move, because
        // mcall_km_create has already set KM_STATE_EKM for it.
        if (type == KMST_EKM_DAR && (dar_km_info->km_misc_value & KM_STATE_EKM) == 0)
            flags |= KM_STATE_TRANS_TO_EKM;
    }
    const unsigned char *ks = restore ? dar_restore_keystore_buffer : dar_keystore_buffer;
    size_t ks_len = restore ? dar_restore_keystore_len : dar_keystore_len;
    qor_u32 count = info->km_key_count;
    char sn[KM_SERNUM_FIELD + 1], meta[KM_META_V4_LEN + 1];
    km_sernum11(sn);
    // The metadata has two places for sequence numbers, in buffer order and with 0 for an absent
    // key: keys 4 and 5 give 4 and 5, key 5 alone gives 5 and 0.
    km_format_v4(meta, flags, sn, (qor_u32)ks_len, count, count > 0 ? keys[0].sequence_number : 0,
                 count > 1 ? keys[1].sequence_number : 0);
    qor_print("Commit%s: About to save %d keys into keystore,metadata=%s\n", restore ? " RESTORE" : "",
              (int)count, meta);
    // Both lengths count the terminator: "metadata" is 8 characters and is passed as 9. Reads of
    // this entry must use the same key length.
    err = pr_set_entry(trans, table, "metadata", 9, meta, KM_META_V4_LEN + 1);
    if (err != PR_SUCCESS) {
        qor_print("Commit: Unable to set %s=%s in PR table %s. Error: %s\n", "metadata", meta, DAR_KM_TABLE,
                  pr_err_to_string(err));
        pr_rollback_trans(trans);
        return 1;
    }
    err = pr_set_entry(trans, table, "lkm_keystore", 13, ks, (qor_u32)ks_len);
    if (err != PR_SUCCESS) {
        qor_print("Commit: Unable to set %s=(keystore) in PR table %s. Error: %s\n", "lkm_keystore",
                  DAR_KM_TABLE, pr_err_to_string(err));
        pr_rollback_trans(trans);
        return 1;
    }
    // The configuration is written through this transaction rather than one of its own, so a
    // failed commit cannot leave it stored without its keys.
    if (restore && (flags & KM_STATE_EKM) && ekm_write_config(&dar_restore_ekmconfig, &trans, &table) != 0) {
        qor_print("Commit: unable to write EKM config\n");
        pr_rollback_trans(trans);
        return 1;
    }
    // The status is not looked at, so a key service that does not answer does not stop the commit.
    km_send_fips_reset();
    err = pr_commit_trans(trans);
    if (err != PR_SUCCESS) {
        qor_print("Commit: unable to commit to PR. Error: %s\n", pr_err_to_string(err));
        pr_rollback_trans(trans);
        return 1;
    }
    // The state moves only once the repository holds it.
    info->km_misc_value = flags;
    // The file paths are read from dar_restore_ekmconfig, so the files are removed before that
    // structure is wiped.
    if (restore) {
        if (flags & KM_STATE_EKM)
            remove_restore_files(&dar_restore_ekmconfig);
        // Needs the new flags already in the restore state, since it copies them to the live state
        // and then zeroes the restore's.
        restore_becomes_live();
        OPENSSL_cleanse(&dar_restore_ekmconfig, sizeof dar_restore_ekmconfig);
        do_emit_lkm_unknown_state_event(1);
    }
    return 0;
}

// Server names that differ only in letter case count as the same, so "KM1" and "km1" are
// duplicates.
bool same_name(const char *a, const char *b)
{
    return strcasecmp(a, b) == 0;
}

// The request's configuration with every text ended within its field.
void terminate_fields(km_ekmconfig_t *c)
{
    for (auto &s : c->ekmserver)
        s[KM_EKM_NAME_LEN - 1] = '\0';
    c->ekmport[KM_EKM_PORT_LEN - 1] = '\0';
    c->ekmuser[KM_EKM_FIELD_LEN - 1] = '\0';
    c->ekmpass[KM_EKM_FIELD_LEN - 1] = '\0';
}

// Step 2 of the configuration call; 0 or 1 with the reply text set.
status_t apply_ekmconfig(mcall_t **hdr, qor_u32 how, km_ekmconfig_t *cur, const km_ekmconfig_t *req)
{
    int nreq = req->ekmcount;
    switch (how) {
    case KM_EKMCONFIG_SET:
        // The count comes from the request, so it is checked before the loops below use it as an
        // index into the server array.
        if (nreq > KM_EKM_SERVERS)
            return reply(hdr, 1, "Too many EKM servers defined. Maximum number of EKM servers is %d\n",
                         KM_EKM_SERVERS);
        for (int i = 0; i < nreq; ++i)
            for (int j = 0; j < i; ++j)
                if (same_name(req->ekmserver[i], req->ekmserver[j]))
                    return reply(hdr, 1, "Cannot set EKM server duplicate: %s\n", req->ekmserver[i]);
        // An empty part of the request keeps the present value. A request with no servers and just
        // a new port therefore changes the port alone; a non-empty server list replaces the old
        // one whole.
        if (nreq > 0) {
            memset(cur->ekmserver, 0, sizeof cur->ekmserver);
            memcpy(cur->ekmserver, req->ekmserver, (size_t)nreq * KM_EKM_NAME_LEN);
            cur->ekmcount = (qor_u8)nreq;
        }
        if (req->ekmpass[0] != '\0')
            memcpy(cur->ekmpass, req->ekmpass, sizeof cur->ekmpass);
        if (req->ekmport[0] != '\0')
            memcpy(cur->ekmport, req->ekmport, sizeof cur->ekmport);
        if (req->ekmuser[0] != '\0')
            memcpy(cur->ekmuser, req->ekmuser, sizeof cur->ekmuser);
        return 0;
    case KM_EKMCONFIG_ADD:
        // The index is bounded here because the count is not checked until after this loop.
        for (int i = 0; i < nreq && i < KM_EKM_SERVERS; ++i)
            for (int j = 0; j < cur->ekmcount; ++j)
                if (same_name(req->ekmserver[i], cur->ekmserver[j]))
                    return reply(hdr, 1, "Cannot add duplicate EKM server: %s\n", req->ekmserver[i]);
        // Counts the present and the new servers together, before the copy writes past the present
        // ones. Adding changes the server list alone; port, user and password in the request are
        // not taken over.
        if (cur->ekmcount + nreq > KM_EKM_SERVERS)
            return reply(hdr, 1, "Too many EKM servers defined. Maximum number of EKM servers is %d\n",
                         KM_EKM_SERVERS);
        for (int i = 0; i < nreq; ++i)
            memcpy(cur->ekmserver[cur->ekmcount + i], req->ekmserver[i], KM_EKM_NAME_LEN);
        cur->ekmcount = (qor_u8)(cur->ekmcount + nreq);
        return 0;
    case KM_EKMCONFIG_REMOVE: {
        if (nreq > KM_EKM_SERVERS)
            nreq = KM_EKM_SERVERS;
        bool matched[KM_EKM_SERVERS] = {};
        for (int i = 0; i < cur->ekmcount;) {
            for (int j = 0; j < nreq && i < cur->ekmcount; ++j) {
                if (!same_name(cur->ekmserver[i], req->ekmserver[j]))
                    continue;
                // A list of no servers would read as not configured, and mcall_km_create refuses
                // external keys in that state. The check comes before the shift, so the last
                // server stays in place.
                if (cur->ekmcount == 1)
                    return reply(hdr, 1, "Cannot remove the last EKM server\n");
                for (int k = i; k + 1 < cur->ekmcount; ++k)
                    memcpy(cur->ekmserver[k], cur->ekmserver[k + 1], KM_EKM_NAME_LEN);
                memset(cur->ekmserver[cur->ekmcount - 1], 0, KM_EKM_NAME_LEN);
                cur->ekmcount--;
                matched[j] = true;
            }
            ++i;
        }
        for (int j = 0; j < nreq; ++j)
            if (!matched[j])
                return reply(hdr, 1, "EKM settings not changed, server not found: %s\n", req->ekmserver[j]);
        return 0;
    }
    default: qor_coding_bug(EVT_SEV_MAJOR, __FILE__, __LINE__, "Bad ekmconfigtype\n"); return 0;
    }
}

} // namespace

extern "C" {

// Sends a message that is nothing but a header and returns the key service's status. The pointer
// is passed by address, so the one that comes back is the one freed.
status_t km_send_fips_header(qor_u32 opcode)
{
    mcall_t *h = static_cast<mcall_t *>(mcall_alloc(opcode, sizeof(mcall_t)));
    status_t s = qorcall(&h);
    mcall_free(h);
    return s;
}

status_t km_send_fips_reset(void)
{
    return km_send_fips_header(MC_FIPS_RESET);
}

// The commit for both callers: the management call passes holding_lock 0, while mcall_km_remove
// already holds km_mutex and passes 1, since the lock must not be entered twice. The ertxt buffer
// must have room for MC_ERTXT_LEN bytes.
status_t km_commit(qor_u32 type, int holding_lock, char *ertxt)
{
    if (!km_is_init_done(2)) {
        snprintf(ertxt, MC_ERTXT_LEN, "Cannot commit - key manager not yet initialized.\n");
        return TE_RETRY;
    }
    pr_tableid table;
    if (pr_lookup_table(DAR_KM_TABLE, 3, &table) != PR_SUCCESS) {
        snprintf(ertxt, MC_ERTXT_LEN, "DAR table not found - encrpytion not enabled (or restore needed)\n");
        return 1;
    }
    if (!holding_lock)
        qor_mutex_enter(&km_mutex);
    // A restore's commit replaces the live keys with the restored ones: with
    // none restored it would leave the node without keys.
    qor_u32 t = type;
    // A translated copy is enough for this test; commit_locked gets the caller's type and
    // translates it itself.
    translate_km_dar_session_type(&t);
    if (is_restore(t) && dar_restore_km_info->km_key_count == 0) {
        if (!holding_lock)
            qor_mutex_exit(&km_mutex);
        pr_release_table(table);
        snprintf(ertxt, MC_ERTXT_LEN, "Cannot commit a restore - no keys have been restored.\n");
        return 1;
    }
    int rc = commit_locked(type, table);
    if (!holding_lock)
        qor_mutex_exit(&km_mutex);
    // The table is released on both ways out after the lookup, whatever the commit returned.
    pr_release_table(table);
    if (rc != 0) {
        snprintf(ertxt, MC_ERTXT_LEN, "Internal error during commit\n");
        return 1;
    }
    return TE_PASS;
}

status_t mcall_km_commit(mcall_t **hdr)
{
    if (too_short(hdr, sizeof(mcall_km_info_t)))
        return TE_INVALID;
    auto *req = reinterpret_cast<mcall_km_info_t *>(*hdr);
    return km_commit(req->km_session_type, 0, (*hdr)->mc_ertxt);
}

// Makes the next key in the local keystore or, through the key service, on the external manager,
// and adds it to the live buffer. It does not commit: a later km_commit saves keystore and
// metadata and clears the backup flag, and while that flag is set a further create is refused.
status_t mcall_km_create(mcall_t **hdr)
{
    if (too_short(hdr, sizeof(mcall_km_info_t)))
        return TE_INVALID;
    auto *req = reinterpret_cast<mcall_km_info_t *>(*hdr);
    qor_u32 type = req->km_session_type;
    // Restore types are turned away, so the code below can work on the live buffers alone.
    if (type != KMST_LKM_DAR && type != KMST_EKM_DAR && type != KMST_KM_DAR)
        return reply(hdr, TE_INVALID, "Cannot create keys of session type %u\n", type);
    qor_mutex_enter(&km_mutex);
    status_t status = TE_PASS;
    // Declared outside the loop because two steps use it; it is wiped on each way out.
    config_holder cfg;
    bool first = false;
    do {
        if (!km_is_init_done(2)) {
            status = reply(hdr, TE_RETRY, "Cannot create - key manager not yet initialized.\n");
            break;
        }
        if (dar_km_info->km_key_count >= KM_MAX_KEYS) {
            status = reply(hdr, TE_INUSE,
                           "2 keys already in buffer when create requested - need to do recovery\n");
            break;
        }
        if (dar_km_info->km_misc_value & KM_STATE_BACKUP_NEEDED) {
            status = reply(hdr, 1, "Cannot create keys - backup needed first.\n");
            break;
        }
        // Tests the type as requested, before translation, so a request to use an external manager
        // fails early, with no state changed, if none is configured.
        if (type == KMST_EKM_DAR) {
            if (ekm_read_config(cfg.c, 1) != 0) {
                status = reply(hdr, 1,
                               "Cannot enable encryption on EKM because unable to read EKM configuration.\n");
                break;
            }
            if (cfg.c->ekmcount == 0) {
                status = reply(hdr, 1, "Cannot enable encryption on EKM because EKM not configured.\n");
                break;
            }
        }
        qor_u32 seq;
        first = dar_km_info->km_key_count == 0;
        if (!first) {
            if (type == KMST_EKM_DAR && (dar_km_info->km_misc_value & KM_STATE_EKM)) {
                status = reply(hdr, 1, "Data Encryption is already enabled with an EKM.\n");
                break;
            }
            translate_km_dar_session_type(&type);
            // The newest key is the last entry, since keys are added in order.
            qor_u32 newest = dar_km_keys[dar_km_info->km_key_count - 1].sequence_number;
            // After 7 comes 8, and after KM_SEQ_MAX the count starts again at 1. It skips 0, which
            // stands for no key in the metadata and in the replies.
            seq = newest >= KM_SEQ_MAX ? 1 : newest + 1;
            // The state is stored before the key is made, so it is on record even if a later step
            // fails.
            if (type == KMST_LKM_DAR && lkm_save_backup_needed(type) != 0) {
                status = reply(hdr, 1, "Could not record backup needed state in PR.\n");
                break;
            }
        } else {
            translate_km_dar_session_type(&type);
            seq = 1;
            dar_km_info->km_misc_value |= KM_STATE_BACKUP_NEEDED;
            // Set at once, so that the commit does not take the first external key for a move away
            // from local ones.
            if (type == KMST_EKM_DAR)
                dar_km_info->km_misc_value |= KM_STATE_EKM;
            copy_key_to_keybuffer(type, 0, 0, nullptr);
        }
        km_session_t session = nullptr;
        int rc = km_setup_session(&session, type);
        status_t quelt = TE_PASS;
        I_O_KeyInfo keyinfo = nullptr;
        bool made = false;
        if (rc == 0) {
            qor_print("About to create new key with sequence number=%d, currently %d keys in keystore.\n",
                      (int)seq, (int)dar_km_info->km_key_count);
            if (is_local(type)) {
                rc = I_C_CreateKeyInfo("AES", 256, 1, 1, &keyinfo);
                if (rc != 0) {
                    qor_print("I_C_CreateKeyInfo error: %s; rcode = %d\n", I_C_GetErrorString(rc), rc);
                } else {
                    char name[AUTH_KEYNAME_LEN];
                    build_auth_keyname(name, (int)seq);
                    rc = I_C_CreateKey(static_cast<I_O_Session>(session), name, keyinfo, 0);
                    if (rc != 0)
                        qor_print("I_C_CreateKey error: %s; rcode = %d\n", I_C_GetErrorString(rc), rc);
                }
            } else {
                // Read here as well because a KMST_KM_DAR request skipped the earlier check and
                // may have been translated to the external type.
                rc = ekm_read_config(cfg.c, 1);
                if (rc == 0) {
                    // The service's status is kept apart from rc so that the reply can carry its
                    // translated error instead of the general text.
                    quelt = send_fips_key(MC_FIPS_CREATE, seq, cfg.c);
                    rc = quelt != TE_PASS ? 1 : 0;
                }
            }
            made = rc == 0;
            if (made)
                rc = add_key_to_keybuffer(type, &session, seq);
        }
        // Runs after success and failure alike, since the key information may exist even when
        // creating the key failed.
        if (keyinfo != nullptr) {
            int d = I_C_DeleteKeyInfo(keyinfo);
            if (d != 0)
                qor_print("I_C_DeleteKeyInfo: %s; rcode = %d\n", I_C_GetErrorString(d), d);
        }
        if (is_local(type)) {
            km_close_session(&session);
            km_fini("create ");
        }
        if (rc != 0) {
            // Takes back the flags set above. If KM_STATE_BACKUP_NEEDED stayed set, the next
            // create would be refused although there is no key to back up.
            if (first && type == KMST_EKM_DAR) {
                dar_km_info->km_misc_value = 0;
                dar_km_info->km_key_count = 0;
                km_clear_keys(dar_km_keys);
            }
            if (quelt != TE_PASS) {
                translate_quelt_error(quelt, (*hdr)->mc_ertxt);
                status = quelt;
            } else {
                status = reply(hdr, 1, "Internal error during create\n");
            }
        }
    } while (false);
    qor_mutex_exit(&km_mutex);
    return status;
}

// Removes a key from its manager, then from the buffer, then commits, all under one hold of
// km_mutex. For a restore type, that commit is also what turns the restored keys into the live
// ones.
status_t mcall_km_remove(mcall_t **hdr)
{
    if (too_short(hdr, sizeof(mcall_km_info_t)))
        return TE_INVALID;
    auto *req = reinterpret_cast<mcall_km_info_t *>(*hdr);
    qor_u32 type = req->km_session_type;
    // In this request km_misc_value carries the sequence number of the key to remove, not state
    // flags.
    qor_u32 seq = req->km_misc_value;
    if (type == KMST_KM_DAR_RESTORE) {
        for (unsigned waited = 0; pr_get_state() != PR_READY; ++waited) {
            // True on the first turn as well, so the key service hears of the restore at once and
            // then again every 60 turns; turn 120 is printed as 2 minutes.
            if (waited % 60 == 0) {
                status_t st = km_send_fips_header(MC_FIPS_RESTOREDONE);
                qor_print(
                    "Waited %d minutes for admin volume to complete restore operation (quelt status=%xx).\n",
                    (int)(waited / 60), (unsigned)st);
            }
            // A zero return ends the wait early, and the call goes on to the checks below even
            // though the repository is not ready.
            if (hm_wait(1) == 0)
                break;
        }
    }
    if (!km_is_init_done(2))
        return reply(hdr, TE_RETRY, "Cannot remove keys - key manager not yet initialized.\n");
    if (type == KMST_KM_DAR_RESTORE && (dar_km_info->km_misc_value & KM_STATE_EKM))
        return reply(hdr, TE_INUSE, "Cannot restore with EKM except in disaster scenario.\n");
    qor_mutex_enter(&km_mutex);
    status_t status = TE_PASS;
    status_t quelt = TE_PASS;
    do {
        // A restore is let through because its commit replaces the live state. The test needs the
        // type as requested, so it comes before the translation.
        if ((dar_km_info->km_misc_value & KM_STATE_BACKUP_NEEDED) && type != KMST_KM_DAR_RESTORE) {
            status = reply(hdr, 1, "Cannot remove keys - backup needed first.\n");
            break;
        }
        translate_km_dar_session_type(&type);
        // Relies on the four specific types being numbered in one run from KMST_LKM_DAR to
        // KMST_EKM_DAR_RESTORE.
        if (type < KMST_LKM_DAR || type > KMST_EKM_DAR_RESTORE) {
            status = reply(hdr, TE_INVALID, "Cannot remove keys of session type %u\n", type);
            break;
        }
        km_session_t session = nullptr;
        int rc = km_setup_session(&session, type);
        if (rc != 0) {
            km_fini("");
            status = 1;
            break;
        }
        if (is_local(type)) {
            char name[AUTH_KEYNAME_LEN];
            build_auth_keyname(name, (int)seq);
            rc = I_C_DestroyKey(static_cast<I_O_Session>(session), name);
            // A key that is already gone counts as removed, so a remove that failed at a later
            // step can be repeated and still reach the buffer and the commit.
            if (rc == I_E_KEY_NOT_FOUND) {
                qor_print("I_C_DestroyKey could not find key with seq num %d\n", (int)seq);
                rc = 0;
            } else if (rc != 0) {
                qor_print("I_C_DestroyKey error: %s; rcode = %d\n", I_C_GetErrorString(rc), rc);
            }
            km_close_session(&session);
            // For an external type, sequence number 0 sends nothing to the key service and goes
            // straight on to the buffer and the commit.
            km_fini("create ");
        } else if (seq != 0) {
            config_holder cfg;
            // The restored configuration is still only in memory at this point; the commit below
            // is what writes it to the table.
            if (type == KMST_EKM_DAR_RESTORE)
                memcpy(cfg.c, &dar_restore_ekmconfig, sizeof *cfg.c);
            else
                rc = ekm_read_config(cfg.c, 1);
            if (rc == 0) {
                quelt = send_fips_key(MC_FIPS_REMOVE, seq, cfg.c);
                rc = quelt != TE_PASS ? 1 : 0;
            }
        }
        if (rc != 0) {
            status = 1;
            break;
        }
        // A missing entry stops a local restore alone. For the other types it is logged and the
        // commit still runs.
        if (!take_out_key(type, seq)) {
            if (type == KMST_LKM_DAR_RESTORE) {
                qor_print("Should have found key %u in keystore during restore ,but did not\n", seq);
                status = 1;
                break;
            }
            qor_print("Did not find key in key buffer\n");
        }
        // Passes 1 because km_mutex is held here. On failure the commit has already written its
        // own error text, so the call returns without passing through the reply steps below.
        status = km_commit(type, 1, (*hdr)->mc_ertxt);
        if (status != TE_PASS) {
            qor_mutex_exit(&km_mutex);
            return status;
        }
    } while (false);
    qor_mutex_exit(&km_mutex);
    // The key service's own error says more than the general status, so it takes precedence.
    if (status != TE_PASS && quelt != TE_PASS) {
        translate_quelt_error(quelt, (*hdr)->mc_ertxt);
        return quelt;
    }
    // Fills in a text where a step failed without one, such as the session setup, and leaves a
    // more exact one alone.
    if (status != TE_PASS && (*hdr)->mc_ertxt[0] == '\0')
        return reply(hdr, status, "Internal error during remove\n");
    return status;
}

// Answers in the request's own buffer with the state, the count and the sequence numbers, but no
// key entries. The numbers come newest first, the reverse of the buffer: keys 4 and 5 are reported
// as 5 and 4, and a missing key as 0.
status_t mcall_km_get(mcall_t **hdr)
{
    if (too_short(hdr, sizeof(mcall_km_info_t)))
        return TE_INVALID;
    if (!km_is_init_done(1))
        return reply(hdr, TE_RETRY, "Cannot get keys - key manager not yet initialized.\n");
    auto *req = reinterpret_cast<mcall_km_info_t *>(*hdr);
    // The local types serve merely to choose the buffer here, which external keys share. Anything
    // but KMST_KM_DAR_RESTORE reads the live state.
    qor_u32 type = req->km_session_type == KMST_KM_DAR_RESTORE ? KMST_LKM_DAR_RESTORE : KMST_LKM_DAR;
    qor_mutex_enter(&km_mutex);
    const mcall_km_info_t *info = info_for(type);
    const km_keyinfo_t *keys = keys_for(type);
    qor_u32 n = info->km_key_count;
    req->km_sequence_number[0] = n > 0 ? keys[n - 1].sequence_number : 0;
    req->km_sequence_number[1] = n > 1 ? keys[n - 2].sequence_number : 0;
    req->km_misc_value = info->km_misc_value;
    req->km_key_count = n;
    qor_mutex_exit(&km_mutex);
    return TE_PASS;
}

// Wipes the header too, so the opcode is tested first and the caller must not read the message
// afterwards. The caller gives the size of the buffer in held. The test relies on the management
// opcodes lying between MCKM_CREATE and MCKM_DOWNGRADE_PR_TABLE.
void km_wipe_sent_buffer(mcall_t *hdr, size_t held)
{
    if (hdr->mc_opcode >= MCKM_CREATE && hdr->mc_opcode <= MCKM_DOWNGRADE_PR_TABLE)
        OPENSSL_cleanse(hdr, held);
}

// Unlike mcall_km_get, this reply carries the whole key entries and the external manager's
// configuration. The lock is held from reading the count to the last copy, so the reply's size and
// contents agree.
status_t mcall_km_get_fips(mcall_t **hdr)
{
    if (too_short(hdr, sizeof(mcall_km_get_fips_t)))
        return TE_INVALID;
    if (!km_is_init_done(1))
        return reply(hdr, TE_RETRY, "Cannot get keys - key manager not yet initialized.\n");
    qor_u32 type = reinterpret_cast<mcall_km_get_fips_t *>(*hdr)->km_session_type == KMST_KM_DAR_RESTORE
                       ? KMST_LKM_DAR_RESTORE
                       : KMST_LKM_DAR;
    qor_mutex_enter(&km_mutex);
    const mcall_km_info_t *info = info_for(type);
    const km_keyinfo_t *keys = keys_for(type);
    qor_u32 n = info->km_key_count;
    // May replace the buffer behind hdr, so the session type is read before this and pointers into
    // the reply are taken after it.
    size_t size = realloc_reply(hdr, sizeof(mcall_km_get_fips_t), n, sizeof(km_keyinfo_t));
    auto *rep = reinterpret_cast<mcall_km_get_fips_t *>(*hdr);
    char *elements = reinterpret_cast<char *>(*hdr) + sizeof(mcall_km_get_fips_t); // 6793: unaligned
    // Newest first: with two keys, element 0 gets keys[1] and element 1 gets keys[0].
    for (qor_u32 i = 0; i < n; ++i)
        memcpy(elements + i * sizeof(km_keyinfo_t), &keys[n - 1 - i], sizeof(km_keyinfo_t));
    rep->km_misc_value = info->km_misc_value;
    rep->km_key_count = n;
    rep->hdr.mc_size = (qor_u32)size;
    status_t status = TE_PASS;
    if (is_restore(type)) {
        // Until a restore is committed its configuration exists in memory only, so it is not read
        // from the repository.
        memcpy(&rep->km_ekmconfig, &dar_restore_ekmconfig, sizeof rep->km_ekmconfig);
    } else {
        int rc = ekm_read_config(&rep->km_ekmconfig, 1);
        if (rc != 0)
            status = reply(hdr, rc, "Cannot retrieve EKM configuration.\n");
    }
    qor_mutex_exit(&km_mutex);
    return status;
}

// Changes a copy of the stored configuration, has the key service try it, and writes it back only
// if each step passed. A failure at any point leaves the stored configuration as it was.
status_t mcall_km_ekmconfig(mcall_t **hdr)
{
    if (too_short(hdr, sizeof(mcall_km_ekmconfig_t)))
        return TE_INVALID;
    auto *req = reinterpret_cast<mcall_km_ekmconfig_t *>(*hdr);
    km_ekmconfig_t *want = &req->km_ekmconfig;
    terminate_fields(want);
    config_holder cur;
    status_t status = TE_PASS;
    if (ekm_read_config(cur.c, 0) != 0) {
        // With no servers stored there are no old values to fall back on, so the first request
        // must bring servers, port, user and password together.
        status = reply(hdr, 1, "Internal error\n");
    } else if (cur.c->ekmcount == 0 && (want->ekmcount == 0 || want->ekmpass[0] == '\0' ||
                                        want->ekmuser[0] == '\0' || want->ekmport[0] == '\0')) {
        status = reply(hdr, 1, "The initial EKM configuration must supply all configuration parameters\n");
    } else {
        status = apply_ekmconfig(hdr, req->km_ekmconfigtype, cur.c, want);
    }
    if (status == TE_PASS) {
        ekm_set_cert_paths(cur.c);
        qor_mutex_enter(&km_mutex);
        check_ekm_certs(cur.c);
        qor_mutex_exit(&km_mutex);
        // With km_special set, the trial by the key service is skipped and the configuration is
        // written straight away.
        if (!req->km_special) {
            auto *m = static_cast<mcall_km_ekmconfig_t *>(
                mcall_alloc(MC_FIPS_CHECKEKM, sizeof(mcall_km_ekmconfig_t)));
            m->km_ekmconfigtype = req->km_ekmconfigtype;
            memcpy(&m->km_ekmconfig, cur.c, sizeof *cur.c);
            mcall_t *h = &m->hdr;
            status_t q = qorcall(&h);
            // The message held the password; the wipe covers the buffer past the header, using the
            // pointer the call left behind.
            OPENSSL_cleanse(reinterpret_cast<char *>(h) + sizeof(mcall_t), h->mc_bufsize - sizeof(mcall_t));
            mcall_free(h);
            if (q != TE_PASS) {
                translate_quelt_error(q, (*hdr)->mc_ertxt);
                status = q;
            }
        }
    }
    if (status == TE_PASS) {
        // No transaction or table is handed over here, unlike in a restore's commit.
        int rc = ekm_write_config(cur.c, nullptr, nullptr);
        if (rc != 0)
            status = reply(hdr, rc, "Internal error\n");
    }
    // The reply goes back in the same buffer, so the password sent with the request is cleared on
    // success and failure alike. The error text is in the header and stays.
    OPENSSL_cleanse(want, sizeof *want);
    return status;
}

// Rewrites the version 4 metadata text as version 3 in one transaction. The keystore entry is not
// touched.
status_t mcall_km_downgrade_pr_table(mcall_t **hdr)
{
    pr_tableid table;
    pr_error_t err = pr_lookup_table(DAR_KM_TABLE, 2, &table);
    // Without the table there is nothing to downgrade, which counts as success.
    if (err == PR_INVAL_NAME)
        return TE_PASS;
    if (err != PR_SUCCESS)
        return reply(hdr, 1, "DAR table not found - encrpytion not enabled (or restore needed) error: %s\n",
                     pr_err_to_string(err));
    qor_mutex_enter(&km_mutex);
    status_t status = TE_PASS;
    pr_transid trans;
    err = pr_start_trans(&table, 1, PR_MODE_RW, &trans);
    // Remembers whether there is a transaction to end. If the start failed, err still holds its
    // error, the read is skipped, and the reply below reports that error.
    bool have_trans = err == PR_SUCCESS;
    char text[KM_META_READ_MAX + 1];
    qor_u32 len = sizeof text - 1;
    if (have_trans)
        err = pr_read_value(trans, table, "metadata", 9, text, &len);
    // A table without metadata has nothing to rewrite; the transaction is then ended by the commit
    // at the bottom.
    if (have_trans && err == PR_INVAL_KEY) {
        status = TE_PASS;
    } else if (err != PR_SUCCESS) {
        status = reply(hdr, 1, "Unable to read current metadata: %s\n", pr_err_to_string(err));
    } else {
        text[len < sizeof text - 1 ? len : sizeof text - 1] = '\0';
        qor_print("%s: metadata is %s\n", "mcall_km_downgrade_pr_table", text);
        km_metadata_t m;
        km_parse_v4(text, strlen(text), &m);
        char *end = nullptr;
        // Serial numbers from 100 to 999999999 are accepted. A text with no leading digits
        // converts to 0 and is refused by the same test.
        long sn = strtol(m.sernum, &end, 10);
        // A state that involves an external manager is refused before anything is written.
        if (m.flags & (KM_STATE_EKM | KM_STATE_TRANS_TO_EKM)) {
            status =
                reply(hdr, TE_INVALID, "External key manager or transitioning to external key manager.\n");
        } else if (sn <= 99 || sn > 999999999) {
            status = reply(hdr, TE_INVALID, "Invalid serial number: %s\n", m.sernum);
        } else {
            char meta[KM_META_V3_LEN + 1];
            km_format_v3(meta, m.flags, sn, m.keystore_len, m.key_count, m.seq[0], m.seq[1]);
            qor_print("Downgrading metadata to %s\n", meta);
            err = pr_set_entry(trans, table, "metadata", 9, meta, KM_META_V3_LEN + 1);
            if (err != PR_SUCCESS) {
                status = reply(hdr, 1, "Unable to downgrade metadata: %s\n", pr_err_to_string(err));
            } else {
                err = pr_commit_trans(trans);
                if (err != PR_SUCCESS)
                    status = reply(hdr, 1, "Unable to commit downgrade to dar_km_table: %s\n",
                                   pr_err_to_string(err));
                // The commit has been tried, so the code at the bottom must not end the
                // transaction a second time.
                have_trans = false;
            }
        }
    }
    if (have_trans) {
        // TE_PASS with the transaction still open means that no metadata was found; the refusals
        // and write errors are rolled back.
        if (status == TE_PASS)
            pr_commit_trans(trans);
        else
            pr_rollback_trans(trans);
    }
    pr_release_table(table);
    qor_mutex_exit(&km_mutex);
    return status;
}

} // extern "C"
