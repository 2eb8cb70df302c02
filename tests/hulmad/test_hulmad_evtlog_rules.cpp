// In-process rules of the event-log calls: the all-domain right of a
// caller's claim and the service-processor filter file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "em_render.h"
#include "evt_types.h"
#include "hulmad_mcall.h"
#include "qor_err_codes.h"
#include "qor_node_root.h"
#include "qor_node_utils.h"
#include "qor_test_tmp.h"

namespace {

// Checks two rules inside the test process, without a running daemon. The first test fills the
// domain list of a call header and asks hulmad_have_domain_all for a verdict, which also leaves an
// error text and code in that header. The second points the node root at a temporary directory,
// loads the filter file with mcall_init_sp_filter and queries the result through
// mcall_event_is_sp; the loaded filter is process-wide state, so each change of the file needs
// another load.
TEST(HulmadEvtlogRules, AllDomainRightsComeFromTheAllDomainEntry)
{
    struct {
        const char *what;
        std::vector<mc_domains_entry_t> entries;
        int browse;
        bool allowed;
    } cases[] = {
        {"level 8 in all domains", {{MC_DOMAIN_ALL, 8}}, 0, true},
        {"level 2 in all domains, browse allowed", {{MC_DOMAIN_ALL, 2}}, 1, true},
        {"level 2 in all domains, browse not allowed", {{MC_DOMAIN_ALL, 2}}, 0, false},
        {"level 16 has none of the bits", {{MC_DOMAIN_ALL, 16}}, 1, false},
        {"rights in one domain only", {{7, 8}}, 1, false},
        {"the all-domain entry after the end", {{7, 8}, {MC_DOMAIN_END, 0}, {MC_DOMAIN_ALL, 8}}, 1, false},
        {"the first all-domain entry decides", {{5, 1}, {MC_DOMAIN_ALL, 4}, {MC_DOMAIN_ALL, 8}}, 1, true},
    };
    // The level is tested as bits, not as a rank: 8 suffices alone, 2 needs browse to be allowed,
    // and 16 gives nothing although it is the larger number.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        mcall_t hdr{};
        // Slots past the listed entries become end marks, because a zeroed slot would not mark the
        // end of the list.
        for (size_t i = 0; i < MC_MAX_DOMAINS; i++)
            hdr.mc_domain_info.mc_privs[i] =
                i < k.entries.size() ? k.entries[i] : mc_domains_entry_t{MC_DOMAIN_END, 0};
        EXPECT_EQ(hulmad_have_domain_all(&hdr, 1, k.browse), k.allowed);
        EXPECT_EQ(std::string(hdr.mc_ertxt),
                  k.allowed ? "" : "You lack sufficient permissions in the needed domains.");
        if (!k.allowed) {
            EXPECT_EQ(hdr.mc_errinfo.code, ERR_QOR_DOMAIN_NOPERM);
        }
    }
}

TEST(HulmadEvtlogRules, TheFilterFileClearsTheTypesItIgnores)
{
    log_message_init();
    std::string t = qor_test_tmp_template("hm_spfilter_");
    std::string root = mkdtemp(t.data());
    // The node keeps a bare pointer into root, so it is set back to null before the string goes
    // away.
    qor_node_host.root = root.c_str();
    mcall_init_sp_filter(); // no file: every type shown
    EXPECT_EQ(mcall_event_is_sp(EVT_PING), 1);
    // mkdir makes one level at a time, so parents come first; without the directories the file
    // could not be created.
    for (const char *d : {"/var", "/var/opt", "/var/opt/qor"})
        mkdir((root + d).c_str(), 0700);
    std::string ping = evt_type_to_type_string(EVT_PING);
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the filter is loaded again.
    std::ofstream(root + SPFILTER_CFG) << "# filter\n\n"
                                       << "type." << ping << " = ignore\n"
                                       << "type." << evt_type_to_type_string(3) << " = show\n"
                                       << "type.no_such_type = ignore\n"
                                       << "other = ignore\n";
    mcall_init_sp_filter();
    EXPECT_EQ(mcall_event_is_sp(EVT_PING), 0);
    EXPECT_EQ(mcall_event_is_sp(3), 1); // a bad option changes nothing
    // Type numbers run up to 1048. One inside the range is shown unless the file ignores it, while
    // -1 and 1049 are outside and give 0.
    EXPECT_EQ(mcall_event_is_sp(1048), 1);
    EXPECT_EQ(mcall_event_is_sp(-1), 0);
    EXPECT_EQ(mcall_event_is_sp(1049), 0);
    qor_node_host.root = nullptr;
    (void)!system(("rm -rf '" + root + "'").c_str());
}

} // namespace
