// The key manager in this process, acting as the master (node 0) of a
// two-node simulated cluster: the repository, events, key service, the
// local key manager's library and both nodes' file services are the
// simulator's.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "em_post.h"
#include "hulmad_km.h"
#include "hulmad_master_cluster.h"
#include "hulmad_monitor.h"
#include "qor_mcall.h"
#include "qor_pr.h"
#include "qor_test_e2e.h"
#include "qor_test_events.h"
#include "qor_util.h"
#include "qorsim/icapi.h"

namespace {

// Calls the key manager's handlers directly and checks each result from several sides: the reply,
// the state a get call reports, the text stored in the repository, the events posted and the
// services' logs. The fixture starts one cluster for the suite and, before each test, drops the
// stored table and reloads the daemon's memory from it. Requests are built by call() and its
// wrappers, which copy the reply out before freeing the buffer. Tests that touch the key buffers
// directly hold km_mutex, and release it before making a call. Waiting code runs against
// fake_wait, so minutes of polling pass at once.
struct Reply {
    status_t status;
    std::string ertxt;
    std::vector<char> bytes;
};

// The live state as a get call reports it, newest key first. The stored text has the two keys the
// other way round, older first: a view of {0, 2, 1, 0} is stored with count 0002 and then 0000
// 0001. With a single key, both put it in the first place.
struct View {
    qor_u32 flags, count, newest, older;
    bool operator==(const View &o) const
    {
        return flags == o.flags && count == o.count && newest == o.newest && older == o.older;
    }
};

// Lets a failed comparison print the fields instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const View &v)
{
    return os << "{flags " << v.flags << ", count " << v.count << ", " << v.newest << ", " << v.older << "}";
}

// A missing file reads as "", which the tests use to show that a service logged nothing.
std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The directories are made first because the simulated nodes' trees needn't contain them. A failed
// assertion leaves this helper but not the test that called it.
void put_file(const std::string &path, const std::string &text)
{
    std::string dir = path.substr(0, path.rfind('/'));
    std::string cmd = "mkdir -p '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::ofstream(path) << text;
}

// The search resumes one character after each hit, so overlapping matches are counted too.
int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

// What the daemon's wait hook runs. When empty, a wait returns 1 at once, so no test sleeps unless
// it asks to.
std::function<int(unsigned)> fake_wait;

class Km : public ::testing::Test {
protected:
    // The cluster is kept for the life of the process, and the guard reuses it if the suite is set
    // up again. The mutex is initialised before anything can lock it, and the buffers exist before
    // lkm_init is called.
    static void SetUpTestSuite()
    {
        if (cluster != nullptr)
            return;
        cluster = hulmad_test::master_cluster(
            {.nodes = 0x3, .up = 0x3, .svcd = 0x3, .svc_settings = {"pmc exec record"}, .fsvc = 0x3});
        ASSERT_NE(cluster, nullptr);
        ASSERT_EQ(qoropen_sys(0), TE_PASS);
        qor_mutex_init(&km_mutex);
        char *live = nullptr, *restore = nullptr;
        // Each buffer has room for exactly two keys, the older and the newer. That limit is why a
        // third create is refused and why a stored count of three isn't accepted.
        alloc_darkey_data(&live, 2 * sizeof(km_keyinfo_t), &restore, 2 * sizeof(km_keyinfo_t));
        ASSERT_NE(live, nullptr);
        dar_km_keys = reinterpret_cast<km_keyinfo_t *>(live);
        dar_restore_km_keys = reinterpret_cast<km_keyinfo_t *>(restore);
        // The live and restore headers have the layout of a get call; their misc value holds the
        // state flags.
        dar_km_info = static_cast<mcall_km_info_t *>(mcall_alloc(MCKM_GET, sizeof(mcall_km_info_t)));
        dar_restore_km_info = static_cast<mcall_km_info_t *>(mcall_alloc(MCKM_GET, sizeof(mcall_km_info_t)));
        ASSERT_EQ(lkm_init(), 0);
    }
    // Also called by hand between the cases of CallSequences, so it must bring everything back to
    // empty. The repository returns to state 3 first, as a test may have left it at 2, where
    // updates wait.
    void SetUp() override
    {
        ASSERT_NE(cluster, nullptr);
        ASSERT_TRUE(c.ctl_ok("svc set pr state 3"));
        hulmad_test::drop_pr_table(DAR_KM_TABLE);
        // The logs are counted from zero in each test, and a failure planted in a configuration
        // file must not reach the next one.
        for (const char *f : {"fips.log", "auth.log", "icapi.log", "icapi.conf", "auth.conf"})
            unlink((c.state_dir() + "/svc/" + f).c_str());
        // Without this a password key or certificate from an earlier test would still be found on
        // one of the nodes.
        for (int n : {0, 1}) {
            unlink((root(n) + EKM_PASS_KEY_FILE).c_str());
            std::string certs = "rm -rf '" + root(n) + "/etc/vorn'";
            ASSERT_EQ(system(certs.c_str()), 0);
        }
        put_file(root(0) + LKM_DAR_CFG, "keystore = " LKM_KS_LIVE "\n");
        put_file(root(0) + LKM_DAR_R_CFG, "keystore = " LKM_KS_RESTORE "\n");
        // Looks up fake_wait at each wait, so a test can change the behaviour later without
        // touching the hook.
        hm_clock.wait = [](unsigned s) { return fake_wait ? fake_wait(s) : 1; };
        fake_wait = nullptr;
        restart();
        // Events posted by the reload belong to no test and are thrown away.
        drain_events();
    }
    // The functions tests assign capture local variables by reference, so none may stay set once
    // the test body has ended.
    void TearDown() override { fake_wait = nullptr; }

    static std::string root(int node)
    {
        return cluster->state_dir() + "/nodes/" + std::to_string(node) + "/fsroot";
    }
    std::string svc_log(const char *role) const { return slurp(c.state_dir() + "/svc/" + role + ".log"); }

    // The daemon's state gone, then loaded again from the repository.
    void restart()
    {
        // The lock covers the wiping of both buffers, their headers and keystore lengths, and is
        // released before the loader is called.
        qor_mutex_enter(&km_mutex);
        km_clear_keys(dar_km_keys);
        km_clear_keys(dar_restore_km_keys);
        for (mcall_km_info_t *i : {dar_km_info, dar_restore_km_info})
            i->km_key_count = i->km_misc_value = 0;
        dar_keystore_len = dar_restore_keystore_len = 0;
        qor_mutex_exit(&km_mutex);
        // Marks the state as not loaded. Calls made in this state are answered with TE_RETRY, as
        // CallSequences shows.
        km_init_state = KM_INIT_UNINIT;
        read_km_info(nullptr);
    }

    // Events 471 posted since the last look: "alert" or "clear".
    std::vector<std::string> drain_events()
    {
        std::vector<std::string> out;
        // Stops at the first empty answer; the bound keeps a steady stream of events from holding
        // the test for good.
        for (int i = 0; i < 1000; ++i) {
            std::vector<char> e = qor_test_next_event(2);
            if (e.empty())
                break;
            const auto *h = reinterpret_cast<const evt_t *>(e.data());
            if (h->type != 471)
                continue;
            // Class, tier, severity and autofix must all fit. An event 471 that fits neither
            // pattern becomes "other", so it fails the comparison instead of vanishing.
            bool alert = h->severity == EVT_SEV_MAJOR && h->evt_class == EVT_ALERT_CLASS &&
                         h->evt_tier == EVT_TIER_SECURITY && h->evt_autofix == 0;
            bool clear =
                h->severity == EVT_SEV_INFO && h->evt_class == EVT_NOTIFY_CLASS && h->evt_autofix == 1;
            out.push_back(alert ? "alert" : clear ? "clear" : "other");
        }
        return out;
    }

    // T must begin with the common call header, since the same memory is used as both. fill sets
    // the request's own fields after the header is in place.
    template <typename T, typename F>
    Reply call(status_t (*fn)(mcall_t **), qor_u32 op, F fill)
    {
        auto *hdr = static_cast<mcall_t *>(mcall_alloc(op, sizeof(T)));
        strcpy(hdr->mc_callerid, "admin");
        fill(reinterpret_cast<T *>(hdr));
        Reply r;
        // The handler gets the pointer's address and may put a larger reply in its place, as the
        // get for the key service does. So everything after this reads through hdr and mc_size,
        // not sizeof(T).
        r.status = fn(&hdr);
        // The text is bounded by its field in case it fills it without a terminator.
        r.ertxt = std::string(hdr->mc_ertxt, strnlen(hdr->mc_ertxt, sizeof hdr->mc_ertxt));
        r.bytes.assign(reinterpret_cast<char *>(hdr), reinterpret_cast<char *>(hdr) + hdr->mc_size);
        mcall_free(hdr);
        return r;
    }
    Reply info(status_t (*fn)(mcall_t **), qor_u32 op, qor_u32 type, qor_u32 misc = 0)
    {
        return call<mcall_km_info_t>(fn, op, [&](mcall_km_info_t *r) {
            r->km_session_type = type;
            r->km_misc_value = misc;
        });
    }
    Reply ekm(qor_u32 how, const std::vector<std::string> &servers, const char *pass = "",
              const char *user = "", const char *port = "")
    {
        return call<mcall_km_ekmconfig_t>(mcall_km_ekmconfig, MCKM_EKM_CONFIG, [&](mcall_km_ekmconfig_t *r) {
            r->km_ekmconfigtype = how;
            // The count keeps the number asked for even when the loop below stops at
            // KM_EKM_SERVERS, so the handler sees the excess.
            r->km_ekmconfig.ekmcount = (qor_u8)servers.size();
            for (size_t i = 0; i < servers.size() && i < KM_EKM_SERVERS; ++i)
                snprintf(r->km_ekmconfig.ekmserver[i], KM_EKM_NAME_LEN, "%s", servers[i].c_str());
            snprintf(r->km_ekmconfig.ekmpass, KM_EKM_FIELD_LEN, "%s", pass);
            snprintf(r->km_ekmconfig.ekmuser, KM_EKM_FIELD_LEN, "%s", user);
            snprintf(r->km_ekmconfig.ekmport, KM_EKM_PORT_LEN, "%s", port);
        });
    }
    // A complete configuration, which the first one has to be; ekm() without the last three
    // arguments gives an incomplete one.
    Reply configure(const std::vector<std::string> &servers, const char *pass = "pw-1")
    {
        return ekm(KM_EKMCONFIG_SET, servers, pass, "kmuser", "5696");
    }
    // Goes through the get call, so it shows what a caller would be told and needs a loaded state.
    View view()
    {
        Reply r = info(mcall_km_get, MCKM_GET, KMST_KM_DAR);
        EXPECT_EQ(r.status, TE_PASS) << r.ertxt;
        const auto *m = reinterpret_cast<const mcall_km_info_t *>(r.bytes.data());
        return {m->km_misc_value, m->km_key_count, m->km_sequence_number[0], m->km_sequence_number[1]};
    }
    // An absent configuration is no error: the read succeeds with a count of 0, and the list is
    // empty.
    std::vector<std::string> servers()
    {
        km_ekmconfig_t cfg;
        EXPECT_EQ(ekm_read_config(&cfg, 0), 0);
        std::vector<std::string> out;
        for (int i = 0; i < cfg.ekmcount; ++i)
            out.push_back(cfg.ekmserver[i]);
        return out;
    }
    // A value of "dar_km_table", "" when absent.
    static std::string stored(const char *key, qor_u32 keylen)
    {
        std::vector<char> v(PR_MAX_VALUE_LEN);
        // Goes in as the buffer's size and comes back as the value's length. The result may hold
        // zero bytes, as a keystore can, so it is built from that length.
        qor_u32 len = (qor_u32)v.size();
        if (pr_read_value_table(DAR_KM_TABLE, 2, key, keylen, v.data(), &len) != PR_SUCCESS)
            return "";
        return std::string(v.data(), len);
    }
    // The text is stored with its terminator, which is cut off here so that it compares equal to a
    // plain string.
    static std::string metadata()
    {
        std::string m = stored("metadata", 9);
        return m.substr(0, strnlen(m.c_str(), m.size()));
    }
    static std::string sernum11()
    {
        char sn[KM_SERNUM_FIELD + 1];
        km_sernum11(sn);
        return sn;
    }
    static void seed_metadata(const std::string &text)
    {
        pr_tableid id;
        ASSERT_EQ(pr_lookup_table(DAR_KM_TABLE, 3, &id), PR_SUCCESS);
        pr_release_table(id);
        // The length includes the terminator: 39 characters of a version 4 text are stored as 40
        // bytes.
        ASSERT_EQ(pr_set_entry_table(DAR_KM_TABLE, 3, "metadata", 9, text.c_str(), (qor_u32)text.size() + 1),
                  PR_SUCCESS);
    }

    static qorsim::SimCluster *cluster;
    // Bound when a test object is built, which is after the suite's set-up has created the
    // cluster.
    qorsim::SimCluster &c = *cluster;
};

qorsim::SimCluster *Km::cluster = nullptr;

// ---- state texts ----

// What a key call's buffer holds after its reply went out: nothing.
TEST(KmWipe, KeyCallBuffersAreWipedOnceSentOthersAreLeft)
{
    const qor_u32 first = MCKM_CREATE, last = MCKM_DOWNGRADE_PR_TABLE;
    // The values just outside the range of key calls are included, so a limit that is off by one
    // shows.
    for (qor_u32 op : {first - 1, first, qor_u32{MCKM_BACKUP}, qor_u32{MCKM_GET_FIPS}, last, last + 1}) {
        SCOPED_TRACE(op);
        // Whole 64-bit words keep the header aligned, and the extra word covers the division's
        // remainder. The pattern has no zero word, so any zero found later came from the wipe.
        std::vector<qor_u64> buf(sizeof(mcall_km_get_fips_t) / 8 + 1, 0x5a5a5a5a5a5a5a5aull);
        auto *hdr = reinterpret_cast<mcall_t *>(buf.data());
        hdr->mc_opcode = static_cast<mcops_e_t>(op);
        km_wipe_sent_buffer(hdr, buf.size() * 8);
        bool key_call = op >= first && op <= last;
        // For a key call every word must be zero, the header with its opcode included. For the
        // others not one may be.
        EXPECT_EQ(std::count(buf.begin(), buf.end(), 0ull), key_call ? static_cast<long>(buf.size()) : 0);
    }
}

TEST(KmStateText, FormatsAndParsesBothVersions)
{
    char t[KM_META_V4_LEN + 1];
    // The fields in order are a four-digit version, four hexadecimal digits of flags, an
    // eleven-character serial number padded with blanks, eight digits of keystore length, and four
    // each for the count and the two sequence numbers: 39 characters. Flags 0x1d give "001d" and
    // length 612 gives "00000612".
    km_format_v4(t, 0x1d, "    1234567", 612, 2, 3, 4);
    EXPECT_STREQ(t, "0004001d    123456700000612000200030004");
    km_metadata_t m;
    ASSERT_EQ(km_parse_v4(t, sizeof t, &m), 0);
    EXPECT_EQ(m.version, 4);
    EXPECT_EQ(m.flags, 0x1du);
    EXPECT_STREQ(m.sernum, "    1234567");
    EXPECT_EQ(m.keystore_len, 612u);
    EXPECT_EQ(m.key_count, 2u);
    EXPECT_EQ(m.seq[0], 3u);
    EXPECT_EQ(m.seq[1], 4u);

    char v3[KM_META_V3_LEN + 1];
    // Version 3 differs in the serial number, which is nine digits padded with zeros, so the text
    // is 37 characters. 1234567 is written as "001234567" and read back in the blank-padded
    // eleven-character form of version 4.
    km_format_v3(v3, 8, 1234567, 612, 2, 3, 4);
    EXPECT_STREQ(v3, "0003000800123456700000612000200030004");
    ASSERT_EQ(read_v3_metadata_value(v3, sizeof v3, &m), 0);
    EXPECT_EQ(m.version, 3);
    EXPECT_STREQ(m.sernum, "    1234567");
    // Nine digits of their own keep them all; a cut text, a flag field
    // that is not hexadecimal and a non-digit count are refused within
    // their bounds.
    ASSERT_EQ(read_v3_metadata_value("0003000012345678900000000000000000000", 37, &m), 0);
    EXPECT_STREQ(m.sernum, "  123456789");
    EXPECT_NE(km_parse_v4("0004000", 7, &m), 0);
    // The length is right here and the flags "zz00" are what is wrong. The next text fails at its
    // very last character, so the final field is checked too.
    EXPECT_NE(km_parse_v4("0004zz00    1234567000000000000000000000", 40, &m), 0);
    const std::string bad = std::string("0004000a") + "    1234567" + "0000000000000000000X";
    EXPECT_NE(km_parse_v4(bad.c_str(), bad.size(), &m), 0);
    // One character short of the 39 needed: the text in memory is complete, but the length given
    // must decide.
    EXPECT_NE(km_parse_v4(t, 38, &m), 0) << "read within 38 bytes";
}

// What the loader makes of a stored state text: the live state and the
// events it posts.
TEST_F(Km, LoaderReadsUpgradesOrFlagsEachStateText)
{
    const std::string sn = "    1234567";
    // view is what the loader must report and stored_after what the table must then hold. In the
    // version 3 case flags 0004 and serial 001234567 become 0004 and the padded form, with the
    // zeros carried over.
    struct Case {
        const char *name;
        std::string text;
        int pr_state;
        View view;
        std::string stored_after; // "" : as seeded
        std::vector<std::string> events;
    } cases[] = {
        {"version 4", "00040000" + sn + "00000000000000000000", 3, {0, 0, 0, 0}, "", {}},
        {"version 3 upgraded at once",
         "00030004001234567000000000000000000000",
         3,
         {4, 0, 0, 0},
         "00040004" + sn + "00000000000000000000",
         {}},
        {"version 5",
         "00050000" + sn + "00000000000000000000",
         3,
         {KM_STATE_UNRECOGNIZED, 0, 0, 0},
         "",
         {"alert"}},
        {"three keys",
         "00040000" + sn + "00000000000300010002",
         3,
         {KM_STATE_UNRECOGNIZED, 0, 0, 0},
         "",
         {"alert"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Seeding overwrites the text of the case before, and the restart makes the loader start
        // from the new one.
        seed_metadata(k.text);
        ASSERT_TRUE(c.ctl_ok("svc set pr state " + std::to_string(k.pr_state)));
        restart();
        EXPECT_EQ(view(), k.view);
        // A text the loader doesn't recognise stays in the table exactly as it was. It raises the
        // alert and sets the flag in memory, but isn't overwritten.
        EXPECT_EQ(metadata(), k.stored_after.empty() ? k.text : k.stored_after);
        EXPECT_EQ(drain_events(), k.events);
    }
}

TEST_F(Km, UpgradeWaitsForTheRepositoryAndClearsTheAlert)
{
    const std::string v3 = "00030000001234567000000000000000000000";
    seed_metadata(v3);
    ASSERT_TRUE(c.ctl_ok("svc set pr state 2"));
    // The loader starts the upgrade thread; the state goes to 3 after a
    // few of its one-second polls.
    int polls = 0;
    // Called by the upgrade thread while the test goes on. The third wait opens the repository,
    // and the short sleep keeps the thread from spinning.
    fake_wait = [&](unsigned) {
        if (++polls == 3) {
            EXPECT_TRUE(c.ctl_ok("svc set pr state 3"));
        }
        usleep(1000);
        return 1;
    };
    restart();
    // The loader takes the state from the old text straight away; just the rewriting has to wait
    // for the repository.
    EXPECT_EQ(view(), (View{0, 0, 0, 0}));
    std::string want = "00040000    1234567" + std::string("00000000000000000000");
    bool upgraded = false;
    // The other thread does the writing, so the table is polled for up to 2000 times 5 ms, about
    // ten seconds.
    for (int i = 0; i < 2000 && !upgraded; ++i) {
        upgraded = metadata() == want;
        if (!upgraded)
            usleep(5000);
    }
    EXPECT_TRUE(upgraded) << metadata();
    std::vector<std::string> ev;
    // The event needn't be there yet when the text is, so it gets its own wait of about a second.
    for (int i = 0; i < 200 && ev.empty(); ++i, usleep(5000))
        ev = drain_events();
    EXPECT_EQ(ev, std::vector<std::string>{"clear"});
}

// ---- the calls ----

enum Kind { CREATE, REMOVE, COMMIT, SET, SET_BARE, ADD, DEL, DOWNGRADE, UNLOAD, GET };

// One call with the answer it must give. The defaults stand for success with an empty text, so a
// plain step needs just its kind and type.
struct Op {
    Kind kind;
    qor_u32 type = 0; // session type, or the sequence number of REMOVE
    std::vector<std::string> servers = {};
    status_t status = TE_PASS;
    std::string text = "";
};

// Runs each list of calls from an empty state, checking every answer, then the live view, the
// stored text and the servers. View and stored text can differ, as a create isn't final until a
// commit. In the second case the first create makes keys 0 and 1, the commit stores both, the
// remove leaves key 1, and the next create makes key 2. The view has keys 2 and 1, but the table
// still has key 1 alone, with the backup flag added.
TEST_F(Km, CallSequences)
{
    const std::vector<std::string> abc = {"A", "B", "C"};
    struct Case {
        const char *name;
        std::vector<Op> ops;
        View view;
        std::string
            meta; // "" : none; else version, flags, count, sequence numbers: "0004 0000 0002 0000 0001"
        std::vector<std::string> servers;
    } cases[] = {
        {"first local create: placeholder and key 1, a second refused",
         {{CREATE, KMST_LKM_DAR},
          {CREATE,
           KMST_LKM_DAR,
           {},
           TE_INUSE,
           "2 keys already in buffer when create requested - need to do recovery\n"}},
         {KM_STATE_BACKUP_NEEDED, 2, 1, 0},
         "",
         {}},
        {"commit, remove the placeholder, create key 2",
         {{CREATE, KMST_KM_DAR}, {COMMIT, KMST_KM_DAR}, {REMOVE, 0}, {CREATE, KMST_KM_DAR}},
         {KM_STATE_BACKUP_NEEDED, 2, 2, 1},
         "0004 0001 0001 0001 0000",
         {}},
        {"the external placeholder removed without the key service",
         {{SET, 0, abc}, {CREATE, KMST_EKM_DAR}, {COMMIT, KMST_EKM_DAR}, {REMOVE, 0}},
         {KM_STATE_EKM, 1, 1, 0},
         "0004 0004 0001 0001 0000",
         abc},
        {"three servers plus two",
         {{SET, 0, abc},
          {ADD, 0, {"D", "E"}, 1, "Too many EKM servers defined. Maximum number of EKM servers is 4\n"}},
         {0, 0, 0, 0},
         "",
         abc},
        {"duplicates differing in case",
         {{SET, 0, abc},
          {ADD, 0, {"b"}, 1, "Cannot add duplicate EKM server: b\n"},
          {SET, 0, {"X", "x"}, 1, "Cannot set EKM server duplicate: x\n"}},
         {0, 0, 0, 0},
         "",
         abc},
        {"B then A from A, B, C",
         {{SET, 0, abc}, {DEL, 0, {"B", "A"}, 1, "EKM settings not changed, server not found: B\n"}},
         {0, 0, 0, 0},
         "",
         abc},
        {"C and A from A, B, C; never the last",
         {{SET, 0, abc}, {DEL, 0, {"c", "A"}}, {DEL, 0, {"B"}, 1, "Cannot remove the last EKM server\n"}},
         {0, 0, 0, 0},
         "",
         {"B"}},
        {"an incomplete first configuration",
         {{SET_BARE,
           0,
           {"A"},
           1,
           "The initial EKM configuration must supply all configuration parameters\n"}},
         {0, 0, 0, 0},
         "",
         {}},
        {"downgrade under the external manager",
         {{SET, 0, abc},
          {CREATE, KMST_EKM_DAR},
          {COMMIT, KMST_EKM_DAR},
          {DOWNGRADE, 0, {}, TE_INVALID, "External key manager or transitioning to external key manager.\n"}},
         {KM_STATE_EKM, 2, 1, 0},
         "0004 0004 0002 0000 0001",
         abc},
        {"an external create without a configuration",
         {{CREATE, KMST_EKM_DAR, {}, 1, "Cannot enable encryption on EKM because EKM not configured.\n"}},
         {0, 0, 0, 0},
         "",
         {}},
        {"calls before loading",
         {{UNLOAD},
          {CREATE, KMST_KM_DAR, {}, TE_RETRY, "Cannot create - key manager not yet initialized.\n"},
          {REMOVE, 1, {}, TE_RETRY, "Cannot remove keys - key manager not yet initialized.\n"},
          {COMMIT, KMST_KM_DAR, {}, TE_RETRY, "Cannot commit - key manager not yet initialized.\n"},
          {GET, KMST_KM_DAR, {}, TE_RETRY, "Cannot get keys - key manager not yet initialized.\n"}},
         {0, 0, 0, 0},
         "",
         {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // The framework resets the fixture once per test, not per case, so each case does it here.
        SetUp();
        bool reload = false;
        for (const Op &op : k.ops) {
            Reply r{};
            switch (op.kind) {
            case CREATE: r = info(mcall_km_create, MCKM_CREATE, op.type); break;
            case REMOVE: r = info(mcall_km_remove, MCKM_REMOVE, KMST_KM_DAR, op.type); break;
            case COMMIT: r = info(mcall_km_commit, MCKM_COMMIT, op.type); break;
            case SET: r = configure(op.servers); break;
            case SET_BARE: // servers without password, user or port
                r = ekm(KM_EKMCONFIG_SET, op.servers);
                break;
            case ADD: r = ekm(KM_EKMCONFIG_ADD, op.servers); break;
            case DEL: r = ekm(KM_EKMCONFIG_REMOVE, op.servers); break;
            case DOWNGRADE:
                r = call<mcall_t>(mcall_km_downgrade_pr_table, MCKM_DOWNGRADE_PR_TABLE, [](mcall_t *) {});
                break;
            case UNLOAD:
                // Leaves the key buffers alone and changes just the state, so the calls that
                // follow are refused before they can alter anything. The step makes no call, so it
                // skips the checks below.
                km_init_state = KM_INIT_UNINIT;
                reload = true;
                continue;
            case GET: r = info(mcall_km_get, MCKM_GET, op.type); break;
            }
            EXPECT_EQ(r.status, op.status) << "op " << op.kind << ": " << r.ertxt;
            EXPECT_EQ(r.ertxt, op.text) << "op " << op.kind;
        }
        // Set back by hand because view() goes through the get call, which would otherwise be
        // refused as well. Nothing is read again, so the view shows the buffers as the refused
        // calls left them.
        if (reload)
            km_init_state = KM_INIT_READ;
        EXPECT_EQ(view(), k.view);
        std::string meta = metadata();
        // A case without a commit must leave no state text at all, even when keys are live in
        // memory.
        if (k.meta.empty()) {
            EXPECT_EQ(meta, "");
        } else {
            km_metadata_t m;
            ASSERT_EQ(km_parse_v4(meta.c_str(), meta.size(), &m), 0) << meta;
            char got[32];
            // Rebuilds the compact form used in the table of cases. Serial number and keystore
            // length vary from run to run and are checked on their own below.
            snprintf(got, sizeof got, "%04d %04x %04u %04u %04u", m.version, m.flags, m.key_count, m.seq[0],
                     m.seq[1]);
            EXPECT_EQ(got, k.meta);
            EXPECT_EQ(m.sernum, sernum11());
            // Length and keystore are separate entries of the table, so they have to agree for the
            // keystore to be read back.
            EXPECT_EQ(m.keystore_len, stored("lkm_keystore", 13).size()) << "the stored keystore's length";
        }
        EXPECT_EQ(servers(), k.servers);
    }
}

TEST_F(Km, ExternalKeysGoThroughTheKeyServiceByName)
{
    // This first create makes placeholder 0 and key 1. After the commit the placeholder is
    // removed, leaving key 1 as the one real external key.
    ASSERT_EQ(configure({"A"}).status, TE_PASS);
    ASSERT_EQ(info(mcall_km_create, MCKM_CREATE, KMST_EKM_DAR).status, TE_PASS);
    ASSERT_EQ(info(mcall_km_commit, MCKM_COMMIT, KMST_EKM_DAR).status, TE_PASS);
    ASSERT_EQ(info(mcall_km_remove, MCKM_REMOVE, KMST_KM_DAR, 0).status, TE_PASS);
    char name[AUTH_KEYNAME_LEN];
    // The key service knows a key by a name built from its sequence number, so the log can be
    // searched for key 1 exactly.
    build_auth_keyname(name, 1);
    std::string log = svc_log("fips");
    EXPECT_EQ(count_of(log, "\"opcode\":706,\"fk_keyname\":\"" + std::string(name) + "\""), 1) << log;
    EXPECT_EQ(count_of(log, "\"opcode\":707"), 0) << "the placeholder has no external key";
    EXPECT_EQ(count_of(log, "\"opcode\":710"), 1) << "the configuration was tested";
    // A refusal of the key service is its translated text and status;
    // the live keys stay.
    ASSERT_TRUE(c.ctl_ok("svc set fips fail_706 refused"));
    // The type here names neither manager. As the current state is external, the create goes to
    // the key service, which the log count at the end confirms.
    Reply r = info(mcall_km_create, MCKM_CREATE, KMST_KM_DAR);
    char want[QUELT_ERTXT_LEN];
    translate_quelt_error(1, want);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.ertxt, want);
    // The refused create leaves no trace: no second key, no backup flag, and number 2 is still
    // free for the next attempt.
    EXPECT_EQ(view(), (View{KM_STATE_EKM, 1, 1, 0}));
    ASSERT_TRUE(c.ctl_ok("svc set fips fail_706 ''"));
    r = info(mcall_km_create, MCKM_CREATE, KMST_KM_DAR);
    EXPECT_EQ(r.status, TE_PASS) << r.ertxt;
    // An external key doesn't set the backup flag, unlike the local creates in the other tests.
    EXPECT_EQ(view(), (View{KM_STATE_EKM, 2, 2, 1}));
    build_auth_keyname(name, 2);
    EXPECT_EQ(count_of(svc_log("fips"), "\"opcode\":706,\"fk_keyname\":\"" + std::string(name) + "\""), 2)
        << "refused once, then made";
}

TEST_F(Km, NewestKey9999IsFollowedByKey1)
{
    // Key 9999 made in the library, its keystore and state in the table.
    qor_mutex_enter(&km_mutex);
    // Making 9998 keys first would take too long, so the library is used directly. The lock is
    // held throughout, because the library's keystore callbacks require it.
    km_session_t s = nullptr;
    ASSERT_EQ(km_setup_session(&s, KMST_LKM_DAR), 0);
    I_O_KeyInfo ki = nullptr;
    ASSERT_EQ(I_C_CreateKeyInfo("AES", 256, 1, 1, &ki), 0);
    char name[AUTH_KEYNAME_LEN];
    build_auth_keyname(name, 9999);
    ASSERT_EQ(I_C_CreateKey(static_cast<I_O_Session>(s), name, ki, 0), 0);
    I_C_DeleteKeyInfo(ki);
    km_close_session(&s);
    km_fini("");
    // Copied while the lock is still held and after the session is closed, so it is the keystore
    // with the new key in it.
    std::string keystore(reinterpret_cast<char *>(dar_keystore_buffer), dar_keystore_len);
    qor_mutex_exit(&km_mutex);
    char meta[KM_META_V4_LEN + 1];
    // The text must fit the keystore beside it: one key, number 9999 in the first place, the
    // keystore's real length and this cluster's serial number.
    km_format_v4(meta, 0, sernum11().c_str(), (qor_u32)keystore.size(), 1, 9999, 0);
    seed_metadata(meta);
    ASSERT_EQ(
        pr_set_entry_table(DAR_KM_TABLE, 3, "lkm_keystore", 13, keystore.data(), (qor_u32)keystore.size()),
        PR_SUCCESS);
    restart();
    ASSERT_EQ(view(), (View{0, 1, 9999, 0}));
    // The key was made with 256 bits, which is 32 bytes. The stored text has no key material, so a
    // length of 32 means the keystore was opened.
    ASSERT_EQ(dar_km_keys[0].km_length, 32u) << "the key's material came from the library";

    Reply r = info(mcall_km_create, MCKM_CREATE, KMST_KM_DAR);
    EXPECT_EQ(r.status, TE_PASS) << r.ertxt;
    // Sequence numbers have four digits in the stored text, so 9999 is the last, and 0 is the
    // placeholder's. The newest key is therefore not always the one with the highest number: here
    // 1 is newer than 9999.
    EXPECT_EQ(view(), (View{KM_STATE_BACKUP_NEEDED, 2, 1, 9999}));
    // Characters 4 to 7 are the flags. No commit has been made, so the create itself wrote them.
    EXPECT_EQ(metadata().substr(4, 4), "0001") << "backup needed recorded before the key was made";
    // The library's journal names keys, never their bytes.
    std::string journal = svc_log("icapi");
    build_auth_keyname(name, 1);
    EXPECT_EQ(count_of(journal, "{\"call\":\"CreateKey\",\"name\":\"" + std::string(name) + "\",\"rc\":0}"),
              1)
        << journal;
}

// The reply is a fixed part followed by one element per key. The create makes placeholder 0 and
// key 1, so two elements are expected, in the opposite order to the live buffer.
TEST_F(Km, KeyServiceGetsTheKeysNewestFirstWithTheConfiguration)
{
    ASSERT_EQ(configure({"A", "B"}, "pw-2").status, TE_PASS);
    ASSERT_EQ(info(mcall_km_create, MCKM_CREATE, KMST_LKM_DAR).status, TE_PASS);
    Reply r = call<mcall_km_get_fips_t>(mcall_km_get_fips, MCKM_GET_FIPS,
                                        [](mcall_km_get_fips_t *m) { m->km_session_type = KMST_KM_DAR; });
    ASSERT_EQ(r.status, TE_PASS) << r.ertxt;
    // The handler returned a larger buffer than the request's, which works because call() goes by
    // the reply's own size.
    ASSERT_EQ(r.bytes.size(), sizeof(mcall_km_get_fips_t) + 2 * sizeof(km_keyinfo_t));
    const auto *m = reinterpret_cast<const mcall_km_get_fips_t *>(r.bytes.data());
    EXPECT_EQ(m->km_key_count, 2u);
    EXPECT_EQ(m->km_misc_value, (qor_u32)KM_STATE_BACKUP_NEEDED);
    // The elements start at 6793: copied out, not read in place.
    km_keyinfo_t k[2];
    memcpy(k, r.bytes.data() + sizeof(mcall_km_get_fips_t), sizeof k);
    EXPECT_EQ(k[0].sequence_number, 1u);
    EXPECT_EQ(k[0].km_length, 32u);
    // The live buffer has the newer key at index 1 and the reply has it at index 0.
    EXPECT_EQ(memcmp(k[0].km_data, dar_km_keys[1].km_data, 32), 0) << "the key's material";
    EXPECT_EQ(k[1].sequence_number, 0u);
    // The placeholder takes up an element but has no material.
    EXPECT_EQ(k[1].km_length, 0u);
    EXPECT_EQ(m->km_ekmconfig.ekmcount, 2);
    EXPECT_STREQ(m->km_ekmconfig.ekmserver[1], "B");
    EXPECT_STREQ(m->km_ekmconfig.ekmpass, "pw-2") << "plain for the key service";
    EXPECT_STREQ(m->km_ekmconfig.ekmservercafile, EKM_SERVER_CA);
}

TEST_F(Km, RestoreRemoveWaitsForTheRepositoryAskingTheKeyService)
{
    ASSERT_EQ(info(mcall_km_create, MCKM_CREATE, KMST_LKM_DAR).status, TE_PASS);
    ASSERT_EQ(info(mcall_km_commit, MCKM_COMMIT, KMST_LKM_DAR).status, TE_PASS);
    ASSERT_TRUE(c.ctl_ok("svc set pr state 2"));
    // Each wait counts as one second, so the test covers about two minutes without sleeping. The
    // number 125 lies past the question at 120 s and before one at 180 s.
    int waits = 0;
    fake_wait = [&](unsigned s) {
        EXPECT_EQ(s, 1u);
        if (++waits == 125) {
            EXPECT_TRUE(c.ctl_ok("svc set pr state 3"));
        }
        return 1;
    };
    Reply r = info(mcall_km_remove, MCKM_REMOVE, KMST_KM_DAR_RESTORE, 7);
    EXPECT_EQ(waits, 125);
    // Asked at the start and every 60 s: 0, 60 and 120.
    EXPECT_EQ(count_of(svc_log("fips"), "\"opcode\":717"), 3);
    // Nothing to restore: key 7 is in no restore buffer.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.ertxt, "Internal error during remove\n");
    // The failed remove named a restore key, so it must not have touched the live buffer.
    EXPECT_EQ(view(), (View{0, 2, 1, 0})) << "the live keys stay";
}

// ---- the external key manager's password and certificates ----

TEST_F(Km, PasswordIsStoredProtectedUnderAKeyOnEveryNode)
{
    ASSERT_EQ(configure({"A"}, "s3cret-pass").status, TE_PASS);
    std::string raw = stored("ekm_pass", 8);
    // The stored value starts with this mark, by which a protected password is told from an old
    // plain one.
    EXPECT_EQ(raw.substr(0, 4), "QKP1");
    EXPECT_EQ(raw.find("s3cret"), std::string::npos);
    km_ekmconfig_t cfg;
    ASSERT_EQ(ekm_read_config(&cfg, 0), 0);
    EXPECT_STREQ(cfg.ekmpass, "s3cret-pass");
    for (int n : {0, 1}) {
        // The key must be on both nodes, readable and writable by its owner alone and 32 bytes
        // long.
        struct stat st;
        ASSERT_EQ(stat((root(n) + EKM_PASS_KEY_FILE).c_str(), &st), 0) << "node " << n;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "node " << n;
        EXPECT_EQ(st.st_size, 32);
    }
    EXPECT_EQ(slurp(root(0) + EKM_PASS_KEY_FILE), slurp(root(1) + EKM_PASS_KEY_FILE));

    // A new master without the key fetches it from the other node.
    unlink((root(0) + EKM_PASS_KEY_FILE).c_str());
    // The read has a side effect: the missing key file is written on this node again, as the
    // comparison below shows.
    ASSERT_EQ(ekm_read_config(&cfg, 0), 0);
    EXPECT_STREQ(cfg.ekmpass, "s3cret-pass");
    EXPECT_EQ(slurp(root(0) + EKM_PASS_KEY_FILE), slurp(root(1) + EKM_PASS_KEY_FILE));

    // Without the key anywhere the value cannot be read back.
    unlink((root(0) + EKM_PASS_KEY_FILE).c_str());
    unlink((root(1) + EKM_PASS_KEY_FILE).c_str());
    EXPECT_EQ(ekm_read_config(&cfg, 0), 1);
}

TEST_F(Km, LegacyPlainPasswordIsReadThenProtectedAtTheNextWrite)
{
    // Writes a full configuration first, so that the password is the one entry in the old form.
    ASSERT_EQ(configure({"A"}).status, TE_PASS);
    char plain[KM_EKM_FIELD_LEN] = "legacy-pw";
    // The whole field is stored, zeros included, and has no mark at its start, so it is returned
    // as it stands.
    ASSERT_EQ(pr_set_entry_table(DAR_KM_TABLE, 3, "ekm_pass", 8, plain, sizeof plain), PR_SUCCESS);
    km_ekmconfig_t cfg;
    ASSERT_EQ(ekm_read_config(&cfg, 0), 0);
    EXPECT_STREQ(cfg.ekmpass, "legacy-pw");
    // The request carries an empty password, which keeps the stored one. Adding a server rewrites
    // the configuration, and that puts the old password into the protected form.
    ASSERT_EQ(ekm(KM_EKMCONFIG_ADD, {"B"}).status, TE_PASS);
    std::string raw = stored("ekm_pass", 8);
    EXPECT_EQ(raw.substr(0, 4), "QKP1");
    ASSERT_EQ(ekm_read_config(&cfg, 0), 0);
    EXPECT_STREQ(cfg.ekmpass, "legacy-pw");
    // A protected value that was tampered with is refused, not returned.
    raw[10] = raw[10] == '0' ? '1' : '0';
    // The changed character lies behind the four-character mark, so the value is still taken for a
    // protected one and has to fail its check.
    ASSERT_EQ(pr_set_entry_table(DAR_KM_TABLE, 3, "ekm_pass", 8, raw.data(), (qor_u32)raw.size()),
              PR_SUCCESS);
    EXPECT_EQ(ekm_read_config(&cfg, 0), 1);
}

TEST_F(Km, CertificatesAreDistributedOnlyWhenANodeDiffers)
{
    const char *files[4] = {EKM_CLIENT_CERT, EKM_CLIENT_KEY, EKM_CLIENT_CA, EKM_SERVER_CA};
    // Both nodes start with identical files, so the first check has nothing to do.
    for (int n : {0, 1})
        for (const char *f : files)
            put_file(root(n) + f, std::string("content of ") + f);
    km_ekmconfig_t cfg = {};
    ekm_set_cert_paths(&cfg);
    qor_mutex_enter(&km_mutex);
    // Called with km_mutex held here and below, while ekm_cert_same_all_nodes is called without
    // it.
    check_ekm_certs(&cfg);
    qor_mutex_exit(&km_mutex);
    EXPECT_EQ(svc_log("auth"), "") << "all equal: no distribution";

    put_file(root(1) + EKM_CLIENT_CERT, "stale");
    qor_mutex_enter(&km_mutex);
    check_ekm_certs(&cfg);
    qor_mutex_exit(&km_mutex);
    // The master's copy is the source, so node 1 alone is updated, and in a single distribution.
    EXPECT_EQ(svc_log("auth"), "{\"call\":\"update_client\",\"nodes\":[1],\"rc\":0}\n");
    EXPECT_EQ(slurp(root(1) + EKM_CLIENT_CERT), std::string("content of ") + EKM_CLIENT_CERT);
    EXPECT_EQ(ekm_cert_same_all_nodes(EKM_CLIENT_CERT), 1);
    // A file missing on a node counts as different.
    unlink((root(1) + EKM_SERVER_CA).c_str());
    EXPECT_EQ(ekm_cert_same_all_nodes(EKM_SERVER_CA), 0);
}

// ---- keystore callbacks ----

TEST_F(Km, KeystoreCallbacksKeepWithinTheBuffer)
{
    std::vector<unsigned char> big(KM_KEYSTORE_MAX + 1, 0x5a);
    qor_mutex_enter(&km_mutex);
    // One byte too many must be refused as a whole: the length stays 0 and no part is kept.
    // Exactly KM_KEYSTORE_MAX bytes are accepted below.
    EXPECT_NE(lkm_ks_write(LKM_KS_RESTORE, big.data(), big.size()), 0);
    EXPECT_EQ(dar_restore_keystore_len, 0u);
    EXPECT_EQ(lkm_ks_write(LKM_KS_RESTORE, big.data(), KM_KEYSTORE_MAX), 0);
    size_t n = 0;
    EXPECT_EQ(lkm_ks_size(LKM_KS_RESTORE, &n), 0);
    EXPECT_EQ(n, (size_t)KM_KEYSTORE_MAX);
    // An unknown keystore name has its own return value and sets the size to 0, so the caller
    // doesn't go on with the old number.
    EXPECT_EQ(lkm_ks_size("other", &n), 10);
    EXPECT_EQ(n, 0u);
    qor_mutex_exit(&km_mutex);
    // Runs after the lock is released, since its absence is what must end the process. The death
    // happens in a child, so the tests go on.
    EXPECT_DEATH(lkm_ks_size(LKM_KS_LIVE, &n), "") << "a callback without the lock held";
}

} // namespace

namespace {

// ---- commits of a restore, the downgrade, the credentials ----

// What a restore leaves for its commit: the restore state, keys and
// keystore, and for an external manager its configuration whose
// certificate paths name the restore's copies on every node.
TEST_F(Km, RestoreCommitMakesTheRestoredStateLiveAndInstallsCertificates)
{
    // The live configuration names A, so the servers checked after the commit show that it was
    // replaced and not merged.
    ASSERT_EQ(configure({"A"}).status, TE_PASS);
    const char *restore_certs[4] = {"/var/opt/qor/km_restore/77/ekm-client-cert.pem",
                                    "/var/opt/qor/km_restore/77/ekm-client-pkey.pem",
                                    "/var/opt/qor/km_restore/77/ekm-client-ca_bundle.pem",
                                    "/var/opt/qor/km_restore/77/ekm-server-ca_bundle.pem"};
    // The copies are put on both nodes, because each node's certificates are installed from its
    // own tree.
    for (int n : {0, 1})
        for (const char *f : restore_certs)
            put_file(root(n) + f, std::string("restored ") + f);
    qor_mutex_enter(&km_mutex);
    // Both flags must be gone after the commit: the newest key is external, so the transition is
    // complete and just KM_STATE_EKM is left.
    dar_restore_km_info->km_misc_value = KM_STATE_BACKUP_NEEDED | KM_STATE_TRANS_TO_EKM;
    // Keys are added oldest first. Local key 4 takes the first place and external key 5 the
    // second, which gives 4 and 5 in the stored text and 5 and 4 in the view.
    copy_key_to_keybuffer(KMST_LKM_DAR_RESTORE, 4, 0, nullptr);
    copy_key_to_keybuffer(KMST_EKM_DAR_RESTORE, 5, KM_EKM_KEY_LEN, nullptr);
    memset(&dar_restore_ekmconfig, 0, sizeof dar_restore_ekmconfig);
    dar_restore_ekmconfig.ekmcount = 2;
    strcpy(dar_restore_ekmconfig.ekmserver[0], "R1");
    strcpy(dar_restore_ekmconfig.ekmserver[1], "R2");
    strcpy(dar_restore_ekmconfig.ekmpass, "restored-pw");
    strcpy(dar_restore_ekmconfig.ekmcertfile, restore_certs[0]);
    strcpy(dar_restore_ekmconfig.ekmkeyfile, restore_certs[1]);
    strcpy(dar_restore_ekmconfig.ekmclientcafile, restore_certs[2]);
    strcpy(dar_restore_ekmconfig.ekmservercafile, restore_certs[3]);
    // The commit is called without the lock held, as all handlers in these tests are.
    qor_mutex_exit(&km_mutex);

    Reply r = info(mcall_km_commit, MCKM_COMMIT, KMST_KM_DAR_RESTORE);
    ASSERT_EQ(r.status, TE_PASS) << r.ertxt;
    EXPECT_EQ(view(), (View{KM_STATE_EKM, 2, 5, 4}));
    km_metadata_t m;
    std::string meta = metadata();
    ASSERT_EQ(km_parse_v4(meta.c_str(), meta.size(), &m), 0);
    EXPECT_EQ(m.flags, (qor_u32)KM_STATE_EKM);
    EXPECT_EQ(m.seq[0], 4u);
    EXPECT_EQ(m.seq[1], 5u);
    EXPECT_EQ(servers(), (std::vector<std::string>{"R1", "R2"}));
    km_ekmconfig_t cfg;
    ASSERT_EQ(ekm_read_config(&cfg, 0), 0);
    EXPECT_STREQ(cfg.ekmpass, "restored-pw");
    // Node 1 is checked because its files can't have been written by this process working on its
    // own node alone.
    EXPECT_EQ(slurp(root(1) + EKM_CLIENT_KEY), std::string("restored ") + restore_certs[1]);
    for (int n : {0, 1})
        for (const char *f : restore_certs)
            EXPECT_NE(access((root(n) + f).c_str(), F_OK), 0) << "node " << n << ": " << f << " left behind";
    EXPECT_EQ(drain_events(), std::vector<std::string>{"clear"});
    Reply rs = info(mcall_km_get, MCKM_GET, KMST_KM_DAR_RESTORE);
    EXPECT_EQ(reinterpret_cast<const mcall_km_info_t *>(rs.bytes.data())->km_key_count, 0u)
        << "restore emptied";

    // A failed certificate install commits nothing.
    qor_mutex_enter(&km_mutex);
    // A new restore with external key 9 is set up, so the commit would change the view if it went
    // through.
    dar_restore_km_info->km_misc_value = KM_STATE_EKM;
    copy_key_to_keybuffer(KMST_EKM_DAR_RESTORE, 9, KM_EKM_KEY_LEN, nullptr);
    qor_mutex_exit(&km_mutex);
    // Makes the certificate installation fail. The stored text and the live keys checked below
    // must be those from before, so the installation has to succeed before either is replaced.
    put_file(c.state_dir() + "/svc/auth.conf", "fail_restore = no certificates\n");
    r = info(mcall_km_commit, MCKM_COMMIT, KMST_KM_DAR_RESTORE);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.ertxt, "Internal error during commit\n");
    EXPECT_EQ(metadata(), meta);
    EXPECT_EQ(view(), (View{KM_STATE_EKM, 2, 5, 4}));

    // Nothing restored: the live keys stay, whichever restore type is asked.
    qor_mutex_enter(&km_mutex);
    // Key 9 is removed by hand, since its commit failed and the next calls need an empty restore
    // buffer.
    km_clear_keys(dar_restore_km_keys);
    dar_restore_km_info->km_key_count = 0;
    qor_mutex_exit(&km_mutex);
    for (qor_u32 type : {KMST_KM_DAR_RESTORE, KMST_LKM_DAR_RESTORE, KMST_EKM_DAR_RESTORE}) {
        r = info(mcall_km_commit, MCKM_COMMIT, type);
        EXPECT_EQ(r.status, 1) << type;
        EXPECT_EQ(r.ertxt, "Cannot commit a restore - no keys have been restored.\n");
        EXPECT_EQ(metadata(), meta);
        EXPECT_EQ(view(), (View{KM_STATE_EKM, 2, 5, 4}));
    }
}

TEST_F(Km, DowngradeWritesVersion3WhichTheLoaderUpgradesAgain)
{
    ASSERT_EQ(info(mcall_km_create, MCKM_CREATE, KMST_LKM_DAR).status, TE_PASS);
    ASSERT_EQ(info(mcall_km_commit, MCKM_COMMIT, KMST_LKM_DAR).status, TE_PASS);
    std::string v4 = metadata();
    Reply r = call<mcall_t>(mcall_km_downgrade_pr_table, MCKM_DOWNGRADE_PR_TABLE, [](mcall_t *) {});
    ASSERT_EQ(r.status, TE_PASS) << r.ertxt;
    std::string v3 = metadata();
    char want[KM_META_V3_LEN + 1];
    km_metadata_t m;
    ASSERT_EQ(km_parse_v4(v4.c_str(), v4.size(), &m), 0);
    // The stored serial number is blank-padded text, while version 3 is formatted from a number.
    // atol skips the blanks, so "    1234567" becomes 1234567.
    km_format_v3(want, m.flags, atol(m.sernum), m.keystore_len, m.key_count, m.seq[0], m.seq[1]);
    EXPECT_EQ(v3, want);
    // Once the old text is in the table a commit would mix the two versions. It stays refused
    // until the loader has run again.
    EXPECT_EQ(info(mcall_km_commit, MCKM_COMMIT, KMST_LKM_DAR).status, 1) << "no commit over an old text";
    restart();
    // With the repository at state 3 the loader upgrades at once. The result equals the text from
    // before the downgrade, so going there and back loses nothing.
    EXPECT_EQ(metadata(), v4);
    EXPECT_EQ(view(), (View{0, 2, 1, 0}));
}

TEST_F(Km, CredentialPrefixesAreARootOnlySettingThatAKeystoreDependsOn)
{
    std::string path = root(0) + LKM_CRED_FILE;
    // The fixture's reset doesn't cover this file. Removing it shows that the create and commit
    // below write it anew.
    unlink(path.c_str());
    ASSERT_EQ(info(mcall_km_create, MCKM_CREATE, KMST_LKM_DAR).status, TE_PASS);
    ASSERT_EQ(info(mcall_km_commit, MCKM_COMMIT, KMST_LKM_DAR).status, TE_PASS);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = slurp(path);
    EXPECT_NE(text.find("locks out an\n# existing keystore"), std::string::npos) << text;
    restart();
    EXPECT_EQ(view(), (View{0, 2, 1, 0})) << "the same prefixes open the stored keystore";
    std::string changed = text;
    // The searched text is 14 characters long, so the replacement begins at the value. Five
    // characters of it change and the rest of the file stays.
    changed.replace(changed.find("user_prefix = ") + 14, 5, "other");
    std::ofstream(path) << changed;
    // Widens the mode as well, to see that the next load narrows it again.
    chmod(path.c_str(), 0644);
    restart();
    // A keystore that can't be opened leaves the daemon with no keys at all, not with a count
    // whose keys lack material.
    EXPECT_EQ(view(), (View{0, 0, 0, 0})) << "other prefixes cannot open it";
    stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "made root-only again";
    // With the original text back the same keys appear, so the failed load changed neither the
    // stored keystore nor the state text.
    std::ofstream(path) << text;
    restart();
    EXPECT_EQ(view(), (View{0, 2, 1, 0}));
    // Removed so that a later test gets a file of its own, as the fixture wouldn't do it.
    unlink(path.c_str());
}

} // namespace
