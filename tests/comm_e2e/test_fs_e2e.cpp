// The node file-service client against the service double on node 1:
// local errors without a server, the name-length limits, files, listings
// in pages, fs_send_file's chunks and its failures, the OS calls, the ioctl
// relocations and the background host-name setter.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qor_test_e2e.h"
#include "fs_double.h"
#include "qor_fs_client.h"

namespace fs_e2e {

using e2e::Child;

// Fixture with one service double on node 1 for each test. The tests look at both ends of a call:
// what the client returned, and what the service left in its root directory and operations log.
// Node 3 never gets a service here, and node 2 gets one only in the host-name retry test.
class Fs : public e2e::SimTest {
protected:
    void SetUp() override
    {
        // The base part has to run first, because start_double uses the c and tmp it provides.
        e2e::SimTest::SetUp();
        svc_ = start_double(1);
    }
    // The double on `node`; with a gate it binds its name only once a byte
    // arrives there (so it can be forked while this process has one thread).
    std::unique_ptr<Child> start_double(int node, int gate = -1)
    {
        std::string root = tmp / ("root" + std::to_string(node));
        mkdir(root.c_str(), 0700);
        // The lambda runs in the forked child, so it takes node, gate and root by value; this is
        // captured for ops_path.
        auto child =
            std::make_unique<Child>(c, node, tmp / ("svc" + std::to_string(node) + ".out"), [=, this] {
                char go;
                // With a gate the child blocks here until one byte arrives. End of file or a read
                // error ends it with 9 before the name is ever bound.
                if (gate >= 0 && read(gate, &go, 1) != 1)
                    return 9;
                return fs_double::serve(node, root, ops_path(node));
            });
        // A gated double cannot bind before the caller writes to the gate, so waiting for its name
        // here would only run into the time limit. The caller does that wait itself.
        if (gate < 0) {
            EXPECT_TRUE(c.wait("name " + std::to_string(node) + ".node", qor_test::wait_limit));
        }
        return child;
    }
    std::string ops_path(int node) const { return tmp / ("ops" + std::to_string(node)); }
    std::string ops(int node = 1) const { return e2e::slurp(ops_path(node)); }
    // Names are appended as they are, so they must begin with a slash: "/copy" becomes
    // "root1/copy" under tmp. put and exists build on this and therefore see node 1's files only.
    std::string root(const std::string &name) const { return tmp / ("root1" + name); }
    void put(const std::string &name, const std::string &text) const { std::ofstream(root(name)) << text; }
    bool exists(const std::string &name) const { return access(root(name).c_str(), F_OK) == 0; }

    std::unique_ptr<Child> svc_;
};

// The length n includes the leading slash, so long_name(199) is a slash and 198 letters. n must be
// at least 1, since n - 1 would wrap around at 0.
std::string long_name(size_t n)
{
    std::string s = "/";
    s.append(n - 1, 'n');
    return s;
}

// ---- local errors ----

TEST_F(Fs, NodeWithoutServerGivesLocalErrors)
{
    const node_t none = 3;
    EXPECT_EQ(hulmad_available(none), 0);
    EXPECT_EQ(hulmad_available(1), 1);
    EXPECT_EQ(get_server_handle(none), 0u);

    // Even a local error comes back as an allocated reply with err set, so the caller reads it
    // like a server's answer and must free it.
    auto *rd = fs_read_file(none, "/f", 0, 10);
    EXPECT_EQ(rd->err, FS_ERR_NO_SERVER);
    EXPECT_EQ(rd->len, 0);
    free(rd);
    auto *ls = fs_ls(none, "/", 0);
    EXPECT_EQ(ls->err, FS_ERR_NO_SERVER);
    free(ls);
    auto *wr = fs_write_file(none, "/f", 0, 0600, -1, "x", 1);
    EXPECT_EQ(wr->err, FS_ERR_NO_SERVER);
    free(wr);
    auto *st = fs_stat(none, "/");
    EXPECT_EQ(st->err, FS_ERR_NO_SERVER);
    free(st);
    auto *io = fs_ioctl_file(none, "", 0, 0, nullptr, 0, nullptr);
    EXPECT_EQ(io->err, FS_ERR_NO_SERVER);
    free(io);
    EXPECT_EQ(fs_rename_file(none, "/a", "/b"), FS_ERR_NO_SERVER);
    EXPECT_EQ(fs_rm_file(none, "/a", 0), FS_ERR_NO_SERVER);
    EXPECT_EQ(os_set_hostname_work(none, "S"), FS_ERR_NO_SERVER);
    // From here on the calls have no error code to return: 0 or a null pointer is the only sign of
    // failure.
    EXPECT_EQ(os_get_time(none), 0);
    EXPECT_EQ(os_set_time(none, 5), 0);
    EXPECT_EQ(os_get_versioninfo(none, "pkg", 0), nullptr);
    EXPECT_EQ(os_get_ide_state(none), nullptr);
    time_t a, b;
    qor_u64 bytes;
    char err[OS_ERRMSG_LEN];
    EXPECT_EQ(os_rc_stress_status(none, &a, &b, &bytes, err), 0);
    EXPECT_EQ(os_rc_stress_stop(none), 0);
    char out[64];
    // The port selects the node. 0x180 is 384, three times 128, while 0x80 in the test of the OS
    // calls reaches node 1.
    EXPECT_EQ(os_ping(out, sizeof(out), 0x180, "1.1.1.1", "2.2.2.2", 1, 1, 0, 0, nullptr), 0)
        << "port 0x180: node 3";
    EXPECT_EQ(os_ping(out, sizeof(out), FS_PING_NODE253_PORT, "1.1.1.1", "2.2.2.2", 1, 1, 0, 0, nullptr), 0);
    EXPECT_EQ(ops(), "") << "nothing reached the service on node 1";
}

TEST_F(Fs, NameLengthLimits)
{
    std::string ok = long_name(199), bad = long_name(200);
    // Without a server the limit shows before the look-up: 28 (36), else 11.
    struct {
        const std::string *name;
        // fs_stat reports a name that is too long with a code of its own, hence the second column.
        // At 199 characters both columns hold the missing-server error, which shows that the
        // length check let the name pass.
        int err, stat_err;
    } cases[] = {{&ok, FS_ERR_NO_SERVER, FS_ERR_NO_SERVER}, {&bad, FS_ERR_NAME_LEN, FS_ERR_STAT_NAME}};
    for (const auto &k : cases) {
        const char *n = k.name->c_str();
        SCOPED_TRACE(k.name->size());
        auto *rd = fs_read_file(3, n, 0, 1);
        EXPECT_EQ(rd->err, k.err);
        free(rd);
        auto *wr = fs_write_file(3, n, 0, 0600, 0, "x", 1);
        EXPECT_EQ(wr->err, k.err);
        free(wr);
        auto *io = fs_ioctl_file(3, n, 0, 0, nullptr, 0, nullptr);
        EXPECT_EQ(io->err, k.err);
        free(io);
        // The long name is tried in both positions, because a check of the source name alone would
        // pass the first call and miss the second.
        EXPECT_EQ(fs_rename_file(3, n, "/x"), k.err);
        EXPECT_EQ(fs_rename_file(3, "/x", n), k.err);
        auto *st = fs_stat(3, n);
        EXPECT_EQ(st->err, k.stat_err);
        free(st);
    }
    // Now with a real service: the name must also survive the trip. Its single component of 198
    // characters stays below the usual file-name limit of 255, so the file system does not get in
    // the way.
    auto *wr = fs_write_file(1, ok.c_str(), O_TRUNC, 0600, 0, "199", 3);
    EXPECT_EQ(wr->err, 0) << "a 199-character name is sent";
    free(wr);
    EXPECT_TRUE(exists(ok));
}

// ---- files ----

TEST_F(Fs, WriteAppendReadRenameRemove)
{
    auto *w = fs_write_file(1, "/d1/d2/f", O_TRUNC, 0640, -1, "hello", 5);
    ASSERT_EQ(w->err, 0) << "missing directories are created";
    EXPECT_EQ(w->len, 5);
    free(w);
    // Position -1 appends, so the file now holds "hello world", 11 bytes.
    w = fs_write_file(1, "/d1/d2/f", 0, 0640, -1, " world", 6);
    EXPECT_EQ(w->len, 6);
    free(w);
    // Position 0 without O_TRUNC overwrites in place: one byte changes and the other ten stay,
    // giving "Jello world".
    w = fs_write_file(1, "/d1/d2/f", 0, 0640, 0, "J", 1);
    free(w);

    // Asking for 100 bytes returns the 11 there are, 3 bytes from position 6 give "wor", and a
    // start beyond the end is an empty success rather than an error.
    struct {
        int pos, len;
        int err;
        const char *data;
    } reads[] = {{0, 100, 0, "Jello world"}, {6, 3, 0, "wor"}, {50, 10, 0, ""}};
    for (const auto &k : reads) {
        auto *r = fs_read_file(1, "/d1/d2/f", k.pos, k.len);
        EXPECT_EQ(r->err, k.err);
        // The string is built from len, so a wrong length fails the comparison even when the bytes
        // themselves are right.
        EXPECT_EQ(std::string(r->data, r->len), k.data) << k.pos;
        free(r);
    }
    auto *r = fs_read_file(1, "/missing", 0, 1);
    EXPECT_EQ(r->err, ENOENT) << "the server's errno is handed on";
    EXPECT_EQ(r->len, 0);
    free(r);

    EXPECT_EQ(fs_rename_file(1, "/d1/d2/f", "/d1/d2/g"), 0);
    // The same rename again must fail, which proves that the first one moved the file and did not
    // copy it.
    EXPECT_EQ(fs_rename_file(1, "/d1/d2/f", "/d1/d2/g"), ENOENT);
    // The last argument 1 also removes parents that became empty, here /d1/d2 and then /d1.
    EXPECT_EQ(fs_rm_file(1, "/d1/d2/g", 1), 0);
    EXPECT_FALSE(exists("/d1")) << "empty parents removed";
    EXPECT_EQ(fs_rm_file(1, "/d1/d2/g", 0), ENOENT);

    auto *st = fs_stat(1, "/");
    EXPECT_EQ(st->err, 0);
    EXPECT_EQ(st->len, FS_STATFS_LEN);
    struct statfs sf;
    // The reply carries the raw structure in a byte buffer, so it is copied into a properly
    // aligned variable before a field is read.
    memcpy(&sf, st->data, sizeof(sf));
    EXPECT_GT(sf.f_bsize, 0);
    free(st);
}

TEST_F(Fs, ListingOfOverFiveHundredEntriesInPages)
{
    mkdir(root("/big").c_str(), 0700);
    // The listing is expected to contain the two dot entries as well, so 522 names have to come
    // back.
    std::set<std::string> want = {".", ".."};
    for (int i = 0; i < 520; i++) {
        char name[64];
        snprintf(name, sizeof(name), "entry_%04d_padding_to_thirty", i);
        // Sizes run from 0 to 6 bytes, so a size attached to the wrong name can be noticed. Entry
        // 13 has 13 % 7 = 6 bytes, which is checked at the end.
        put(std::string("/big/") + name, std::string(i % 7, 'z'));
        want.insert(name);
    }
    std::map<std::string, long> seen;
    // Token 0 asks for the first page. A reply's token is passed on to fetch the next page, and a
    // returned 0 marks the last one.
    int token = 0, pages = 0;
    do {
        fs_ls_msg_reply_t *r = fs_ls(1, "/big", token);
        ASSERT_EQ(r->err, 0);
        ASSERT_GT(r->len, 0);
        // len counts the terminating zero byte, hence the + 1 here and the len - 1 where the text
        // is taken out.
        EXPECT_LE(r->len, FS_LS_TEXT_MAX + 1);
        EXPECT_EQ(r->data[r->len - 1], '\0');
        std::istringstream lines(std::string(r->data, r->len - 1));
        std::string line;
        while (std::getline(lines, line)) {
            // A line is the name, possibly padded with spaces on the left, then a tab and the
            // size.
            size_t tab = line.find('\t');
            ASSERT_NE(tab, std::string::npos) << line;
            std::string name = line.substr(0, tab);
            name.erase(0, name.find_first_not_of(' '));
            // emplace reports false for a name already present, so an entry repeated at a page
            // boundary fails here.
            EXPECT_TRUE(seen.emplace(name, std::stol(line.substr(tab + 1))).second)
                << "listed once: " << name;
        }
        token = r->token;
        free(r);
        // The page count also bounds the loop: a token that never returns to 0 ends the test after
        // 100 pages instead of hanging it.
        pages++;
    } while (token != 0 && pages < 100);
    EXPECT_GT(pages, 1);
    std::set<std::string> got;
    for (const auto &[name, size] : seen)
        got.insert(name);
    // Comparing whole sets finds missing names and unexpected ones alike.
    EXPECT_EQ(got, want);
    // operator[] would insert an absent name, so this look-up comes after the names were collected
    // and compared.
    EXPECT_EQ(seen["entry_0013_padding_to_thirty"], 6);

    auto *r = fs_ls(1, "/nodir", 0);
    EXPECT_EQ(r->err, ENOENT);
    free(r);
}

// ---- fs_send_file ----

struct write_op {
    // One write taken from the operations log. A pos of -1 means append.
    std::string name;
    int flags, pos, len;
};

// Picks the writes out of the log in their order. Lines of other operations do not match the
// leading "2" and the five fields, so they are skipped. The width 255 leaves room for the
// terminator in name, and a name must not contain spaces, as %s stops there.
std::vector<write_op> writes(const std::string &ops)
{
    std::vector<write_op> v;
    std::istringstream in(ops);
    std::string line;
    while (std::getline(in, line)) {
        char name[256];
        int flags, mode, pos, len;
        if (sscanf(line.c_str(), "2 %255s flags=%d mode=%o pos=%d len=%d", name, &flags, &mode, &pos, &len) ==
            5)
            v.push_back({name, flags, pos, len});
    }
    return v;
}

TEST_F(Fs, SendFileInMegabyteChunksThenRename)
{
    std::string src = tmp / "src";
    // 2621440 bytes make two full chunks of 1048576 and a last one of 524288.
    std::string data(2 * 1048576 + 524288, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>(i * 131 >> 3);
    std::ofstream(src, std::ios::binary) << data;
    // The mode of a new file depends on the umask, so it is set explicitly for the comparison
    // further down.
    chmod(src.c_str(), 0640);

    // The old text is there to show that success clears the buffer.
    char errtxt[FS_ERRTXT_LEN] = "stale";
    ASSERT_EQ(fs_send_file(1, src.c_str(), "/copy", errtxt), 0) << errtxt;
    EXPECT_STREQ(errtxt, "");
    auto w = writes(ops());
    ASSERT_EQ(w.size(), 3u);
    // Only the first write truncates, which discards anything left in an older temporary file. If
    // a later one did so too, it would drop the chunks before it.
    int lens[] = {1048576, 1048576, 524288}, flags[] = {O_TRUNC, 0, 0};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(w[i].name, "/copy.trans");
        EXPECT_EQ(w[i].len, lens[i]) << i;
        EXPECT_EQ(w[i].flags, flags[i]) << i;
        EXPECT_EQ(w[i].pos, -1) << "appended";
    }
    // The content goes to "/copy.trans" and takes the target's name only after the last chunk, so
    // a reader of "/copy" does not meet a half-written file.
    EXPECT_NE(ops().find("3 /copy.trans /copy\n"), std::string::npos);
    EXPECT_EQ(e2e::slurp(root("/copy")), data);
    struct stat st;
    ASSERT_EQ(stat(root("/copy").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the source's mode";
    EXPECT_FALSE(exists("/copy.trans"));
}

TEST_F(Fs, SendFileFailuresLeaveNoTemporaryFile)
{
    std::string src = tmp / "src";
    // Ten bytes over one chunk: a second write would be due, but the short first one must end the
    // transfer.
    std::ofstream(src) << std::string(1048576 + 10, 'q');
    // The directory name makes the double shorten writes to "/short/copy.trans".
    mkdir(root("/short").c_str(), 0700);
    char errtxt[FS_ERRTXT_LEN];
    EXPECT_EQ(fs_send_file(1, src.c_str(), "/short/copy", errtxt), FS_ERR_EXCHANGE);
    EXPECT_STREQ(errtxt, "fs_write_file wrote 1048575 bytes instead of 1048576\n");
    // The client cleans up with a remove request for the temporary file. Its last argument is 0,
    // so the directory stays.
    EXPECT_NE(ops().find("4 /short/copy.trans 0\n"), std::string::npos) << ops();
    EXPECT_FALSE(exists("/short/copy.trans"));
    EXPECT_FALSE(exists("/short/copy"));

    // A target that cannot be renamed onto: a directory with content.
    mkdir(root("/busy").c_str(), 0700);
    put("/busy/inside", "x");
    // Here the writes succeed and the rename fails. The error number comes from the service's
    // system, so the test takes whatever was returned and requires the same number in the text.
    int err = fs_send_file(1, src.c_str(), "/busy", errtxt);
    EXPECT_NE(err, 0);
    EXPECT_EQ(std::string(errtxt), "fs_rename_file failed with " + std::to_string(err) + "\n");
    EXPECT_FALSE(exists("/busy.trans"));

    std::string before = ops();
    // The log is compared with its state before the call, since the earlier transfers have already
    // filled it.
    EXPECT_EQ(fs_send_file(1, (tmp / "absent").c_str(), "/x", errtxt), ENOENT);
    EXPECT_EQ(ops(), before) << "nothing is sent for a source that cannot be opened";
}

TEST_F(Fs, SendFileOfAnEmptyFileCreatesIt)
{
    std::string src = tmp / "empty";
    std::ofstream(src).flush();
    // Existing content shows that the empty file really replaces the target.
    put("/target", "old content");
    char errtxt[FS_ERRTXT_LEN];
    ASSERT_EQ(fs_send_file(1, src.c_str(), "/target", errtxt), 0) << errtxt;
    auto w = writes(ops());
    // Without this one write there would be no temporary file to rename.
    ASSERT_EQ(w.size(), 1u) << "one empty truncating write";
    EXPECT_EQ(w[0].len, 0);
    EXPECT_EQ(w[0].flags, O_TRUNC);
    EXPECT_TRUE(exists("/target"));
    EXPECT_EQ(e2e::slurp(root("/target")), "");
}

// ---- OS calls ----

TEST_F(Fs, OsCallsAgainstTheService)
{
    char out[64];
    // The filler makes a missing terminator visible in the string comparison.
    memset(out, 'X', sizeof(out));
    int status = -1;
    ASSERT_EQ(os_ping(out, sizeof(out), 0x80, "10.0.0.1", "10.0.0.2", 3, 0, 0, 1, &status), 1)
        << "port 0x80: node 1";
    EXPECT_STREQ(out, "PING 10.0.0.2 from 10.0.0.1\n");
    EXPECT_EQ(status, 0);
    // The log has the port in decimal, so 0x80 appears as 128.
    EXPECT_NE(ops().find("6 128 10.0.0.1 10.0.0.2 3 0 0 1"), std::string::npos);
    char small[8];
    // Eight bytes hold seven characters and the terminator, which leaves "PING d ". The address of
    // 40 characters is cut separately, before it is sent.
    ASSERT_EQ(os_ping(small, sizeof(small), 0x80, std::string(40, 's').c_str(), "d", 1, 1, 0, 0, nullptr), 1);
    EXPECT_STREQ(small, "PING d ") << "cut to the buffer and terminated";
    EXPECT_NE(ops().find("6 128 " + std::string(31, 's') + " d"), std::string::npos) << "addresses cut to 31";

    EXPECT_EQ(os_rc_stress_start(1, "10.1.2.3"), 1);
    EXPECT_EQ(os_rc_stress_start(1, "peer-host"), 0) << "not an address: nothing sent";
    EXPECT_EQ(os_rc_stress_stop(1), 1);
    // Start and stop share operation 7, stop with an empty address. Finding the two lines next to
    // each other also proves that the refused "peer-host" sent nothing in between.
    EXPECT_NE(ops().find("7 10.1.2.3\n7 \n"), std::string::npos) << ops();
    time_t start, stop;
    qor_u64 bytes;
    char err[OS_ERRMSG_LEN];
    ASSERT_EQ(os_rc_stress_status(1, &start, &stop, &bytes, err), 1);
    // Three different values, so results stored in the wrong output would show.
    EXPECT_EQ(start, 100);
    EXPECT_EQ(stop, 200);
    EXPECT_EQ(bytes, 300u);
    EXPECT_STREQ(err, "no route to peer");

    EXPECT_EQ(os_get_time(1), fs_double::fixed_time);
    EXPECT_EQ(os_set_time(1, 1700000000), 1);
    EXPECT_NE(ops().find("10 1700000000\n"), std::string::npos);

    char *v = os_get_versioninfo(1, "qor-base", 1);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "Package: qor-base\nStatus: install ok\n");
    free(v);
    EXPECT_NE(ops().find("11 qor-base 1\n"), std::string::npos);

    os_get_ide_state_reply_msg_t *ide = os_get_ide_state(1);
    ASSERT_NE(ide, nullptr);
    EXPECT_STREQ(ide->tzfile, "America/New_York");
    EXPECT_STREQ(ide->qor_vvadmin, "/dev/vvadmin0");
    EXPECT_EQ(ide->cli_onnode_disabled_present, 1);
    EXPECT_EQ(ide->cimserver_disabled_present, 0);
    EXPECT_STREQ(ide->online_flag, "online");
    free(ide);
}

TEST_F(Fs, IoctlOnAFileAndOnASocketWithARelocation)
{
    put("/sized", std::string(100, 'a'));
    int avail = -1;
    auto *r = fs_ioctl_file(1, "/sized", FIONREAD, 0, nullptr, sizeof(avail), &avail);
    ASSERT_EQ(r->err, 0);
    ASSERT_EQ(r->len, (int)sizeof(avail));
    // The result is taken from the reply: 100 unread bytes in a file just opened.
    memcpy(&avail, r->data, sizeof(avail));
    EXPECT_EQ(avail, 100);
    free(r);

    // An interface list whose buffer pointer points into the request itself.
    struct {
        // Header and buffer lie in one block, so the request can carry the room for the answer
        // along with the pointer to it.
        struct ifconf conf;
        struct ifreq reqs[16];
    } list;
    memset(&list, 0, sizeof(list));
    list.conf.ifc_len = sizeof(list.reqs);
    // An address of this process means nothing in the service, so the pointer field holds the
    // buffer's offset within the request instead. With a 16-byte ifconf on 64-bit Linux that is
    // 16.
    uint64_t at = offsetof(decltype(list), reqs);
    memcpy(&list.conf.ifc_buf, &at, sizeof(at));
    // Lists where in the request such offsets are stored, here one place, at byte 8 on 64-bit
    // Linux. The service turns the offset found there into an address of its own.
    int relocs[] = {static_cast<int>(offsetof(struct ifconf, ifc_buf))};
    // The empty name asks for the ioctl on a socket instead of a file, as SIOCGIFCONF needs one.
    r = fs_ioctl_file(1, "", SIOCGIFCONF, 1, relocs, sizeof(list), &list);
    ASSERT_EQ(r->err, 0);
    decltype(list) back;
    memcpy(&back, r->data, sizeof(back));
    EXPECT_GT(back.conf.ifc_len, 0) << "the server filled the relocated buffer";
    EXPECT_EQ(back.conf.ifc_len % (int)sizeof(struct ifreq), 0);
    EXPECT_STRNE(back.reqs[0].ifr_name, "");
    free(r);

    r = fs_ioctl_file(1, "/absent", FIONREAD, 0, nullptr, sizeof(avail), &avail);
    EXPECT_EQ(r->err, ENOENT);
    EXPECT_EQ(r->len, 0);
    free(r);
}

// ---- the host-name setter ----

TEST_F(Fs, HostnameSetterRetriesUntilTheServiceAnswers)
{
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    // The double for node 2 is forked before the first setter thread is started and then waits at
    // the gate.
    auto late = start_double(2, gate[0]);
    // Waits until no setter thread is left, so that the next step does not mistake an old thread
    // for its own.
    auto setter_done = [] {
        return e2e::eventually([] { return qor_test::threads_named("hostname_retry") == 0; });
    };

    // The return value 0 only says that the setter was started; the request is sent in the
    // background, so the log has to be polled. The service gets the cut name with "-" and the node
    // number added.
    EXPECT_EQ(os_set_hostname(1, "SER12345678901"), 0);
    EXPECT_TRUE(e2e::eventually([&] { return ops().find("5 SER12345678-1\n") != std::string::npos; }))
        << "cut to 11 characters: " << ops();
    EXPECT_TRUE(setter_done());
    EXPECT_EQ(os_set_hostname_old(1, 4242), 0);
    EXPECT_TRUE(e2e::eventually([&] { return ops().find("5 4242-1\n") != std::string::npos; }));
    EXPECT_TRUE(setter_done());

    // Node 2 has no service yet: the first try fails, the next one a second
    // later finds the service.
    int finds = e2e::journal_count(c, 0, "hook 82");
    EXPECT_EQ(os_set_hostname(2, "LATE"), 0);
    // finds was read before the setter started, so a higher count means that this setter has
    // looked for the service. Opening the gate earlier could let the first try succeed and leave
    // the retry untested.
    ASSERT_TRUE(e2e::eventually([&] { return e2e::journal_count(c, 0, "hook 82") > finds; }));
    EXPECT_EQ(ops(2), "") << "no service on node 2 yet";
    // This byte ends the read in start_double, and the child goes on to bind its name.
    ASSERT_EQ(write(gate[1], "g", 1), 1);
    EXPECT_TRUE(c.wait("name 2.node", qor_test::wait_limit));
    EXPECT_TRUE(e2e::eventually([&] { return ops(2).find("5 LATE-2\n") != std::string::npos; })) << ops(2);
    EXPECT_TRUE(setter_done());
    close(gate[0]);
    close(gate[1]);
}

TEST_F(Fs, HostnameSetterStopsWhenTheNodeLeaves)
{
    EXPECT_EQ(os_set_hostname(3, "GONE"), 0);
    // The thread must be seen once before the node goes down; otherwise a setter that never ran
    // would also satisfy the final count of zero.
    ASSERT_TRUE(e2e::eventually([] { return qor_test::threads_named("hostname_retry") == 1; }))
        << "the setter retries while node 3 has no service";
    ASSERT_TRUE(c.node_down(3));
    EXPECT_TRUE(e2e::eventually([] { return qor_test::threads_named("hostname_retry") == 0; },
                                std::chrono::seconds(30)))
        << "the setter gave up at its next check";
}

} // namespace fs_e2e
