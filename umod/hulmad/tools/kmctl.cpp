/*
 * kmctl: the key manager's calls from any node, the reply's fields
 * printed.  A password is read from standard input (one line), never
 * taken from the command line.
 *
 *   kmctl create|commit [TYPE]          TYPE: a session type, 5 unless given
 *   kmctl remove SEQ [TYPE]
 *   kmctl get [TYPE] | keys [TYPE]      keys: the key service's view (no key bytes printed)
 *   kmctl ekm set|add|remove [SERVER...] [--user U] [--port P] [--password] [--special]
 *   kmctl downgrade
 *   kmctl backup FILE [TYPE]            the backup text into FILE (0600)
 *   kmctl restore FILE [TYPE]           TYPE 6 unless given
 */
#include <openssl/crypto.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hulmad_km.h"
#include "hulmad_km_backup.h"
#include "qor_ioctl.h"
#include "qor_mcall.h"
#include "qor_node_utils.h"

namespace {

// Returns 2 so that a caller can write return usage(). A bad command line thus exits with 2, while
// a call that the key manager refuses exits with 1.
int usage()
{
    fprintf(stderr,
            "usage: kmctl create|commit [TYPE] | remove SEQ [TYPE] | get [TYPE] | keys [TYPE]\n"
            "       kmctl ekm set|add|remove [SERVER...] [--user U] [--port P] [--password] [--special]\n"
            "       kmctl downgrade\n"
            "       kmctl backup FILE [TYPE] | restore FILE [TYPE]   (password on standard input)\n"
            "       (--password reads the password from standard input)\n");
    return 2;
}

// Takes the address of the caller's pointer, so the reply is whatever *hdr points to afterwards. A
// typed pointer made before the call must be derived again from it before a reply field is read.
status_t send(mcall_t **hdr)
{
    status_t st = qorcall(hdr);
    printf("status: %d\n", st);
    // The precision is the length found by strnlen, so the print stays inside mc_ertxt even when
    // the text fills the field and has no NUL.
    if (st != TE_PASS)
        printf("error: %.*s\n", (int)strnlen((*hdr)->mc_ertxt, sizeof((*hdr)->mc_ertxt)), (*hdr)->mc_ertxt);
    return st;
}

// Gives word i as a decimal number, or dflt when the line has no such word. For "remove 12" the
// words are "remove" and "12": number(w, 1, 0) gives 12 and number(w, 2, dflt) gives dflt. A word
// without leading digits gives 0, not dflt.
qor_u32 number(const std::vector<std::string> &w, size_t i, qor_u32 dflt)
{
    return i < w.size() ? (qor_u32)strtoul(w[i].c_str(), nullptr, 10) : dflt;
}

// One line of standard input into buf (room bytes, the newline dropped).
bool read_password(char *buf, size_t room)
{
    // fgets stores at most room - 1 characters and a NUL. False means that input ended before a
    // single character came; an empty line still counts as a password, of length 0.
    if (fgets(buf, (int)room, stdin) == nullptr)
        return false;
    // strcspn gives the index of the first CR or LF, or the string's length when there is neither,
    // so the store is in bounds even for a last line without a newline.
    buf[strcspn(buf, "\r\n")] = '\0';
    return true;
}

// Serves create, commit, remove and get, which share one request layout. misc carries the sequence
// number for remove and is 0 for the others; in the reply to get the same field holds the flags.
int info_call(qor_u32 op, qor_u32 type, qor_u32 misc)
{
    auto *m = static_cast<mcall_km_info_t *>(mcall_alloc(op, sizeof(mcall_km_info_t)));
    snprintf(m->hdr.mc_callerid, sizeof m->hdr.mc_callerid, "kmctl");
    m->km_session_type = type;
    m->km_misc_value = misc;
    mcall_t *h = &m->hdr;
    status_t st = send(&h);
    // The reply is read through h, which send may have changed, and h is also what gets freed
    // below.
    m = reinterpret_cast<mcall_km_info_t *>(h);
    if (st == TE_PASS && op == MCKM_GET)
        printf("flags: %#x\nkeys: %u\nnewest: %u\nolder: %u\n", m->km_misc_value, m->km_key_count,
               m->km_sequence_number[0], m->km_sequence_number[1]);
    mcall_free(h);
    return st == TE_PASS ? 0 : 1;
}

// Prints a reply made of a fixed struct followed by km_key_count key elements. Of each element
// just the sequence number and the length are shown, and both the copies and the reply are wiped.
int keys_call(qor_u32 type)
{
    auto *m = static_cast<mcall_km_get_fips_t *>(mcall_alloc(MCKM_GET_FIPS, sizeof(mcall_km_get_fips_t)));
    m->km_session_type = type;
    mcall_t *h = &m->hdr;
    status_t st = send(&h);
    m = reinterpret_cast<mcall_km_get_fips_t *>(h);
    if (st == TE_PASS) {
        printf("flags: %#x\nkeys: %u\nservers: %u\n", m->km_misc_value, m->km_key_count,
               m->km_ekmconfig.ekmcount);
        // The elements start at 6793: each copied out before it is read.
        for (qor_u32 i = 0; i < m->km_key_count &&
                            sizeof(mcall_km_get_fips_t) + (i + 1) * sizeof(km_keyinfo_t) <= h->mc_size;
             ++i) {
            // The local struct has the alignment its fields need, which an odd byte offset inside
            // the reply cannot give. The loop condition has already checked that element i ends
            // within mc_size, whatever km_key_count says.
            km_keyinfo_t k;
            memcpy(&k, reinterpret_cast<const char *>(h) + sizeof(mcall_km_get_fips_t) + i * sizeof k,
                   sizeof k);
            printf("key %u: length %u\n", k.sequence_number, k.km_length);
            // The stack copy is wiped on each pass. OPENSSL_cleanse is used because a compiler may
            // drop a plain memset of memory that is not read again.
            OPENSSL_cleanse(&k, sizeof k);
        }
        // Bounded by the reply's count and by the array size, so a count above KM_EKM_SERVERS does
        // not lead past ekmserver.
        for (int i = 0; i < m->km_ekmconfig.ekmcount && i < KM_EKM_SERVERS; ++i)
            printf("server %d: %.1023s\n", i, m->km_ekmconfig.ekmserver[i]);
    }
    // Wipes everything behind the common header up to the buffer's full size, not just mc_size. It
    // runs for a failed call too, and must come before the free.
    OPENSSL_cleanse(reinterpret_cast<char *>(h) + sizeof(mcall_t), h->mc_bufsize - sizeof(mcall_t));
    mcall_free(h);
    return st == TE_PASS ? 0 : 1;
}

// w holds "ekm", the action and then the servers; opts holds the options, each value directly
// behind its name.
int ekm_call(const std::vector<std::string> &w, const std::vector<std::string> &opts)
{
    if (w.size() < 2)
        return usage();
    // 99 marks an unknown action and is turned into the usage text before anything is allocated.
    qor_u32 how = w[1] == "set"      ? KM_EKMCONFIG_SET
                  : w[1] == "add"    ? KM_EKMCONFIG_ADD
                  : w[1] == "remove" ? KM_EKMCONFIG_REMOVE
                                     : 99;
    // The subtraction cannot wrap, since fewer than two words were refused above. The limit also
    // keeps the index i - 2 below inside ekmserver.
    if (how == 99 || w.size() - 2 > KM_EKM_SERVERS)
        return usage();
    auto *m = static_cast<mcall_km_ekmconfig_t *>(mcall_alloc(MCKM_EKM_CONFIG, sizeof(mcall_km_ekmconfig_t)));
    snprintf(m->hdr.mc_callerid, sizeof m->hdr.mc_callerid, "kmctl");
    m->km_ekmconfigtype = how;
    km_ekmconfig_t &c = m->km_ekmconfig;
    // For "ekm add a b" there are four words, so the count is 2 and the names go to ekmserver[0]
    // and ekmserver[1].
    c.ekmcount = (qor_u8)(w.size() - 2);
    for (size_t i = 2; i < w.size(); ++i)
        snprintf(c.ekmserver[i - 2], KM_EKM_NAME_LEN, "%s", w[i].c_str());
    // The ++i in a branch steps over the option's value, so that the value is not examined as an
    // option itself.
    for (size_t i = 0; i < opts.size(); ++i) {
        if (opts[i] == "--user" && i + 1 < opts.size())
            snprintf(c.ekmuser, sizeof c.ekmuser, "%s", opts[++i].c_str());
        else if (opts[i] == "--port" && i + 1 < opts.size())
            snprintf(c.ekmport, sizeof c.ekmport, "%s", opts[++i].c_str());
        else if (opts[i] == "--special")
            m->km_special = true;
        else if (opts[i] == "--password" && !read_password(c.ekmpass, sizeof c.ekmpass)) {
            // Reached when the read failed. After a successful read the condition is false and the
            // loop goes on with ekmpass filled.
            mcall_free(m);
            fprintf(stderr, "kmctl: no password on standard input\n");
            return 2;
        }
    }
    mcall_t *h = &m->hdr;
    status_t st = send(&h);
    // The request carried the password, so the buffer is wiped before it is freed, whatever the
    // status.
    OPENSSL_cleanse(reinterpret_cast<char *>(h) + sizeof(mcall_t), h->mc_bufsize - sizeof(mcall_t));
    mcall_free(h);
    return st == TE_PASS ? 0 : 1;
}

// Backup (507) into a file, or restore (508) from one; the password from
// standard input.
int backup_call(qor_u32 op, const std::string &file, qor_u32 type)
{
    std::string text;
    if (op == MCKM_RESTORE) {
        FILE *f = fopen(file.c_str(), "rb");
        if (f == nullptr) {
            perror(file.c_str());
            return 2;
        }
        char buf[4096];
        // Appends by byte count, so NUL bytes in a binary backup are kept.
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
            text.append(buf, n);
        fclose(f);
    }
    // For a backup text is empty, so the request is the fixed part and one byte, and the memcpy
    // below copies nothing.
    auto *h = static_cast<mcall_t *>(mcall_alloc(op, KM_BACKUP_HDR_LEN + text.size() + 1));
    auto *m = reinterpret_cast<mcall_km_backup_t *>(h);
    snprintf(m->hdr.mc_callerid, sizeof m->hdr.mc_callerid, "kmctl");
    m->km_session_type = type;
    memcpy(m->km_backup_data, text.data(), text.size());
    if (!read_password(m->km_password, sizeof m->km_password)) {
        mcall_free(h);
        fprintf(stderr, "kmctl: no password on standard input\n");
        return 2;
    }
    status_t st = send(&h);
    m = reinterpret_cast<mcall_km_backup_t *>(h);
    int rc = st == TE_PASS ? 0 : 1;
    if (st == TE_PASS && op == MCKM_BACKUP) {
        // The whole data area: the local backup is binary, its length field
        // says where it ends.
        size_t len = h->mc_size - KM_BACKUP_HDR_LEN;
        // O_NOFOLLOW makes the open fail when FILE itself is a symbolic link, and the mode gives a
        // newly created file to its owner alone.
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        // A short write counts as a failure as well, because part of a backup is no backup.
        if (fd < 0 || write(fd, m->km_backup_data, len) != (ssize_t)len) {
            perror(file.c_str());
            rc = 1;
        }
        if (fd >= 0)
            close(fd);
        printf("backup: %zu bytes\n", len);
    }
    OPENSSL_cleanse(m->km_password, sizeof m->km_password);
    mcall_free(h);
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> words, opts;
    for (int i = 1; i < argc; ++i) {
        std::string s = argv[i];
        if (s.rfind("--", 0) == 0) {
            opts.push_back(s);
            // The value is taken along at once, or it would land among the words. "ekm set h1
            // --port 4000 h2" gives the words ekm, set, h1, h2, so 4000 is not sent as a server
            // name.
            if ((s == "--user" || s == "--port") && i + 1 < argc)
                opts.push_back(argv[++i]);
        } else {
            words.push_back(s);
        }
    }
    if (words.empty())
        return usage();
    // The connection has to be open before any of the calls below; a line without a command word
    // has returned by then and opens nothing.
    sc_open();
    log_message_init();
    if (qoropen_sys(0) != TE_PASS) {
        printf("kmctl: cannot open a connection\n");
        return 1;
    }
    const std::string &c = words[0];
    if (c == "create")
        return info_call(MCKM_CREATE, number(words, 1, KMST_KM_DAR), 0);
    if (c == "commit")
        return info_call(MCKM_COMMIT, number(words, 1, KMST_KM_DAR), 0);
    // The sequence number comes first on the command line but last in info_call. Without it the
    // test fails and control falls through to the usage text.
    if (c == "remove" && words.size() >= 2)
        return info_call(MCKM_REMOVE, number(words, 2, KMST_KM_DAR), number(words, 1, 0));
    if (c == "get")
        return info_call(MCKM_GET, number(words, 1, KMST_KM_DAR), 0);
    if (c == "keys")
        return keys_call(number(words, 1, KMST_KM_DAR));
    if (c == "ekm")
        return ekm_call(words, opts);
    if ((c == "backup" || c == "restore") && words.size() >= 2)
        return backup_call(c == "backup" ? MCKM_BACKUP : MCKM_RESTORE, words[1],
                           number(words, 2, c == "backup" ? KMST_KM_DAR : KMST_KM_DAR_RESTORE));
    if (c == "downgrade") {
        // This request has no fields of its own, so the bare common header is sent.
        mcall_t *h = static_cast<mcall_t *>(mcall_alloc(MCKM_DOWNGRADE_PR_TABLE, sizeof(mcall_t)));
        status_t st = send(&h);
        mcall_free(h);
        return st == TE_PASS ? 0 : 1;
    }
    return usage();
}
