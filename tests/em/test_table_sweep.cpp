// Every row of the type table on hostile bytes: each type from 0 to 1049 at
// three lengths with zero, 0xFF and seeded random payloads, and at every
// payload length from 0 to 720 with random ones, held in a buffer of
// exactly its total_len so that the sanitizers see any read past it,
// through its text, short text, XML, components, metadata, alert keycode
// and duplicate test; and the XML of the rows with their own XML function,
// well-formed.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "em_comp.h"
#include "em_orvan_hook.h"
#include "em_render.h"

namespace {

const qor_u32 sweep_lens[] = {EVT_HDR_LEN, (EVT_HDR_LEN + MAX_EVENT_LEN) / 2, MAX_EVENT_LEN};
enum fill { ZEROS, ONES, RANDOM };
const char *const fill_name[] = {"zeros", "0xFF", "random"};

// An event of exactly len bytes; the header is valid, the tier varies with
// the fill so that the hardware-tier paths are taken too.
std::unique_ptr<char[]> make_event(int type, qor_u32 len, fill f)
{
    std::unique_ptr<char[]> buf(new char[len]);
    std::mt19937 rng(static_cast<unsigned>(type * 4099 + len));
    for (qor_u32 i = EVT_HDR_LEN; i < len; i++)
        buf[i] = f == ZEROS ? '\0' : f == ONES ? '\xFF' : static_cast<char>(rng());
    evt_t hdr;
    evt_init(&hdr, EVT_SEV_INFO, EVT_NOTIFY_CLASS, type, len);
    hdr.evt_tier = static_cast<qor_u8>(f == ZEROS ? 0 : f == ONES ? 1 : 3);
    memcpy(buf.get(), &hdr, EVT_HDR_LEN);
    return buf;
}

// Runs fn on a buffer of exactly room bytes, all set, and expects a
// terminator within it.
template <typename F>
std::string bounded_text(size_t room, F fn, const std::string &what)
{
    std::unique_ptr<char[]> buf(new char[room]);
    memset(buf.get(), 'Z', room);
    buf[0] = '\0';
    fn(buf.get());
    size_t n = strnlen(buf.get(), room);
    EXPECT_LT(n, room) << what << ": text not terminated within " << room << " bytes";
    return std::string(buf.get(), n < room ? n : 0);
}

struct rendered_xml {
    int type;
    std::string where, xml;
};

void render_all(int type, qor_u32 len, fill f, std::vector<rendered_xml> &xml)
{
    auto ev = make_event(type, len, f);
    auto other = make_event(type, len, f);
    evt_t *e = reinterpret_cast<evt_t *>(ev.get());
    const type_info_t &row = type_info_table[type];
    std::string what = "type " + std::to_string(type) + " len " + std::to_string(len) + " " + fill_name[f];
    bounded_text(
        MAX_EVT_DATA_STRLEN, [&](char *b) { row.evt_conv_fn(e, b); }, what + " text");
    bounded_text(
        MAX_EVT_SHORTDESC_STRLEN, [&](char *b) { row.short_conv_fn(e, b); }, what + " short");
    std::string x = bounded_text(
        MAX_EVT_DATA_STRLEN, [&](char *b) { row.xml_conv_fn(e, b); }, what + " XML");
    if (row.xml_conv_fn != def_xml_conv && !x.empty())
        xml.push_back({type, what, x});
    if (row.get_alertmeta_fn != nullptr)
        bounded_text(
            MAX_EVT_DATA_STRLEN, [&](char *b) { row.get_alertmeta_fn(e, b); }, what + " metadata");
    evt_component_info_t info;
    memset(&info, 0, sizeof info);
    row.get_compinfo_fn(e, &info);
    ASSERT_GE(info.count, 0) << what;
    ASSERT_LE(info.count, EVT_MAX_COMPONENTS) << what;
    for (int i = 0; i < info.count; i++) {
        const component_info_t &c = info.components[i];
        EXPECT_LT(strnlen(c.component.name, EVT_COMP_NAME_LEN), static_cast<size_t>(EVT_COMP_NAME_LEN))
            << what;
        ASSERT_GE(c.count, 0) << what;
        ASSERT_LE(c.count, EVT_MAX_CONTAINERS) << what;
    }
    bounded_text(
        MAX_EVT_DATA_STRLEN, [&](char *b) { evt_get_component_info_str(e, b, 1); }, what + " components");
    row.compare_evt_fn(e, reinterpret_cast<evt_t *>(other.get()));
    (void)evt_to_keycode(e);
}

std::vector<rendered_xml> sweep_all()
{
    em_conv::series_scope series(10); // the ASIC decoder asks the kernel for it
    std::vector<rendered_xml> xml;
    for (int type = 0; type < EM_EVT_TYPE_ROWS; type++)
        for (qor_u32 len : sweep_lens)
            for (fill f : {ZEROS, ONES, RANDOM}) {
                render_all(type, len, f, xml);
                if (::testing::Test::HasFatalFailure())
                    return xml;
            }
    return xml;
}

TEST(EmTableSweep, EveryTypeOnHostileBytes)
{
    std::vector<rendered_xml> xml = sweep_all();
    EXPECT_FALSE(xml.empty());
}

TEST(EmTableSweep, EveryTypeAtEveryLength)
{
    em_conv::series_scope series(10);
    std::vector<rendered_xml> xml;
    for (int type = 0; type < EM_EVT_TYPE_ROWS; type++)
        for (qor_u32 len = EVT_HDR_LEN; len <= MAX_EVENT_LEN; len++) {
            render_all(type, len, RANDOM, xml);
            xml.clear();
            if (::testing::Test::HasFatalFailure())
                return;
        }
}

// The XML forms of 67, 242, 267 and the file-service types, each fragment in
// a root element of its own, through xmllint.
TEST(EmTableSweep, OwnXmlIsWellFormed)
{
    if (system("command -v xmllint >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xmllint is not installed";
    std::vector<rendered_xml> xml = sweep_all();
    std::vector<int> types;
    for (int t = 0; t < EM_EVT_TYPE_ROWS; t++)
        if (type_info_table[t].xml_conv_fn != def_xml_conv)
            types.push_back(t);
    EXPECT_EQ(types.size(), 52u);
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/em_sweep_XXXXXX";
    std::vector<char> path(tmpl.begin(), tmpl.end());
    path.push_back('\0');
    ASSERT_NE(mkdtemp(path.data()), nullptr);
    std::string d = path.data();
    size_t i = 0;
    for (const rendered_xml &r : xml) {
        std::string file = d + "/" + std::to_string(i++) + ".xml";
        FILE *out = fopen(file.c_str(), "w");
        ASSERT_NE(out, nullptr);
        fprintf(out, "<Fragment>%s</Fragment>\n", r.xml.c_str());
        fclose(out);
    }
    std::string log = d + "/xmllint.log";
    int rc = system(("cd '" + d + "' && xmllint --noout *.xml >'" + log + "' 2>&1").c_str());
    std::string errors = "\n";
    if (FILE *in = fopen(log.c_str(), "r")) {
        char line[512];
        for (int n = 0; n < 20 && fgets(line, sizeof line, in) != nullptr; n++)
            errors += line;
        fclose(in);
    }
    EXPECT_EQ(rc, 0) << errors;
    for (size_t k = 0; rc != 0 && k < xml.size(); k++)
        if (errors.find("\n" + std::to_string(k) + ".xml:") != std::string::npos)
            ADD_FAILURE() << xml[k].where << ":\n" << xml[k].xml;
    EXPECT_EQ(system(("rm -rf '" + d + "'").c_str()), 0);
}

} // namespace
