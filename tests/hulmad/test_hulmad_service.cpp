// The file and OS service through the real client from node 0: files and
// listings, the commands with stand-in tools recording their arguments, the
// node requests, and the refusals of what a peer must not do.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>

#include <set>
#include <sstream>

#include "hulmad_service_fixture.h"

namespace hm_test {
namespace {

// Takes over the reply: the error and, if wanted, the text are copied out before it is freed, so
// callers can use the result inside one expression. The text is taken by its length, not up to a
// NUL, since file data may hold any byte.
int read_err(fs_read_file_msg_reply_t *r, std::string *text = nullptr)
{
    int err = r->err;
    if (text != nullptr)
        text->assign(r->data, static_cast<size_t>(r->len));
    free(r);
    return err;
}

// The same ownership rule for a write's reply, where len is the count of bytes written.
int write_err(fs_write_file_msg_reply_t *r, int *len = nullptr)
{
    int err = r->err;
    if (len != nullptr)
        *len = r->len;
    free(r);
    return err;
}

// Gives the permission bits with set-id and sticky bits. A path that cannot be examined gives 0,
// so a missing file fails a comparison with 0700 just as a wrong mode does.
mode_t mode_of(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The steps build on each other: the file made by the first write is extended, patched, read in
// parts and at last renamed, so their order matters.
TEST_F(Service, FilesAreWrittenReadRenamedAndRemovedBeneathTheRoot)
{
    // Makes /a beforehand, which leaves only b and c for the write itself to create.
    put("/a/keep", "");
    int len = -1;
    // Writing beneath /a makes /a/b and /a/b/c with mode 0700.
    EXPECT_EQ(write_err(fs_write_file(served_node, "/a/b/c/file", 0, 0640, 0, "hello", 5), &len), 0);
    EXPECT_EQ(len, 5);
    EXPECT_EQ(get("/a/b/c/file"), "hello");
    EXPECT_EQ(mode_of(path("/a/b")), 0700u);
    EXPECT_EQ(mode_of(path("/a/b/c")), 0700u);
    EXPECT_EQ(mode_of(path("/a/b/c/file")), 0640u);
    // Position -1 appends, which gives "hello world". The next write replaces the single byte at
    // position 1 and leaves the rest in place, so nothing is truncated.
    EXPECT_EQ(write_err(fs_write_file(served_node, "/a/b/c/file", 0, 0640, -1, " world", 6)), 0);
    EXPECT_EQ(write_err(fs_write_file(served_node, "/a/b/c/file", 0, 0640, 1, "E", 1)), 0);
    EXPECT_EQ(get("/a/b/c/file"), "hEllo world");

    // Each row gives the error and the text, and a failed read has to bring back an empty text
    // too. Position 6 with length 3 of "hEllo world" is "wor".
    struct read_case {
        const char *name;
        int pos, len, err;
        const char *text;
    } reads[] = {
        {"/a/b/c/file", 0, 100, 0, "hEllo world"},
        {"/a/b/c/file", 6, 3, 0, "wor"},
        {"/a/b/c/file", 50, 10, 0, ""}, // past the end: nothing, no error
        {"/a/b/c/file", 0, -1, EINVAL, ""},
        {"/a/b/c/missing", 0, 10, ENOENT, ""},
        {"/a/b/c/file", -5, 10, EINVAL, ""},
    };
    for (const read_case &c : reads) {
        std::string text;
        EXPECT_EQ(read_err(fs_read_file(served_node, c.name, c.pos, c.len), &text), c.err)
            << c.name << " " << c.pos;
        EXPECT_EQ(text, c.text) << c.name << " " << c.pos;
    }

    // The result is an errno value itself. Repeating the rename gives ENOENT because the source
    // name went away with the first one.
    EXPECT_EQ(fs_rename_file(served_node, "/a/b/c/file", "/a/moved"), 0);
    EXPECT_EQ(get("/a/moved"), "hEllo world");
    EXPECT_EQ(fs_rename_file(served_node, "/a/b/c/file", "/a/again"), ENOENT);

    // Removing with its directories stops at the first that is not empty.
    put("/x/y/z/file", "1");
    put("/x/other", "2");
    // The last argument 1 asks for the emptied parents to go as well: z and then y are removed,
    // and /x stays because of "other".
    EXPECT_EQ(fs_rm_file(served_node, "/x/y/z/file", 1), 0);
    EXPECT_FALSE(exists("/x/y"));
    EXPECT_TRUE(exists("/x/other"));
    // With 0 as the last argument only the named file goes, so /x remains although it is now
    // empty.
    EXPECT_EQ(fs_rm_file(served_node, "/x/other", 0), 0);
    EXPECT_TRUE(exists("/x"));
    EXPECT_EQ(fs_rm_file(served_node, "/x", 0), 0); // an empty directory
    EXPECT_EQ(fs_rm_file(served_node, "/x", 0), ENOENT);
    put("/full/f", "");
    // A directory with something in it is refused, not emptied first.
    EXPECT_EQ(fs_rm_file(served_node, "/full", 0), ENOTEMPTY);
}

TEST_F(Service, ReadsAreCutAtOneMebibyte)
{
    // Three different sizes tell the limit apart from the others: the file has 1572864 bytes, the
    // request asks for 2097152, and the reply has to stop at 1048576.
    put("/big", std::string(1536 * 1024, 'b'));
    fs_read_file_msg_reply_t *r = fs_read_file(served_node, "/big", 0, 2 << 20);
    EXPECT_EQ(r->err, 0);
    EXPECT_EQ(r->len, 1 << 20);
    free(r);
}

// Entry name -> size of a listing text.
std::map<std::string, long> parse_listing(const std::string &text)
{
    std::map<std::string, long> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // A line is the name padded with spaces on its left, a tab and the size. Cutting at the
        // tab and dropping the leading spaces turns a padded "small", tab, 5 into the pair small
        // and 5.
        size_t tab = line.find('\t');
        std::string name = line.substr(0, tab);
        name.erase(0, name.find_first_not_of(' '));
        out[name] = std::stol(line.substr(tab + 1));
    }
    return out;
}

TEST_F(Service, ListingGivesSizesThroughLinksAndComesInPieces)
{
    put("/d/small", "12345");
    symlink("small", path("/d/link").c_str());
    // The target does not exist, so no size can be found. The entry is still listed, with -1, and
    // the listing as a whole succeeds.
    symlink("/nowhere", path("/d/dangling").c_str());
    fs_ls_msg_reply_t *r = fs_ls(served_node, "/d", 0);
    ASSERT_EQ(r->err, 0);
    EXPECT_EQ(r->token, 0);
    std::string text(r->data);
    // The reply's length counts the closing NUL, one more than the text itself.
    EXPECT_EQ(r->len, static_cast<int>(text.size()) + 1);
    EXPECT_NE(text.find("               small\t5\n"), std::string::npos) << text;
    auto sizes = parse_listing(text);
    EXPECT_EQ(sizes["link"], 5);
    EXPECT_EQ(sizes["dangling"], -1);
    EXPECT_TRUE(sizes.count(".") && sizes.count(".."));
    free(r);
    r = fs_ls(served_node, "/nodir", 0);
    EXPECT_EQ(r->err, ENOENT);
    EXPECT_EQ(r->len, 0);
    free(r);
    // The token is the number of entries to skip. This directory has five with "." and "..", so
    // skipping 100 runs out: an empty reply without an error.
    r = fs_ls(served_node, "/d", 100); // the directory ends while skipping
    EXPECT_EQ(r->err, 0);
    EXPECT_EQ(r->len, 0);
    free(r);

    // 3000 entries: pieces below 8000 bytes, each continuing where the
    // last stopped, every entry once.
    mkdir(path("/many").c_str(), 0700);
    for (int i = 0; i < 3000; i++)
        put("/many/entry_" + std::to_string(i), "");
    std::multiset<std::string> seen;
    int token = 0, pieces = 0;
    // Starts with token 0 and passes each reply's token to the next request until 0 comes back. A
    // token has to grow from piece to piece, or the same entries would come again; the limit of
    // 100 pieces ends the loop if 0 never comes.
    do {
        r = fs_ls(served_node, "/many", token);
        ASSERT_EQ(r->err, 0);
        ASSERT_LT(r->len, FS_LS_TEXT_MAX);
        for (auto &[name, size] : parse_listing(r->data)) {
            seen.insert(name);
            EXPECT_TRUE(name == "." || name == ".." || size == 0) << name;
        }
        EXPECT_TRUE(r->token == 0 || r->token > token);
        // Copied before the reply is freed, because both the loop's condition and the next request
        // need it.
        token = r->token;
        pieces++;
        free(r);
    } while (token != 0 && pieces < 100);
    EXPECT_GT(pieces, 1);
    // 3000 files with "." and ".." make 3002. The first count covers all names collected over the
    // pieces and the second only the distinct ones, so an entry repeated in a later piece would
    // make them differ.
    EXPECT_EQ(seen.size(), 3002u);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 3002u);
}

TEST_F(Service, AnEntryPastTheLongestPathListsSizeMinusOne)
{
    // 15 directories of 255 characters, then a name of 255: the entry's
    // path does not fit in 4096 bytes, its directory's does.
    std::string dir, name(255, 'f');
    // The chain is built through directory descriptors, each name relative to the one before,
    // because the last file's absolute path is too long for the system calls. Each level takes 256
    // characters with its slash: 15 levels make 3840, and the name brings that to 4096 before the
    // root's own path is added.
    int fd = open(root_.c_str(), O_PATH | O_DIRECTORY);
    for (int i = 0; i < 15; i++) {
        std::string part(255, static_cast<char>('a' + i));
        mkdirat(fd, part.c_str(), 0700);
        int next = openat(fd, part.c_str(), O_PATH | O_DIRECTORY);
        close(fd);
        fd = next;
        dir += "/" + part;
    }
    close(openat(fd, name.c_str(), O_CREAT | O_WRONLY, 0600));
    close(fd);
    fs_ls_msg_reply_t *r = fs_ls(served_node, dir.c_str(), 0);
    ASSERT_EQ(r->err, 0);
    // The file exists and is listed under its name; only its size is out of reach. The shorter
    // path of the directory itself still gives a real size.
    EXPECT_EQ(parse_listing(r->data)[name], -1);
    EXPECT_EQ(parse_listing(r->data)["."], 4096);
    free(r);
}

TEST_F(Service, CommandsRunTheirToolsBeneathTheRoot)
{
    tool("/bin/ping", 1);
    tool("/usr/bin/dpkg", 0);
    tool("/usr/sbin/chroot", 0);
    // Zero in a field selects the default: a count of 1, a timeout of 6, and no -s or -M at all.
    // The second row sets all four, and each shows up as its own option.
    struct ping_case {
        qor_u32 count, timeout, size, no_fragment;
        const char *argv;
    } pings[] = {
        {0, 0, 0, 0, "-n\n-I\n10.0.0.1\n-c\n1\n-w\n6\n10.0.0.2\n"},
        {3, 2, 1400, 1, "-n\n-I\n10.0.0.1\n-c\n3\n-w\n2\n-s\n1400\n-M\ndo\n10.0.0.2\n"},
    };
    for (const ping_case &p : pings) {
        std::vector<char> out(FS_OUTPUT_MAX);
        int status = 0;
        // os_ping gets the node number shifted left by seven bits, while the file calls in these
        // tests take the plain number.
        EXPECT_EQ(os_ping(out.data(), static_cast<int>(out.size()), served_node << 7, "10.0.0.1", "10.0.0.2",
                          p.count, p.timeout, p.size, p.no_fragment, &status),
                  1);
        // The status has the form that wait() gives, with the exit code in the second byte, so
        // code 1 reads as 256.
        EXPECT_EQ(status, 1 << 8);
        EXPECT_EQ(std::string(out.data()), "ran " + path("/bin/ping") + " COLUMNS=160\n");
        EXPECT_EQ(argv_of("/bin/ping"), p.argv);
    }

    // A name with "*" is looked up with dpkg's -l and a plain one with -s. With altroot set, the
    // same dpkg command runs through chroot. That row has no fixed arguments because they contain
    // the test's own root path, which is added in the loop.
    struct pkg_case {
        const char *pkg;
        int altroot;
        const char *tool, *argv;
    } pkgs[] = {
        {"libc6", 0, "/usr/bin/dpkg", "-s\nlibc6\n"},
        {"lib*", 0, "/usr/bin/dpkg", "-l\nlib*\n"},
        {"libc6", 1, "/usr/sbin/chroot", nullptr},
    };
    for (const pkg_case &p : pkgs) {
        char *out = os_get_versioninfo(served_node, p.pkg, p.altroot);
        ASSERT_NE(out, nullptr) << p.pkg;
        EXPECT_EQ(std::string(out), "ran " + path(p.tool) + " COLUMNS=160\n");
        free(out);
        std::string want = p.argv ? p.argv : path("/altroot") + "\n/usr/bin/dpkg\n-s\nlibc6\n";
        EXPECT_EQ(argv_of(p.tool), want) << p.pkg;
    }

    // A tool that is not there: its exec line, status 1.
    unlink(path("/bin/ping").c_str());
    std::vector<char> out(FS_OUTPUT_MAX);
    int status = 0;
    os_ping(out.data(), static_cast<int>(out.size()), served_node << 7, "a", "b", 1, 1, 0, 0, &status);
    EXPECT_EQ(std::string(out.data()), "exec() of " + path("/bin/ping") + " failed.\n");
    EXPECT_EQ(status, 1 << 8);
}

TEST_F(Service, NodeRequests)
{
    // 9 and 10: the clock; a set that the node refuses leaves the service on.
    time_t before = time(nullptr);
    time_t t = os_get_time(served_node);
    EXPECT_GE(t, before);
    EXPECT_LE(t, time(nullptr));
    EXPECT_EQ(os_set_time(served_node, -5), 1);
    EXPECT_EQ(os_set_time(served_node, 1000), 1);
    EXPECT_GE(os_get_time(served_node), before); // not the host's clock
    EXPECT_NE(server_->output().find("settimeofday(1000) failed"), std::string::npos) << server_->output();

    // 5: in host mode the node's host name is the host's: left alone.
    char host[1024] = {};
    // The size minus one keeps the last zero byte, so the name is terminated even if it is cut.
    gethostname(host, sizeof(host) - 1);
    int err = os_set_hostname_work(served_node, "SER12345678X");
    // The expected result depends on the machine: a host name containing "node" gives 0, any other
    // EPERM. In both cases no /etc/hostname may appear beneath the root.
    if (strstr(host, "node") != nullptr)
        EXPECT_EQ(err, 0);
    else
        EXPECT_EQ(err, EPERM);
    EXPECT_NE(server_->output().find("Received message to set hostname to SER12345678-2\n"),
              std::string::npos)
        << server_->output();
    EXPECT_FALSE(exists("/etc/hostname"));

    // 13: the settings other nodes mirror.
    put("/etc/cli_onnode_disabled", "");
    // 19 characters, of which the reply carries the first 15, "0123456789abcde", as a terminated
    // string.
    put("/altroot/online_new", "0123456789abcdefXYZ");
    // The settings are the links' targets as text, so neither target has to exist beneath the
    // root.
    symlink("/usr/share/zoneinfo/Europe/Oslo", path("/etc/localtime").c_str());
    mkdir(path("/dev").c_str(), 0700);
    symlink("/dev/vv0", path("/dev/qor_vvadmin").c_str());
    os_get_ide_state_reply_msg_t *s = os_get_ide_state(served_node);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->tzfile, "/usr/share/zoneinfo/Europe/Oslo");
    EXPECT_STREQ(s->qor_vvadmin, "/dev/vv0");
    EXPECT_EQ(s->cli_onnode_disabled_present, 1);
    EXPECT_EQ(s->cimserver_disabled_present, 0);
    EXPECT_STREQ(s->online_flag, "0123456789abcde");
    free(s);

    // 15: statistics of a file system, -1 and a zeroed record for a missing one.
    fs_stat_msg_reply_t *st = fs_stat(served_node, "/");
    struct statfs want;
    ASSERT_EQ(statfs(root_.c_str(), &want), 0);
    EXPECT_EQ(st->err, 0);
    EXPECT_EQ(st->len, FS_STATFS_LEN);
    // Only the first 16 bytes are compared. On the usual 64-bit Linux they are the file system's
    // type and block size, while the counts of free blocks behind them can change between the two
    // calls.
    EXPECT_EQ(memcmp(st->data, &want, 16), 0);
    free(st);
    st = fs_stat(served_node, "/missing");
    EXPECT_EQ(st->err, -1);
    EXPECT_EQ(std::string(st->data, FS_STATFS_LEN), std::string(FS_STATFS_LEN, '\0'));
    free(st);

    // 12: an ioctl on a datagram socket.
    struct ifreq ifr = {};
    // This ioctl looks up the interface named in the record and writes its index into the same
    // record, so the reply has to carry the whole record back. An empty file name selects the
    // socket; a named file that is missing ends with ENOENT and no data.
    strcpy(ifr.ifr_name, "lo");
    fs_ioctl_file_msg_reply_t *io =
        fs_ioctl_file(served_node, "", SIOCGIFINDEX, 0, nullptr, sizeof(ifr), &ifr);
    EXPECT_EQ(io->err, 0);
    ASSERT_EQ(io->len, static_cast<int>(sizeof(ifr)));
    EXPECT_EQ(reinterpret_cast<struct ifreq *>(io->data)->ifr_ifindex,
              static_cast<int>(if_nametoindex("lo")));
    free(io);
    io = fs_ioctl_file(served_node, "/missing", SIOCGIFINDEX, 0, nullptr, sizeof(ifr), &ifr);
    EXPECT_EQ(io->err, ENOENT);
    EXPECT_EQ(io->len, 0);
    free(io);

    // 14: reconfiguration, applied or refused, the service goes on.
    std::string args =
        std::string("\x01\0\0\0", 4) + "--logmessage=<name>nopat</name>" + std::string(1, '\0');
    EXPECT_EQ(raw(FS_MSG_RELOAD_CONF, args.data(), args.size()).bytes.size(), 0u);
    std::string help = std::string("\x01\0\0\0", 4) + "--help" + std::string(1, '\0');
    EXPECT_TRUE(raw(FS_MSG_RELOAD_CONF, help.data(), help.size()).ok);
    // A count of -1 is not usable, yet the request still gets its reply and the service goes on.
    qor_i32 first = -1;
    EXPECT_TRUE(raw(FS_MSG_RELOAD_CONF, &first, sizeof(first)).ok);
    EXPECT_GE(os_get_time(served_node), before);
    std::string out = server_->output();
    EXPECT_NE(out.find("logmessage nopat has no regex string\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Reconfiguration refused: --help would end the daemon; configuration kept"),
              std::string::npos)
        << out;

    // 16 and up: logged, an empty reply; version 2: refused with version 1.
    raw_reply r = raw(16, nullptr, 0);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes.size(), 0u);
    put("/v2", "");
    fs_rm_file_msg_t rm = {};
    std::string rm_req =
        std::string(reinterpret_cast<char *>(&rm), sizeof(rm)) + "/v2" + std::string(1, '\0');
    // The last argument is the version. The reply names 1 as the highest one accepted, and the
    // file still being there shows that the request was not carried out.
    r = raw(FS_MSG_RM_FILE, rm_req.data(), rm_req.size(), 2);
    ASSERT_GE(r.bytes.size(), sizeof(fs_invalid_version_msg_t));
    EXPECT_EQ(r.as<fs_invalid_version_msg_t>()->max_version, 1u);
    EXPECT_TRUE(exists("/v2"));
    out = server_->output();
    EXPECT_NE(out.find("Unknown file service request code 16: empty reply"), std::string::npos) << out;
    EXPECT_NE(out.find("Message with invalid version number received: 2, 4, 0"), std::string::npos) << out;
}

} // namespace
} // namespace hm_test
