// The version calls of the node server: versions from a node's package
// database and the version configuration, the release version of a status
// text, and patch descriptions.
#include "hulmad_mcall_fixture.h"

namespace hm_test {
namespace {

// Creates the parent directories one by one and then writes the file: for "/a/b/c" it makes "/a"
// and "/a/b". The loop starts at 1 to pass over the leading slash, and the result of mkdir is
// ignored because a directory often exists already.
void write_file(const std::string &path, const std::string &text)
{
    for (size_t i = 1; i < path.size(); i++)
        if (path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0700);
    std::ofstream(path) << text;
}

// Each package stands for a case: a Release-Version on an indented line, an epoch before the
// colon, a plain version, a removed package that left only its configuration, and a package
// without a Status line.
const char *const status_db = R"(Package: qor-release
Status: install ok installed
Version: 3.1.2.100
 Release-Version: 3.1.2.P05

Package: qor-base
Status: install ok installed
Version: 1:4.5
 Release-Version: 4.5.P12

Package: foo-bar
Status: install ok installed
Version: 9

Package: bar-old
Status: deinstall ok config-files
Version: 1

Package: snmpd
Version: 5.9

Package: epoch
Version: 2:1.0
)";

// Rows that must be taken have stray blanks, hexadecimal and octal numbers or an empty field; the
// "bad-" rows each break one rule (type, number, too many or too few fields) and must leave no
// record.
const char *const showversion = R"(# what the version call reports
   qor-release, Release, RELEASE, 0, 1

qor-base, Base system ,NORMAL, 0x1 ,1
foo*,Foo packages,MULTIPLE,1,0
bar*,Bar packages,MULTIPLE,1,0
snmpd,SNMP agent,,SNMP,2,0
bad-type,Bad,OTHER,1,0
bad-int,Bad,NORMAL,1x,0
bad-sixth,Bad,NORMAL,1,0,extra
bad-missing,Bad,NORMAL,1
missing-pkg,Missing,NORMAL,1,0
epoch,Epoch,NORMAL,010,0
)";

class Versions : public Mchdlr {
protected:
    void prepare_root(const std::string &root) override
    {
        write_file(root + "/var/lib/dpkg/status", status_db);
        write_file(root + SHOWVERSION_CFG, showversion);
        write_file(root + PATCH_DESCRIPTIONS "/desc05", "Title: five\nPatch ID: P05\n");
        write_file(root + PATCH_DESCRIPTIONS "/P99", "Patch ID: P99\n");
        write_file(root + PATCH_DESCRIPTIONS "/notes", "no id here\n");
    }
    // The size can be set apart from the structure so that a test can send a request of the wrong
    // length.
    call_reply versions(int node, int altroot = 0, size_t size = sizeof(sysversion_t))
    {
        return call(MC_VERSIONS, size, [&](char *b) {
            auto *sv = reinterpret_cast<sysversion_t *>(b);
            sv->sv_node = node;
            sv->sv_altroot = altroot;
        });
    }
};

TEST_F(Versions, TheConfiguredPackagesOfTheMaster)
{
    call_reply r = versions(SV_MASTER_NODE);
    ASSERT_EQ(r.status, TE_PASS) << r.ertxt;
    const auto *sv = r.as<sysversion_t>();
    EXPECT_STREQ(sv->sv_releaseversion, "3.1.2.P05");
    EXPECT_STREQ(sv->sv_internal_releaseversion, "3.1.2.100");
    EXPECT_STREQ(sv->sv_patchlist, "P05,P12");
    // The expected records follow the order of the configuration. The RELEASE row gives no record
    // but fills the two release fields, and bar* and missing-pkg drop out because no installed
    // package matches. For foo*, the version is what follows the prefix in the name: foo-bar gives
    // "-bar". Show level 010 is octal, hence 8, and the epochs "1:" and "2:" are cut from the
    // versions. The version of snmpd is not the 5.9 of the database.
    struct want {
        const char *shortname, *longname, *version, *internal;
        int showlevel, qor;
    } rows[] = {
        {"qor-base", "Base system", "4.5.P12", "4.5", 1, 1},
        {"foo*", "Foo packages", "-bar", "-bar", 1, 0},
        {"snmpd", "SNMP agent", "1.10.0", "1.10.0", 2, 0},
        {"epoch", "Epoch", "1.0", "1.0", 8, 0},
    };
    ASSERT_EQ(sv->sv_count, std::size(rows));
    // The reply carries exactly as many records as it counts, with no unused room after them.
    ASSERT_EQ(r.bytes.size(), sizeof(sysversion_t) + std::size(rows) * sizeof(sysversion_drec_t));
    for (size_t i = 0; i < std::size(rows); i++) {
        SCOPED_TRACE(rows[i].shortname);
        const sysversion_drec_t &d = sv->sv_data[i];
        EXPECT_STREQ(d.shortname, rows[i].shortname);
        EXPECT_STREQ(d.longname, rows[i].longname);
        EXPECT_STREQ(d.version, rows[i].version);
        EXPECT_STREQ(d.internal_version, rows[i].internal);
        EXPECT_EQ(d.showlevel, rows[i].showlevel);
        EXPECT_EQ(d.is_qor_version, rows[i].qor);
    }
    // A changed configuration is read again.
    write_file(roots_[0] + SHOWVERSION_CFG, "epoch,Epoch only,NORMAL,3,0\n");
    // Moves the modification time 10 s ahead and leaves the access time alone, so the rewritten
    // file differs in time even when both writes fall within one clock tick.
    struct timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 10, 0}};
    utimensat(AT_FDCWD, (roots_[0] + SHOWVERSION_CFG).c_str(), later, 0);
    call_reply again = versions(0);
    ASSERT_EQ(again.status, TE_PASS);
    ASSERT_EQ(again.as<sysversion_t>()->sv_count, 1u);
    EXPECT_STREQ(again.as<sysversion_t>()->sv_data[0].longname, "Epoch only");
}

TEST_F(Versions, ANodeWithoutADatabaseOrAWrongLengthFails)
{
    call_reply r = versions(1);
    EXPECT_EQ(r.status, TE_FAIL);
    EXPECT_EQ(r.ertxt, "Unable to read versions on node 1\n");
    call_reply alt = versions(1, 1);
    EXPECT_EQ(alt.ertxt, "Unable to read versions on node 1 alternate root\n");
    call_reply down = versions(3);
    EXPECT_EQ(down.ertxt, "Unable to read versions on node 3\n");
    call_reply outside = versions(256); // would wrap onto node 0
    EXPECT_EQ(outside.ertxt, "Unable to read versions on node 256\n");
    // The length is refused before the node matters: node 0 has a database, yet the status is
    // TE_INVALID and not TE_FAIL.
    EXPECT_EQ(versions(0, 0, 1616).status, TE_INVALID);
}

TEST_F(Mchdlr, ReleaseVersionOfAStatusText)
{
    struct {
        std::string text;
        status_t status;
        const char *version;
    } cases[] = {
        {"Package: a\nVersion: 1\n Release-Version: 2:4.5.P12\n", TE_PASS, "4.5.P12"},
        {"Package: a\nVersion: 1\n", TE_FAIL, nullptr},
        // Without a NUL: the text ends with the request.
        {std::string(200, 'x') + "\n Release-Version: 7.0", TE_PASS, "7.0"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text);
        // Only the characters are sent, without a NUL, so the call must take the end of the text
        // from the length of the request.
        size_t size = sizeof(mcall_t) + k.text.size();
        call_reply r = call(MC_DPKGVERSION, size,
                            [&](char *b) { memcpy(b + sizeof(mcall_t), k.text.data(), k.text.size()); });
        EXPECT_EQ(r.status, k.status);
        if (k.version == nullptr) {
            EXPECT_EQ(r.ertxt, "Unable to determine version.");
            continue;
        }
        // The answer is the head, the version and its NUL: "4.5.P12" adds 8 bytes, the epoch "2:"
        // having been dropped.
        EXPECT_EQ(r.bytes.size(), sizeof(mcall_t) + strlen(k.version) + 1);
        EXPECT_STREQ(r.bytes.data() + sizeof(mcall_t), k.version);
    }
}

TEST_F(Versions, PatchDescriptions)
{
    // Copies at most 32 bytes of the name and adds no NUL, so a name of 32 characters fills the
    // field and has no terminator.
    auto describe = [&](const std::string &name) {
        return call(MC_GETPATCHDESCRIPTION, 1184, [&](char *b) {
            memcpy(reinterpret_cast<mc_getpatchdescription_t *>(b)->gpd_patchname, name.data(),
                   std::min<size_t>(name.size(), 32));
        });
    };
    call_reply ok = describe("desc05");
    ASSERT_EQ(ok.status, TE_PASS) << ok.ertxt;
    const std::string text = "Title: five\nPatch ID: P05\n";
    EXPECT_EQ(ok.as<mc_getpatchdescription_t>()->gpd_len, text.size() + 1);
    // The length counts the NUL: 26 characters of text give a gpd_len of 27 and a reply of 1184 +
    // 27 = 1211 bytes.
    EXPECT_EQ(ok.bytes.size(), text.size() + 1185);
    EXPECT_EQ(std::string(ok.as<mc_getpatchdescription_t>()->gpd_buf), text);
    EXPECT_STREQ(ok.as<mc_getpatchdescription_t>()->gpd_patchname, "desc05");
    // Names with a slash or a tilde get the same answer as a file that does not exist, so the
    // reply does not tell the cases apart.
    for (const char *name : {"../x", "a~b", "absent", "notes/x"}) {
        call_reply r = describe(name);
        EXPECT_EQ(r.status, TE_INVALID) << name;
        EXPECT_EQ(r.ertxt, std::string("Patch ") + name + " not recognized.");
    }
    // The error text must hold exactly the 32 characters and nothing of the bytes that follow the
    // field.
    call_reply open_name = describe(std::string(32, 'a'));
    EXPECT_EQ(open_name.status, TE_INVALID);
    EXPECT_EQ(open_name.ertxt, "Patch " + std::string(32, 'a') + " not recognized.");
}

} // namespace
} // namespace hm_test
