// The event-log calls of the node server that need no log reader: the
// catalogues (each a well-formed XML document) and the removal of the
// event logs from the file store.
#include "hulmad_mcall_fixture.h"

#include "qor_pr_client.h"

namespace hm_test {
namespace {

// Whether xmllint takes the text as a well-formed document.
bool well_formed(const std::string &dir, const std::string &text)
{
    std::string path = dir + "/doc.xml";
    std::ofstream(path) << text;
    return system(("xmllint --noout '" + path + "' 2>/dev/null").c_str()) == 0;
}

TEST_F(Mchdlr, CataloguesAreWellFormedDocuments)
{
    struct {
        qor_u32 op;
        size_t size;
    } cases[] = {{MCEM_CLASS_TYPES_XML, 9152},
                 {MCEM_EVT_TYPES_XML, 257152},
                 {MCEM_COMP_TYPES_XML, 23695},
                 {MCEM_ALERT_STATES_XML, 11152}};
    bool have_xmllint = system("command -v xmllint >/dev/null 2>&1") == 0;
    for (auto k : cases) {
        SCOPED_TRACE(k.op);
        call_reply r = call(k.op, sizeof(mcem_types_xml_t));
        ASSERT_EQ(r.status, TE_PASS) << r.ertxt;
        ASSERT_EQ(r.bytes.size(), k.size);
        const auto *m = r.as<mcem_types_xml_t>();
        ASSERT_GT(m->count, 0);
        std::string text(m->data, strnlen(m->data, k.size - sizeof(mcem_types_xml_t)));
        EXPECT_EQ(text.size(), static_cast<size_t>(m->count));
        if (have_xmllint) {
            EXPECT_TRUE(well_formed(tmp.path(), text)) << text.substr(0, 200);
        }
    }
}

// Writes a log file into the file store from a child on node 1.
int write_log(const char *name)
{
    pr_init();
    const char text[] = "log";
    qor_u32 count = sizeof(text);
    return pr_write_file(name, text, &count, 0, 0);
}

TEST_F(Mchdlr, RemovingTheLogsSucceedsWhenOneExisted)
{
    auto remove = [&] { return call(MCEM_LOG_REMOVE, sizeof(mcem_log_remove_t)); };
    call_reply none = remove();
    EXPECT_EQ(none.status, TE_FAIL);
    EXPECT_EQ(none.as<mcem_log_remove_t>()->error, EVTLOG_REMOVE_ERROR);
    EXPECT_EQ(none.ertxt, "Unable to remove the event log\n");
    for (const char *name : {"events_nd.3", "events_al"}) {
        e2e::Child w(c, 1, tmp / "writer.out", [name] { return write_log(name); });
        ASSERT_EQ(w.reap(), 0) << name;
    }
    call_reply some = remove();
    EXPECT_EQ(some.status, TE_PASS) << some.ertxt;
    EXPECT_EQ(some.as<mcem_log_remove_t>()->error, 0);
    EXPECT_EQ(remove().status, TE_FAIL); // both are gone
}

} // namespace
} // namespace hm_test
