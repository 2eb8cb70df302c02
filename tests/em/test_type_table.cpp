// The type table bound to its functions: every slot of every row resolves
// (dladdr) to the function its row data names, the rows the lists name sit
// on the defaults, key texts and descriptions are as given, and every named
// function is a strong dynamic symbol of libem.
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "em_comp.h"
#include "em_compare.h"
#include "em_render.h"
#include "em_row_names.inc"
#include "evtcat_names.inc"

namespace {

// Indexed by the role number, 0 to 5, which is also the index into a row's fn array and the second
// argument of em_row_fn. The order here must match both.
const char *const role_name[6] = {"text", "short", "XML", "components", "compare", "metadata"};

// Holds roles 0 to 4 in role order. Role 5, metadata, has no default: a row without a metadata
// function holds null there.
void *const role_default[5] = {reinterpret_cast<void *>(def_conv), reinterpret_cast<void *>(def_short_conv),
                               reinterpret_cast<void *>(def_xml_conv),
                               reinterpret_cast<void *>(def_comp_info),
                               reinterpret_cast<void *>(def_evt_compare)};
const char *const default_name[5] = {"def_conv", "def_short_conv", "def_xml_conv", "def_comp_info",
                                     "def_evt_compare"};

// Compares with the defaults of all five roles, so a function sitting on another role's default is
// found too.
bool is_default(const void *p)
{
    for (void *d : role_default)
        if (p == d)
            return true;
    return false;
}

// Takes the path from the address of def_conv, so it is the copy of the library loaded in this
// process. If dladdr fails, the zeroed di gives an empty string and the failed expectation is
// already recorded.
std::string libem_path()
{
    Dl_info di{};
    EXPECT_NE(dladdr(reinterpret_cast<void *>(def_conv), &di), 0);
    return di.dli_fname != nullptr ? di.dli_fname : "";
}

// A generated row's own text, components and metadata functions are hidden:
// no name to resolve, so they must be libem's, none of the defaults, and
// belong to this row alone.
void expect_generated_own(int t, int role, void *p, const std::string &lib, std::map<void *, int> &owner)
{
    // A failed ASSERT leaves only this helper; the caller's loop goes on to the next slot.
    ASSERT_NE(p, nullptr) << "type " << t << " " << role_name[role];
    EXPECT_FALSE(is_default(p)) << "type " << t << " " << role_name[role];
    Dl_info di{};
    ASSERT_NE(dladdr(p, &di), 0) << "type " << t << " " << role_name[role];
    EXPECT_EQ(lib, di.dli_fname) << "type " << t;
    // emplace keeps the first entry, so on a clash it->second is the type that claimed the address
    // earlier. The key is the address alone: one function used for both text and components of the
    // same row fails as well.
    auto [it, fresh] = owner.emplace(p, t);
    EXPECT_TRUE(fresh) << "type " << t << " " << role_name[role] << " is also type " << it->second << "'s";
}

// An exported function: dladdr names it, or names an alias of it.
void expect_named(int t, int role, void *p, const char *want)
{
    std::string what = "type " + std::to_string(t) + " " + role_name[role] + " " + want;
    Dl_info di{};
    ASSERT_NE(dladdr(p, &di), 0) << what;
    ASSERT_NE(di.dli_sname, nullptr) << what;
    // dladdr reports the nearest symbol at or below the address. Demanding an exact start rejects
    // a hidden function that merely follows an exported one.
    EXPECT_EQ(di.dli_saddr, p) << what;
    // Two exported names can share one address, and dladdr gives just one of them. Looking up the
    // wanted name and comparing addresses accepts an alias but still rejects a different function.
    if (strcmp(di.dli_sname, want) != 0) {
        EXPECT_EQ(dlsym(RTLD_DEFAULT, want), p) << what << ": bound to " << di.dli_sname;
    }
}

TEST(EmTypeTable, EverySlotHoldsTheFunctionItsRowNames)
{
    // Must hold before the loop, which uses one index for both tables.
    ASSERT_EQ(sizeof em_row_names / sizeof em_row_names[0], static_cast<size_t>(EM_EVT_TYPE_ROWS));
    std::string lib = libem_path();
    std::map<void *, int> owner;
    for (int t = 0; t < EM_EVT_TYPE_ROWS; t++) {
        const em_row_names_t &n = em_row_names[t];
        for (int role = 0; role < 6; role++) {
            void *p = em_row_fn(type_info_table[t], role);
            const char *want = n.fn[role];
            // A null name demands a null pointer in the slot.
            if (want == nullptr) {
                EXPECT_EQ(p, nullptr) << "type " << t << " has no metadata";
            } else if (n.kind == EM_ROW_GENERATED && (role == 0 || role == 3 || role == 5)) {
                // In a generated row, roles 0, 3 and 5 are the row's own hidden functions, while
                // roles 1, 2 and 4 are exported and checked by name like those of the other kinds.
                expect_generated_own(t, role, p, lib, owner);
            } else {
                expect_named(t, role, p, want);
            }
        }
    }
    // Three functions for each of 677 generated rows make 2031 different addresses. A generated
    // row with a null name in one of these roles would pass the loop but leave this count short.
    EXPECT_EQ(owner.size(), 677u * 3);
}

// The rows that name the text and the component defaults.
const std::set<int> def_conv_rows = {0,   1,   15,  22,  24,  115, 119, 137, 276, 455, 479,
                                     480, 481, 482, 568, 569, 570, 583, 584, 641, 681, 1049};
// Neither list contains the other: of these two defaults, type 119 has only the text one and type
// 2 only the component one. A row moved on or off a default needs its list and the size check
// below changed together.
const std::set<int> def_comp_rows = {0,   1,   2,   3,   15,  22,  24,  25,  38,  39,  40,   85,  86,
                                     100, 115, 137, 175, 177, 224, 237, 249, 255, 257, 261,  264, 265,
                                     267, 269, 270, 271, 274, 275, 276, 280, 281, 282, 283,  396, 401,
                                     445, 446, 455, 462, 463, 464, 466, 476, 478, 479, 480,  481, 482,
                                     556, 568, 569, 570, 583, 584, 627, 641, 681, 987, 1037, 1049};

TEST(EmTypeTable, RowsKeysAndDefaults)
{
    // A set drops repeated numbers silently, so the sizes reveal a type entered twice.
    ASSERT_EQ(def_conv_rows.size(), 22u);
    ASSERT_EQ(def_comp_rows.size(), 64u);
    std::set<std::string> keys;
    // The kind value itself is the index, so the kinds must stay within 0 to 2.
    int kinds[3] = {};
    for (int t = 0; t < EM_EVT_TYPE_ROWS; t++) {
        const type_info_t &r = type_info_table[t];
        ASSERT_EQ(r.type, t);
        EXPECT_TRUE(keys.insert(r.type_str).second) << r.type_str;
        // Where the event catalogue has a name for the type, the key must be that name in lower
        // case. Types without one get only the uniqueness check above.
        if (evtcat_evt_names[t] != nullptr) {
            std::string lower = evtcat_evt_names[t];
            for (char &c : lower)
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            EXPECT_EQ(lower, r.type_str);
        }
        kinds[em_row_names[t].kind]++;
        EXPECT_EQ(em_row_names[t].kind == EM_ROW_PLACEHOLDER, t == 98 || t == 353) << t;
        bool placeholder = t == 98 || t == 353; // on the defaults, listed by neither list
        // Comparing two truth values checks both directions: a listed row that left the default
        // fails, and so does an unlisted row that sits on it.
        EXPECT_EQ(strcmp(em_row_names[t].fn[0], "def_conv") == 0, placeholder || def_conv_rows.count(t) != 0)
            << t;
        EXPECT_EQ(strcmp(em_row_names[t].fn[3], "def_comp_info") == 0,
                  placeholder || def_comp_rows.count(t) != 0)
            << t;
        // A row has a metadata function exactly when a display description check exists for its
        // type.
        EXPECT_EQ(r.get_alertmeta_fn != nullptr,
                  find_display_desc_check(static_cast<evt_type_t>(t)) != nullptr)
            << t;
    }
    // The three counts add up to 1050 rows, types 0 to 1049.
    EXPECT_EQ(kinds[EM_ROW_GENERATED], 677);
    EXPECT_EQ(kinds[EM_ROW_HAND], 371);
    EXPECT_EQ(kinds[EM_ROW_PLACEHOLDER], 2);
    // These rows use the default in each of roles 0 to 4 and have no metadata function. The test
    // on role also keeps role_default from being read past its end.
    for (int t : {0, 1, 98, 353, 1049})
        for (int role = 0; role < 6; role++)
            EXPECT_EQ(em_row_fn(type_info_table[t], role), role < 5 ? role_default[role] : nullptr)
                << t << " " << role;
    EXPECT_STREQ(type_info_table[98].type_str, "evt_reserved_98");
    // The double spaces in these texts are part of the expected value.
    EXPECT_STREQ(type_info_table[330].description, "KALDUR panic:  user request");
    EXPECT_STREQ(type_info_table[332].description, "KALDUR panic:  generic POST failure");
    EXPECT_STREQ(type_info_table[351].description,
                 "Invalid config entry:  <what> in <file> for <prog_name>:  <text>");
    EXPECT_STREQ(type_info_table[692].description, "Snap Data Volume has free  space");
}

// Every name the rows give, and the five defaults, is a strong definition
// among libem's dynamic symbols.
TEST(EmTypeTable, NamedFunctionsAreStrongSymbolsOfLibem)
{
    std::set<std::string> want(default_name, default_name + 5);
    for (const char *const *n = em_built_fns; *n != nullptr; n++)
        want.insert(*n);
    std::set<std::string> named;
    // Collects the exported names only: the text and component functions of generated rows are
    // hidden, and role 5 is left out for every row.
    for (const em_row_names_t &r : em_row_names)
        for (int role = 0; role < 5; role++)
            if (r.kind != EM_ROW_GENERATED || role == 1 || role == 2 || role == 4)
                named.insert(r.fn[role]);
    // Set equality catches a name missing from either side. The defaults were put into want
    // separately, so the rows must name all five.
    EXPECT_EQ(named, want) << "the list of built functions differs from the names the rows give";
    EXPECT_EQ(want.size(), 276u);
    std::string cmd = "nm -D --defined-only '" + libem_path() + "' 2>&1";
    FILE *nm = popen(cmd.c_str(), "r");
    ASSERT_NE(nm, nullptr);
    std::map<std::string, char> kind;
    char line[512];
    while (fgets(line, sizeof line, nm) != nullptr) {
        char k = 0;
        char name[400];
        // The address is skipped and not counted, so a full line such as "0000000000001234 T
        // def_conv" yields 2. The width 399 leaves room for the terminating null in name.
        if (sscanf(line, "%*s %c %399s", &k, name) == 2)
            kind[name] = k;
    }
    // Stops here if nm failed, since a partial map would report symbols as absent.
    ASSERT_EQ(pclose(nm), 0) << cmd;
    for (const std::string &n : want) {
        auto it = kind.find(n);
        ASSERT_NE(it, kind.end()) << n << " is not defined in libem";
        // nm prints T for a global text symbol and W for a weak one, so a weak definition fails
        // here.
        EXPECT_EQ(it->second, 'T') << n << " is not a strong text symbol";
    }
}

} // namespace
