// The clock, time-zone and collector calls of the node server, on the
// cluster of hulmad_mcall_fixture.h (node servers on nodes 0 and 1, none
// on node 2, node 3 down).
#include "hulmad_mcall_fixture.h"

#include <ctime>

namespace hm_test {
namespace {

class Clock : public Mchdlr {
protected:
    // A time of 0 asks for the clocks and any other value is a request to set them. The time goes
    // in slot 0 of the request, and the reply uses the same array with one slot for each node.
    call_reply clock(qor_u64 time, size_t size = sizeof(sysclock_t))
    {
        return call(MC_SYSCLOCK, size, [&](char *b) {
            // A request shorter than sysclock_t is sent without the time, because writing it could
            // run past the buffer that call hands over.
            if (size >= sizeof(sysclock_t))
                reinterpret_cast<sysclock_t *>(b)->sysclock_time[0] = time;
        });
    }
};

TEST_F(Clock, EachNodeAnswersThroughItsOwnFileService)
{
    // Taken before the call, while the upper bound is read after the reply, so each answering
    // node's time must lie between the two in whole seconds.
    time_t before = ::time(nullptr);
    call_reply r = clock(0);
    ASSERT_EQ(r.status, TE_PASS) << r.ertxt;
    const qor_u64 *t = r.as<sysclock_t>()->sysclock_time;
    for (int n : {0, 1}) {
        EXPECT_GE(t[n], static_cast<qor_u64>(before)) << n;
        EXPECT_LE(t[n], static_cast<qor_u64>(::time(nullptr))) << n;
    }
    for (int n = 2; n < 8; n++) // no node server on 2; 3 to 7 down or absent
        EXPECT_EQ(t[n], 0u) << n;
}

TEST_F(Clock, TimesOutsideTheRangeAndShortRequestsAreRefused)
{
    // Both limits are accepted and their outer neighbours refused: 86400 is 1970-01-02 00:00:00
    // UTC and 2145916800 is 2038-01-01 00:00:00 UTC. The largest 64-bit value shows that the
    // comparison does not treat the time as negative.
    struct {
        qor_u64 time;
        bool accepted;
    } cases[] = {{86399, false}, {86400, true}, {2145916800, true}, {2145916801, false}, {~0ull, false}};
    for (auto k : cases) {
        SCOPED_TRACE(k.time);
        call_reply r = clock(k.time);
        if (k.accepted) {
            EXPECT_EQ(r.status, TE_PASS) << r.ertxt;
            // Nodes 0 and 1 answered (in host mode their services leave the host's clock alone).
            for (int n = 0; n < 8; n++)
                EXPECT_EQ(r.as<sysclock_t>()->sysclock_time[n], n < 2 ? k.time : 0u) << n;
        } else {
            EXPECT_EQ(r.status, TE_INVALID);
            EXPECT_EQ(r.ertxt, "Time cannot be set to before 1970-01-02 or after 2038-01-01 UTC");
        }
    }
    // Time 0 is accepted at full size, as the first test shows, so it is the length that is
    // refused here. The reply keeps the request's 1152 bytes, so sysclock_time must not be read
    // from it.
    call_reply short_one = clock(0, 1152);
    EXPECT_EQ(short_one.status, TE_INVALID);
    EXPECT_EQ(short_one.bytes.size(), 1152u);
}

TEST_F(Mchdlr, TheZoneListHasItsRegionsInOrder)
{
    call_reply r = call(MC_GETTZLIST, 1152);
    ASSERT_EQ(r.status, TE_PASS) << r.ertxt;
    // The request is only the 1152-byte header (18 * 64) and the reply grows by 569 names of 64
    // bytes, to 37568 bytes.
    ASSERT_EQ(r.bytes.size(), (569u + 18u) * 64u);
    const auto *l = r.as<mcgettzlist_t>();
    EXPECT_EQ(l->gt_count, 569u);
    std::vector<std::string> regions;
    // The list is flat: an empty entry ends a group, the next filled one is the region's heading,
    // and the zones of that region follow. The counts agree with this: 16 headings, 538 zones and
    // 15 empty entries between groups make 569.
    bool group_start = true;
    int names = 0;
    struct stat st;
    bool have_tzdata = stat("/usr/share/zoneinfo/Europe/Paris", &st) == 0;
    for (qor_u32 i = 0; i < l->gt_count; i++) {
        // The length is bounded by the 64-byte slot, so the copy stays inside it even without a
        // terminator.
        std::string s(l->gt_list[i], strnlen(l->gt_list[i], 64));
        if (s.empty()) {
            group_start = true;
            continue;
        }
        if (group_start) {
            // Since group_start begins as true, the first filled entry lands here, and
            // regions.back() below has an element to return.
            regions.push_back(s);
            group_start = false;
            continue;
        }
        names++;
        EXPECT_EQ(s.rfind(regions.back() + "/", 0), 0u) << s;
        EXPECT_LE(s.size(), 32u) << s;
        if (have_tzdata) {
            // A successful stat is not enough, because a directory such as America/Argentina would
            // pass it too; a zone has to be a regular file.
            EXPECT_TRUE(stat(("/usr/share/zoneinfo/" + s).c_str(), &st) == 0 && S_ISREG(st.st_mode)) << s;
        }
    }
    EXPECT_EQ(names, 538);
    EXPECT_EQ(regions, (std::vector<std::string>{"Africa", "America", "Antarctica", "Arctic", "Asia",
                                                 "Atlantic", "Australia", "Brazil", "Canada", "Chile", "Etc",
                                                 "Europe", "Indian", "Mexico", "Pacific", "US"}));
    EXPECT_EQ(std::string(l->gt_list[568]), "US/Samoa");
}

class Zone : public Mchdlr {
protected:
    // snprintf cuts the name to the field and terminates it, so a name without a terminator has to
    // be built by a call of its own.
    call_reply settz(const char *name)
    {
        return call(MC_SETTZ, sizeof(mcsettz_t), [&](char *b) {
            snprintf(reinterpret_cast<mcsettz_t *>(b)->st_tzname, TZ_NAME_LEN, "%s", name);
        });
    }
};

TEST_F(Zone, SetOnEveryNodeThatAnswers)
{
    struct stat st;
    if (stat("/usr/share/zoneinfo/Europe/Paris", &st) != 0)
        GTEST_SKIP() << "no time-zone data on this host";
    call_reply r = settz("Europe/Paris");
    EXPECT_EQ(r.status, TE_PASS) << r.ertxt;
    const std::string z = "/usr/share/zoneinfo/Europe/Paris";
    // The order counts: both copies read /etc/localtime, which the first link has just pointed at
    // the new zone. With && a failing step keeps the later ones from running.
    const std::string line =
        "ln -sf " + z + " /etc/localtime &&ln -sf " + z +
        " /altroot/etc/localtime &&cp -f /etc/localtime /opt/qor/lib/clisockroot/etc/localtime "
        "&&cp -f /etc/localtime /altroot/opt/qor/lib/clisockroot/etc/localtime";
    // Nodes 0 to 2 run it; node 3 is down and is not reported.
    EXPECT_EQ(pmc_commands(), std::vector<std::string>(3, line));

    // From here the command exits with 2, so the call fails as a whole and its text lists the
    // nodes that ran it.
    ASSERT_TRUE(c.ctl_ok("svc set pmc exit 2"));
    call_reply failed = settz("Europe/Paris");
    EXPECT_EQ(failed.status, TE_FAIL);
    EXPECT_EQ(failed.ertxt, "Failure setting timezone on node(s) 0, 1, 2");
}

TEST_F(Zone, NamesOutsideTheListOrNotAZoneFileAreRefusedWithoutRunningAnything)
{
    // Europe is a heading in the list, not a zone. The third name resolves to a real zone file but
    // is not spelled as a list entry, so finding the file does not suffice.
    for (const char *name : {"Europe", "Mars/Olympus", "Europe/../Europe/Paris", "", "../../etc/passwd"}) {
        call_reply r = settz(name);
        EXPECT_EQ(r.status, TE_INVALID) << name;
        EXPECT_EQ(r.ertxt, std::string("Invalid timezone name: ") + name);
    }
    // Fills the field to its last byte, leaving no terminator for the server to find.
    call_reply open_name = call(MC_SETTZ, sizeof(mcsettz_t), [](char *b) {
        memset(reinterpret_cast<mcsettz_t *>(b)->st_tzname, 'A', TZ_NAME_LEN);
    });
    EXPECT_EQ(open_name.status, TE_INVALID);
    EXPECT_EQ(call(MC_SETTZ, 1152).status, TE_INVALID);
    // The record of commands is still empty, so each refusal came before a node was asked to run
    // something.
    EXPECT_TRUE(pmc_commands().empty());
}

class NodeZone : public Mchdlr {
    // The zone's name is read from the link's target path, so the link is made under the given
    // root and not in the host's /etc. The (void)! drops a result that glibc marks as one to be
    // used.
    void prepare_root(const std::string &root) override
    {
        mkdir((root + "/etc").c_str(), 0700);
        (void)!symlink("/usr/share/zoneinfo/Asia/Tokyo", (root + "/etc/localtime").c_str());
    }
};

TEST_F(NodeZone, TheNodesOwnLinkNamesTheZone)
{
    for (size_t size : {size_t{1360}, size_t{1152}}) {
        call_reply r = call(MC_TIMEZONE, size);
        ASSERT_EQ(r.status, TE_PASS) << r.ertxt;
        ASSERT_GE(r.bytes.size(), size_t{MC_TIMEZONE_END}) << size;
        EXPECT_STREQ(r.as<mctimezone_t>()->tz_name, "Asia/Tokyo");
        // tzset sets the global timezone, in seconds west of UTC, from this process's own settings
        // and not from the Tokyo link; the reply's offset is compared with that.
        tzset();
        EXPECT_EQ(r.as<mctimezone_t>()->tz_secs, timezone);
    }
}

TEST_F(Mchdlr, WithoutAZoneLinkTheZoneIsUtc)
{
    call_reply r = call(MC_TIMEZONE, 1360);
    ASSERT_EQ(r.status, TE_PASS);
    EXPECT_STREQ(r.as<mctimezone_t>()->tz_name, "UTC");
}

TEST_F(Mchdlr, TheCollectorIsStoppedAndRestartedOnEveryNode)
{
    auto gorvel = [&](qor_u32 op, qor_u32 force) {
        return call(op, sizeof(mcgorvel_t),
                    [&](char *b) { reinterpret_cast<mcgorvel_t *>(b)->srst_force = force; });
    };
    EXPECT_EQ(gorvel(MC_GORVELSTOP, 1).status, TE_PASS);
    EXPECT_EQ(gorvel(MC_GORVELSTOP, 0).status, TE_PASS);
    EXPECT_EQ(gorvel(MC_GORVELSTART, 0).status, TE_PASS);
    std::vector<std::string> want;
    // Each call runs its command on nodes 0 to 2 before the next call starts, so the nine lines
    // come in groups of three. The space after the unforced gorvelstop is part of the expected
    // text.
    for (const char *cmd : {"/opt/qor/bin/gorvelstop -f", "/opt/qor/bin/gorvelstop ", "killall gorvel"})
        want.insert(want.end(), 3, cmd);
    EXPECT_EQ(pmc_commands(), want);
    // The exit status shows up in parentheses in both messages, which name node 2 alone, unlike
    // the time-zone message that lists the three nodes.
    ASSERT_TRUE(c.ctl_ok("svc set pmc exit 3"));
    call_reply stop = gorvel(MC_GORVELSTOP, 0);
    EXPECT_EQ(stop.status, TE_FAIL);
    EXPECT_EQ(stop.ertxt, "Failure (3) calling stopgorvel on node(s) 2");
    call_reply start = gorvel(MC_GORVELSTART, 0);
    EXPECT_EQ(start.status, TE_FAIL);
    EXPECT_EQ(start.ertxt, "Failure (3) calling startgorvel on node(s) 2");
}

} // namespace
} // namespace hm_test
