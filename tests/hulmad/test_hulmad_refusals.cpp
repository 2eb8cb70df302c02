// What a peer must not do: names without their NUL, names that lead out of
// the node root, lengths past the bytes received, relocations outside the
// data, arguments that would read as options, reconfiguration strings that
// do not end within the message.  Each is refused and nothing is done.
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include "hulmad_service_fixture.h"

namespace hm_test {
namespace {

template <typename T>
std::string bytes_of(const T &rec)
{
    return std::string(reinterpret_cast<const char *>(&rec), sizeof(rec));
}

qor_i32 err_of(const raw_reply &r)
{
    return r.bytes.size() >= 4 ? *r.as<qor_i32>() : -1000;
}

TEST_F(Service, NamesStayBeneathTheRoot)
{
    put("/etc/hostname", "inside\n");
    symlink("/../../../../../../etc/hostname", path("/out").c_str());
    symlink("../../../../../../../../../../etc", path("/outdir").c_str());
    std::string text;
    const char *names[] = {"/../../../../../../etc/hostname", "/out", "/outdir/hostname",
                           "../../etc/hostname"};
    for (const char *n : names) {
        fs_read_file_msg_reply_t *r = fs_read_file(served_node, n, 0, 100);
        EXPECT_EQ(r->err, 0) << n;
        EXPECT_EQ(std::string(r->data, static_cast<size_t>(r->len)), "inside\n") << n;
        free(r);
    }
    // Writes through an outward link land inside too.
    fs_write_file_msg_reply_t *w =
        fs_write_file(served_node, "/outdir/hulmad_test_probe", 0, 0600, 0, "x", 1);
    EXPECT_EQ(w->err, 0);
    free(w);
    EXPECT_TRUE(exists("/etc/hulmad_test_probe"));
    EXPECT_NE(access("/etc/hulmad_test_probe", F_OK), 0);
    EXPECT_EQ(fs_rm_file(served_node, "/outdir/hulmad_test_probe", 0), 0);
    EXPECT_EQ(fs_rename_file(served_node, "/out", "/../../renamed"), 0);
    EXPECT_TRUE(exists("/renamed"));
    fs_ls_msg_reply_t *l = fs_ls(served_node, "/outdir", 0);
    EXPECT_EQ(l->err, 0);
    EXPECT_NE(std::string(l->data).find("hostname\t7\n"), std::string::npos) << l->data;
    free(l);
}

TEST_F(Service, MalformedRequestsAreRefused)
{
    tool("/bin/ping", 0);
    tool("/usr/bin/dpkg", 0);
    put("/f", "content");
    auto named = [](const char *name, size_t field) {
        std::string s(field, 'A');
        if (name != nullptr)
            s.replace(0, strlen(name) + 1, std::string(name) + '\0');
        return s;
    };
    auto with = [](std::string s, size_t off, qor_i32 v) { return s.replace(off, sizeof(v), bytes_of(v)); };
    struct refusal {
        const char *what;
        qor_u32 code;
        std::string request;
        qor_i32 err;
    };
    std::string read_req = named("/f", 200) + std::string(8, '\0');
    std::string write_req = named("/w", 200) + std::string(16, '\0') + "data";
    std::string ioctl_req = named("", 200) + std::string(44, '\0') + std::string(16, '\0');
    const qor_u64 beyond = 16, inside = 8;
    const refusal cases[] = {
        {"read: name without NUL", FS_MSG_READ_FILE, named(nullptr, 200) + std::string(8, '\0'), EINVAL},
        {"read: len below 0", FS_MSG_READ_FILE, with(read_req, 204, -1), EINVAL},
        {"read: short request", FS_MSG_READ_FILE, "/f", EINVAL},
        {"write: len past the bytes", FS_MSG_WRITE_FILE, with(with(write_req, 212, 4096), 208, 0), EINVAL},
        {"write: len below 0", FS_MSG_WRITE_FILE, with(write_req, 212, -4), EINVAL},
        {"write: name without NUL", FS_MSG_WRITE_FILE,
         with(named(nullptr, 200) + std::string(16, '\0'), 212, 0), EINVAL},
        {"rename: names without NUL", FS_MSG_RENAME_FILE, named(nullptr, 200) + named("/g", 200), EINVAL},
        {"ls: name without NUL", FS_MSG_LS, std::string(4, '\0') + std::string(60, 'x'), EINVAL},
        {"rm: name without NUL", FS_MSG_RM_FILE, std::string(4, '\0') + std::string(60, 'x'), EINVAL},
        {"ioctl: len past the bytes", FS_MSG_IOCTL_FILE, with(ioctl_req, 204, 4096), EINVAL},
        {"ioctl: nine relocations", FS_MSG_IOCTL_FILE, with(with(ioctl_req, 204, 16), 208, 9), EINVAL},
        {"ioctl: word past len", FS_MSG_IOCTL_FILE, with(with(with(ioctl_req, 204, 16), 208, 1), 212, 12),
         EINVAL},
        {"ioctl: target at len", FS_MSG_IOCTL_FILE,
         with(with(with(ioctl_req, 204, 16), 208, 1), 212, 0).replace(244, 8, bytes_of(beyond)), EINVAL},
        {"ioctl: relocation below 0", FS_MSG_IOCTL_FILE,
         with(with(with(ioctl_req, 204, 16), 208, 1), 212, -8).replace(244, 8, bytes_of(inside)), EINVAL},
        {"versions: option-like name", OS_MSG_GET_VERSIONINFO,
         named("--admindir=/tmp", 256) + std::string(4, '\0'), EINVAL},
        {"versions: name without NUL", OS_MSG_GET_VERSIONINFO, named(nullptr, 256) + std::string(4, '\0'),
         EINVAL},
    };
    for (const refusal &c : cases) {
        raw_reply r = raw(c.code, c.request.data(), c.request.size());
        ASSERT_TRUE(r.ok) << c.what;
        EXPECT_EQ(err_of(r), c.err) << c.what;
    }
    EXPECT_FALSE(exists("/w"));
    EXPECT_FALSE(exists("/usr/bin/dpkg.argv"));

    // A ping whose destination would read as an option runs nothing.
    std::vector<char> out(FS_OUTPUT_MAX);
    int status = 0;
    EXPECT_EQ(os_ping(out.data(), static_cast<int>(out.size()), served_node << 7, "10.0.0.1", "-f", 1, 1, 0,
                      0, &status),
              1);
    EXPECT_NE(status, 0);
    EXPECT_FALSE(exists("/bin/ping.argv"));

    // Reconfiguration strings must end within the message.
    std::string reconf =
        std::string("\x02\0\0\0", 4) + "--foreground" + std::string(1, '\0') + std::string(51, 'x');
    EXPECT_TRUE(raw(FS_MSG_RELOAD_CONF, reconf.data(), 16).ok);
    qor_i32 huge = 1 << 30;
    EXPECT_TRUE(raw(FS_MSG_RELOAD_CONF, &huge, sizeof(huge)).ok);
    EXPECT_NE(
        server_->output().find("Reconfiguration refused: 1073741824 arguments do not end within the request"),
        std::string::npos)
        << server_->output();
    // The service is still there.
    EXPECT_GT(os_get_time(served_node), 0);
}

} // namespace
} // namespace hm_test
