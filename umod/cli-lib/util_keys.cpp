/*
 * Helpers of disk-encryption key management: the key memory, key names
 * and the user texts of the key service's statuses.
 *
 * Key memory is one anonymous shared mapping, the regular keys followed
 * directly by the restore keys.  It is kept out of core dumps (the
 * process's dump filter, and MADV_DONTDUMP), out of forked children
 * (MADV_DONTFORK) and locked in memory so that keys never reach swap; a
 * lock that fails is printed and the keys are used all the same.
 * Nothing releases the mapping: it lives as long as the process.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include "em_emitters.h"
#include "qor_coding_bug.h"
#include "qor_node_utils.h"
#include "qor_platform.h"
#include "qor_print.h"
#include "qor_status.h"
#include "qor_util.h"

namespace {

struct quelt_text {
    status_t status;
    const char *text;
};

constexpr quelt_text quelt_texts[] = {
    {TE_NOSPACE, "Key too long from EKM.\n"},
    {TE_NOTREADY, "Key is not in the pre-active or active state.\n"},
    {TE_AUTH_ERR, "Bad username, password, or user client certificate for EKM.\n"},
    {TE_NOTFOUND, "EKM key not found.\n"},
    {TE_NOTINUSE, "The operation is not supported.\n"},
    {TE_NORESPONSE, "Unable to access EKM. Configuration or connection issue.\n"},
    {TE_NOTFIPS, "Not running in FIPS mode.\n"},
    {TE_SSL, "SSL validation failed to EKM. Trusted CA may be invalid.\n"},
    {TE_NOEKM, "No EKM configured.\n"},
    {TE_CERT_ERR, "Certificate or key invalid for EKM.\n"},
    {TE_NOT_REPL, "Operation not successful on all EKMs.\n"},
};

/* The key-memory alert (event type 472 in its alert form). */
void post_key_memory_alert()
{
    qor_print("Creating Alert for failed memory allocation\n");
    (void)do_emit_sed_mmap_failed_event(0);
}

/* Keeps the keys resident and out of children; failures are printed. */
void protect_keys(void *keys, size_t size)
{
    if (mlock(keys, size) != 0)
        qor_print("Failed to lock memory for keys: %s\n", strerror(errno));
    if (madvise(keys, size, MADV_DONTFORK) != 0)
        qor_print("Failed to keep memory for keys from child processes: %s\n", strerror(errno));
    if (madvise(keys, size, MADV_DONTDUMP) != 0)
        qor_print("Failed to keep memory for keys out of core dumps: %s\n", strerror(errno));
}

} // namespace

extern "C" {

void alloc_darkey_data(char **regular_keys, size_t reg_keysize, char **restore_keys, size_t restore_keysize)
{
    void *keys = nullptr;
    size_t size = reg_keysize + restore_keysize;
    if (alloc_anon_memory(&keys, size) != 0) {
        qor_print("Failed to allocate memory for keys\n");
        post_key_memory_alert();
        return;
    }
    *regular_keys = static_cast<char *>(keys);
    *restore_keys = static_cast<char *>(keys) + reg_keysize;
    protect_keys(keys, size);
    if (hide_anon_memory_from_coredump() != 0)
        post_key_memory_alert();
}

void build_auth_keyname(char *auth_keyname, int sequence_number)
{
    memset(auth_keyname, 0, AUTH_KEYNAME_LEN);
    snprintf(auth_keyname, AUTH_KEYNAME_LEN, "auth_%s%04d", get_sernum(), sequence_number);
}

void translate_quelt_error(status_t s, char *ertxt)
{
    for (const quelt_text &q : quelt_texts) {
        if (q.status == s) {
            snprintf_must_fit(__FILE__, __LINE__, ertxt, QUELT_ERTXT_LEN, "%s", q.text);
            return;
        }
    }
    snprintf_must_fit(__FILE__, __LINE__, ertxt, QUELT_ERTXT_LEN, "Internal error. Error code=%u\n",
                      (unsigned)s);
}

} // extern "C"
