// The local users call of the node server over the stand-in's user list:
// all users for a claimed administrator, the caller alone otherwise.
#include "hulmad_mcall_fixture.h"

namespace hm_test {
namespace {

class Users : public Mchdlr {
protected:
    // The temporary stream is flushed and closed at the end of the statement, so the next call
    // finds the whole list; an earlier list is overwritten.
    void write_users(const std::string &text) { std::ofstream(c.state_dir() + "/svc/users") << text; }
    // A call with the claimed privilege level in one domain entry.
    call_reply users(char self_only, qor_u32 level)
    {
        return call(MC_GETUSERS, sizeof(mc_getusers_t), [&](char *b) {
            reinterpret_cast<mc_getusers_t *>(b)->mcgu_self_only = self_only;
            mc_domain_info_t &d = reinterpret_cast<mcall_t *>(b)->mc_domain_info;
            d.mc_privs[0] = {MC_DOMAIN_ALL, level};
            d.mc_privs[1] = {MC_DOMAIN_END, 0};
        });
    }
    static std::vector<std::string> names(const call_reply &r)
    {
        qor_u32 n = 0;
        memcpy(&n, r.bytes.data() + offsetof(mc_getusers_t, mcgu_count), 4);
        std::vector<std::string> out;
        // Stops at the announced count or after the last record that fits whole, so a wrong count
        // cannot read past the reply.
        for (qor_u32 i = 0; i < n && sizeof(mc_getusers_t) + (i + 1) * sizeof(user_info) <= r.bytes.size();
             i++) {
            user_info u;
            // The test below expects a 1153-byte head, which puts records at odd offsets; copying
            // one out avoids an unaligned access.
            memcpy(&u, r.bytes.data() + sizeof(mc_getusers_t) + i * sizeof(user_info), sizeof(u));
            out.emplace_back(u.user);
        }
        return out;
    }
};

TEST_F(Users, AllForAClaimedAdministratorElseTheCallerAlone)
{
    // Four entries but three records: the last line has no privilege and is left out, which makes
    // 1153 + 3 * 2368 = 8257 bytes.
    write_users("# local users\n"
                "admin super all:0:super:1\n"
                "esh:oqkfodj service all:0:super:1 dom1:7:browse:0\n"
                "browser browse dom1:7:browse:1\n"
                "broken-line-without-privilege\n");
    call_reply all = users(0, 4);
    ASSERT_EQ(all.status, TE_PASS) << all.ertxt;
    EXPECT_EQ(all.bytes.size(), 1153u + 3 * 2368u);
    EXPECT_EQ(names(all), (std::vector<std::string>{"admin", "esh:oqkfodj", "browser"}));

    user_info self;
    // Level 8 would see everyone, yet the self-only flag narrows the answer to the caller.
    call_reply one = users(1, 8);
    ASSERT_EQ(one.status, TE_PASS) << one.ertxt;
    ASSERT_EQ(names(one), std::vector<std::string>{"esh:oqkfodj"});
    memcpy(&self, one.bytes.data() + sizeof(mc_getusers_t), sizeof(self));
    EXPECT_STREQ(self.privilege, "service");
    EXPECT_STREQ(self.domains[1], "dom1");
    EXPECT_EQ(self.domain_ids[1], 7);
    EXPECT_STREQ(self.domain_priv[1], "browse");
    // The last field of a domain entry is the default flag: 1 in "all:0:super:1", 0 in
    // "dom1:7:browse:0".
    EXPECT_EQ(self.domain_default[0], 1);
    EXPECT_EQ(self.domain_default[1], 0);
    // A claim of level 3 is no administrator's.
    EXPECT_EQ(names(users(0, 3)), std::vector<std::string>{"esh:oqkfodj"});
}

TEST_F(Users, NoUserIsAFailureWithTheLibrarysText)
{
    // No list has been written yet, so reading it fails.
    call_reply none = users(0, 8);
    EXPECT_EQ(none.status, TE_FAIL);
    EXPECT_EQ(none.ertxt, "Unable to read the local users");
    // Now the list is readable but lacks the caller, which gives a different text.
    write_users("admin super all:0:super:1\n");
    call_reply self = users(1, 8);
    EXPECT_EQ(self.status, TE_FAIL);
    EXPECT_EQ(self.ertxt, "User esh:oqkfodj not found");
}

} // namespace
} // namespace hm_test
