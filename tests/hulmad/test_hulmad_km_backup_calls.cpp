// The backup and restore calls of the node server on node 0 of a
// simulated cluster, called from node 2: a backup of local keys restores
// and a wrong password leaves the live keys as they were; a text of
// another system is refused before the local key manager is asked; a
// backup with the external key manager carries its record, refuses a
// missing certificate, and its restore leaves 0600 copies on every live
// node that the restore's commit removes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hulmad_km.h"
#include "hulmad_km_backup.h"
#include "hulmad_mcall_fixture.h"

namespace {

// The four certificate paths are absolute, so the code appends each one to a node's root. The
// external restore test expects four copies on each node, one for each entry here; another entry
// changes that number.
const char *const kCerts[] = {EKM_CLIENT_CERT, EKM_CLIENT_KEY, EKM_CLIENT_CA, EKM_SERVER_CA};

void put_file(const std::string &path, const std::string &bytes)
{
    // Makes each parent directory in turn: for "/a/b/c" it makes "/a" and then "/a/b". The loop
    // starts at 1 so that the leading slash does not ask for an empty path. The result of mkdir is
    // ignored because a parent may exist already.
    for (size_t i = 1; i < path.size(); i++)
        if (path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0700);
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the caller sends a request that reads it. Earlier contents are replaced.
    std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, without an error. So icapi_calls() counts
// 0 for a journal that does not exist yet.
std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The regular files beneath dir (whole paths).
void files_beneath(const std::string &dir, std::vector<std::string> &out)
{
    // A directory that is missing adds nothing, so a removed restore directory and an empty one
    // look the same to the tests.
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string p = dir + "/" + name;
        struct stat st;
        // lstat does not follow symbolic links, so a link is listed as an entry of its own and the
        // recursion cannot leave the tree or run in a circle through one.
        if (lstat(p.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            files_beneath(p, out);
        else
            out.push_back(p);
    }
    closedir(d);
}

// Node 2, the caller's, serves its file service too, so that every live
// node takes the restore's copies.
class KmBackupCalls : public hm_test::Mchdlr {
protected:
    void SetUp() override
    {
        hm_test::Mchdlr::SetUp();
        // This root gets no prepare_root call here, so any file later found under its restore
        // directory was put there by a restore. It must be set before the child is made, whose
        // lambda reads it through this.
        root2_ = tmp / "root2";
        mkdir(root2_.c_str(), 0700);
        server2_ = std::make_unique<e2e::Child>(c, 2, tmp / "server2.out",
                                                [this] { return hm_test::serve_node(root2_); });
        ASSERT_TRUE(c.wait("name 2.node", qor_test::wait_limit)) << server2_->output();
    }
    void TearDown() override
    {
        // The child was made with the cluster object c of the base class, so it goes before the
        // base takes its own parts down.
        server2_.reset();
        hm_test::Mchdlr::TearDown();
    }
    // Node 2's root is kept outside the base's roots_; this lets the tests loop over nodes 0, 1
    // and 2 by number.
    const std::string &root(int node) const { return node == 2 ? root2_ : roots_[node]; }
    void prepare_root(const std::string &root) override
    {
        // Two configuration files name two different keystores, so a restore can be filled and
        // checked while the live keys stay in place.
        put_file(root + LKM_DAR_CFG, "keystore = " LKM_KS_LIVE "\n");
        put_file(root + LKM_DAR_R_CFG, "keystore = " LKM_KS_RESTORE "\n");
        for (const char *p : kCerts)
            put_file(root + p, std::string("contents of ") + p + "\n");
    }

    hm_test::call_reply km(qor_u32 op, qor_u32 type, qor_u32 misc = 0)
    {
        return call(op, sizeof(mcall_km_info_t), [&](char *b) {
            auto *m = reinterpret_cast<mcall_km_info_t *>(b);
            m->km_session_type = type;
            m->km_misc_value = misc;
        });
    }
    // The key manager has read its state (the loader thread ended).
    void wait_loaded()
    {
        // 300 tries with 0.1 s between them give the 30 s that the failure text names; change them
        // together. A status of 0 for MCKM_GET is the sign that the state is there.
        for (int i = 0; i < 300; i++) {
            if (km(MCKM_GET, KMST_KM_DAR).status == 0)
                return;
            usleep(100000);
        }
        FAIL() << "the key manager did not load its state within 30 s";
    }
    hm_test::call_reply backup(qor_u32 type, const char *password)
    {
        // A backup request is the header alone. snprintf cuts a long password and ends it with a
        // NUL, so a test of an unterminated one has to fill the field itself, as the first test
        // does at its end.
        return call(MCKM_BACKUP, KM_BACKUP_HDR_LEN, [&](char *b) {
            auto *m = reinterpret_cast<mcall_km_backup_t *>(b);
            m->km_session_type = type;
            snprintf(m->km_password, sizeof(m->km_password), "%s", password);
        });
    }
    hm_test::call_reply restore(const std::string &text, const char *password)
    {
        // The length of the text travels only as the size of the request, header plus text; no NUL
        // is copied after it.
        return call(MCKM_RESTORE, KM_BACKUP_HDR_LEN + text.size(), [&](char *b) {
            auto *m = reinterpret_cast<mcall_km_backup_t *>(b);
            m->km_session_type = KMST_KM_DAR_RESTORE;
            snprintf(m->km_password, sizeof(m->km_password), "%s", password);
            memcpy(m->km_backup_data, text.data(), text.size());
        });
    }
    static std::string text_of(const hm_test::call_reply &r)
    {
        // The reply must hold at least the header, or the subtraction would wrap around. The tests
        // assert a status of 0 before they call this.
        return std::string(r.bytes.data() + KM_BACKUP_HDR_LEN, r.bytes.size() - KM_BACKUP_HDR_LEN);
    }
    // The newest-first sequence numbers and the count of MCKM_GET.
    std::string keys(qor_u32 type)
    {
        // Gives one string that can be compared before and after a call. "2:1,0 flags 0" means two
        // entries, key 1 as the newest, the placeholder 0 after it, and a km_misc_value of 0.
        hm_test::call_reply r = km(MCKM_GET, type);
        const auto *m = r.as<mcall_km_info_t>();
        return std::to_string(m->km_key_count) + ":" + std::to_string(m->km_sequence_number[0]) + "," +
               std::to_string(m->km_sequence_number[1]) + " flags " + std::to_string(m->km_misc_value);
    }
    // Lines the local key manager's journal holds.
    size_t icapi_calls()
    {
        // The count covers the whole journal since its start, so only the difference between two
        // readings tells what one call did.
        std::string log = slurp(c.state_dir() + "/svc/icapi.log");
        return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
    }
    std::string root2_;
    std::unique_ptr<e2e::Child> server2_;
    std::vector<std::string> restore_files(int node)
    {
        std::vector<std::string> out;
        files_beneath(root(node) + KM_RESTORE_DIR, out);
        return out;
    }
    // The external key manager's settings (no test with the key service);
    // enabled: also its first key, committed.
    void configure_external()
    {
        hm_test::call_reply r = call(MCKM_EKM_CONFIG, sizeof(mcall_km_ekmconfig_t), [](char *b) {
            auto *m = reinterpret_cast<mcall_km_ekmconfig_t *>(b);
            m->km_ekmconfigtype = KM_EKMCONFIG_SET;
            m->km_ekmconfig.ekmcount = 1;
            snprintf(m->km_ekmconfig.ekmserver[0], KM_EKM_NAME_LEN, "kmip-a.example");
            snprintf(m->km_ekmconfig.ekmport, KM_EKM_PORT_LEN, "5696");
            snprintf(m->km_ekmconfig.ekmuser, KM_EKM_FIELD_LEN, "array");
            snprintf(m->km_ekmconfig.ekmpass, KM_EKM_FIELD_LEN, "kmip-secret");
            m->km_special = true;
        });
        ASSERT_EQ(r.status, 0) << r.ertxt;
    }
    void enable_external()
    {
        // The settings go in first, then the key is created, and the commit puts it in force.
        // After this a plain KMST_KM_DAR backup carries the external record.
        configure_external();
        hm_test::call_reply r = km(MCKM_CREATE, KMST_EKM_DAR);
        ASSERT_EQ(r.status, 0) << r.ertxt;
        r = km(MCKM_COMMIT, KMST_EKM_DAR);
        ASSERT_EQ(r.status, 0) << r.ertxt;
    }
};

TEST_F(KmBackupCalls, LocalKeysBackUpAndRestoreOnlyWithTheirPassword)
{
    wait_loaded();
    // Nothing has been created yet, so the backup has no key to write and is refused with status
    // 1. The create and the commit that follow are what make the same request succeed.
    hm_test::call_reply r = backup(KMST_KM_DAR, "pw");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.ertxt, "Cannot do a backup - no keys in keybuffer. Encryption is likely not yet enabled.\n");
    ASSERT_EQ(km(MCKM_CREATE, KMST_KM_DAR).status, 0);
    ASSERT_EQ(km(MCKM_COMMIT, KMST_KM_DAR).status, 0);

    r = backup(KMST_KM_DAR, "right password");
    ASSERT_EQ(r.status, 0) << r.ertxt;
    std::string text = text_of(r);
    // The text has fixed-width fields, which the tests here read by offset: bytes 4 to 7 tell the
    // kind of backup (0000 here, 0008 and 0004 in later tests), 8 to 18 hold the serial number, 27
    // to 38 the count and two sequence numbers of four digits each, and 39 to 46 the length of the
    // local part.
    EXPECT_EQ(text.substr(0, 8), "00040000");
    EXPECT_EQ(text.substr(27, 12), "000200000001") << "count 2, the placeholder then key 1";
    // Both strings are built with the full field length, so the comparison covers every byte and
    // does not stop at the first NUL.
    EXPECT_EQ(std::string(r.as<mcall_km_backup_t>()->km_password, KM_PASSWORD_LEN),
              std::string(KM_PASSWORD_LEN, '\0'))
        << "the reply carries no password";
    std::string live = keys(KMST_KM_DAR);

    r = restore(text, "wrong password");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.ertxt, "Failed to restore keys - are you sure that you supplied the correct password?\n");
    EXPECT_EQ(keys(KMST_KM_DAR), live);

    r = restore(text, "right password");
    ASSERT_EQ(r.status, 0) << r.ertxt;
    // The restored keys show up under the restore session only. The live keys are the same as
    // before, since no commit has been asked for.
    EXPECT_EQ(keys(KMST_KM_DAR_RESTORE), "2:1,0 flags 0");
    EXPECT_EQ(keys(KMST_KM_DAR), live);

    // Keys that cannot be read back from the restored keystore: refused,
    // rather than a restore buffer without them that a commit would make
    // live.
    put_file(c.state_dir() + "/svc/icapi.conf", "fail_ExportSymmetricKey = 5\n");
    // The same text and password succeeded just before, so the failing key export is the only
    // cause of this refusal.
    r = restore(text, "right password");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.ertxt, "Internal error during restore\n");
    // Without this the injected failure would still be in force for the next request, whose
    // refusal must come from its password alone.
    unlink((c.state_dir() + "/svc/icapi.conf").c_str());

    // A password without its NUL in 32 bytes.
    r = call(MCKM_BACKUP, KM_BACKUP_HDR_LEN, [](char *b) {
        memset(reinterpret_cast<mcall_km_backup_t *>(b)->km_password, 'p', KM_PASSWORD_LEN);
    });
    EXPECT_EQ(r.status, TE_INVALID);
}

TEST_F(KmBackupCalls, AnotherSystemsTextIsRefusedBeforeTheKeyManagerIsAsked)
{
    wait_loaded();
    ASSERT_EQ(km(MCKM_CREATE, KMST_KM_DAR).status, 0);
    ASSERT_EQ(km(MCKM_COMMIT, KMST_KM_DAR).status, 0);
    hm_test::call_reply r = backup(KMST_KM_DAR, "pw");
    ASSERT_EQ(r.status, 0) << r.ertxt;
    std::string text = text_of(r);
    // The serial number takes 11 characters from byte 8. Its replacement is four blanks and seven
    // digits, also 11, so no later field moves.
    std::string own = text.substr(8, 11);
    text.replace(8, 11, "    7654321");
    // Read after the backup, whose own calls may add lines to the journal. The password is the
    // right one, so only the serial number can cause the refusal.
    size_t before = icapi_calls();
    r = restore(text, "pw");
    EXPECT_EQ(r.status, TE_INVALID);
    EXPECT_EQ(r.ertxt,
              "Cannot restore - serial number     7654321 in restore buffer does not match system serial "
              "number " +
                  own + "\n");
    EXPECT_EQ(icapi_calls(), before) << "no call of the local key manager";
}

TEST_F(KmBackupCalls, BackupForTheChangeToTheExternalManagerCarriesBothParts)
{
    wait_loaded();
    ASSERT_EQ(km(MCKM_CREATE, KMST_KM_DAR).status, 0);
    ASSERT_EQ(km(MCKM_COMMIT, KMST_KM_DAR).status, 0);
    configure_external();
    hm_test::call_reply r = backup(KMST_EKM_DAR, "pw");
    ASSERT_EQ(r.status, 0) << r.ertxt;
    std::string text = text_of(r);
    EXPECT_EQ(text.substr(4, 4), "0008") << "the change to the external key manager";
    // Byte 39 starts the length of the local part. read_filesize moves p past the field it reads,
    // so adding the length puts p on the length of the next part. The assertion on local must come
    // before that step.
    const char *p = text.data() + 39;
    int64_t local = read_filesize(&p);
    ASSERT_GT(local, 0) << "the local backup";
    p += local;
    // A part larger than the saved configuration alone must hold something more, here the
    // certificates.
    EXPECT_GT(read_filesize(&p), KM_EKMCONFIG_SAVED) << "T: the configuration and the certificates";
    EXPECT_EQ(keys(KMST_KM_DAR), "2:1,0 flags 0") << "a backup changes no state";
}

TEST_F(KmBackupCalls, ExternalRecordRestoresIntoPrivateCopiesThatTheCommitRemoves)
{
    wait_loaded();
    enable_external();
    hm_test::call_reply r = backup(KMST_KM_DAR, "ext password");
    ASSERT_EQ(r.status, 0) << r.ertxt;
    std::string text = text_of(r);
    EXPECT_EQ(text.substr(4, 4), "0004");
    EXPECT_EQ(text.substr(39, 8), "00000000") << "no local part with the external key manager";

    std::string live = keys(KMST_KM_DAR);
    // An external record is refused with another text than a local one, and the refusal must leave
    // no copies behind on node 0.
    r = restore(text, "wrong");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.ertxt, "Failed to restore keys. The most common reason is an incorrect password.");
    EXPECT_EQ(keys(KMST_KM_DAR), live);
    EXPECT_TRUE(restore_files(0).empty());

    r = restore(text, "ext password");
    ASSERT_EQ(r.status, 0) << r.ertxt;
    // Restored again in a later second (a folder of its own): the first
    // copies, which no commit took, are gone.
    time_t first = time(nullptr);
    // first is read after the first restore has ended, so once the clock shows another value the
    // second restore surely falls in a later second. The wait is at most about 3 s.
    for (int i = 0; i < 30 && time(nullptr) == first; i++)
        usleep(100000);
    ASSERT_NE(time(nullptr), first);
    r = restore(text, "ext password");
    ASSERT_EQ(r.status, 0) << r.ertxt;
    for (int node : {0, 1, 2}) {
        std::vector<std::string> files = restore_files(node);
        // Two restores were made, so copies left over from the first would give 8 files here
        // instead of 4.
        EXPECT_EQ(files.size(), 4u) << "node " << node;
        for (const std::string &f : files) {
            struct stat st;
            ASSERT_EQ(stat(f.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
            // Cuts off the node's root and the restore folder. What remains is the original path,
            // which prepare_root wrote into the contents, so a copy stored under another
            // certificate's name is noticed.
            std::string leaf = f.substr(f.find("/etc/vorn/"));
            EXPECT_EQ(slurp(f), "contents of " + leaf + "\n") << f;
        }
    }
    r = km(MCKM_COMMIT, KMST_KM_DAR_RESTORE);
    ASSERT_EQ(r.status, 0) << r.ertxt;
    for (int node : {0, 1, 2})
        EXPECT_TRUE(restore_files(node).empty()) << "node " << node;

    // A certificate file gone: the backup fails.
    unlink((roots_[0] + EKM_CLIENT_CA).c_str());
    // Only node 0, which serves the call, loses the file. The same request succeeded at the start
    // of this test.
    r = backup(KMST_KM_DAR, "ext password");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.ertxt, "Internal error during backup\n");
}

} // namespace
