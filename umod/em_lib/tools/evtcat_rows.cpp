/*
 * evtcat's views of type_info_table: one row with its key text,
 * description and six functions by name, every row a line, and the type
 * of a key text as the library looks it up.
 *
 *   evtcat row TYPE|EVT_NAME
 *   evtcat rows
 *   evtcat type KEY_TEXT
 *
 * A function is named by the dynamic symbol at its address; the generated
 * renderers are hidden, so theirs is the name their row data gives.
 */
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "em_comp.h"
#include "em_render.h"
#include "em_row_names.inc"
#include "evtcat.h"

namespace {

const char *const evtcat_roles[6] = {"text", "short", "XML", "components", "compare", "metadata"};

/* The name of the function in slot role of row t; "-" for none. */
const char *evtcat_fn_name(int t, int role)
{
    void *p = em_row_fn(type_info_table[t], role);
    if (p == nullptr)
        return "-";
    Dl_info di{};
    if (dladdr(p, &di) != 0 && di.dli_sname != nullptr && di.dli_saddr == p)
        return di.dli_sname;
    const char *data = em_row_names[t].fn[role];
    return data != nullptr ? data : "?";
}

} // namespace

int evtcat_row(const char *arg)
{
    long t = evtcat_find_type(arg);
    if (t < 0) {
        fprintf(stderr, "evtcat: no event type %s\n", arg);
        return EVTCAT_NOT_FOUND;
    }
    const type_info_t &r = type_info_table[t];
    printf("type %d %s\n", static_cast<int>(r.type), r.type_str);
    printf("description: %s\n", evtcat_quote(r.description).c_str());
    for (int role = 0; role < 6; role++)
        printf("%s: %s\n", evtcat_roles[role], evtcat_fn_name(static_cast<int>(t), role));
    return EVTCAT_OK;
}

int evtcat_rows()
{
    for (int t = 0; t < EM_EVT_TYPE_ROWS; t++) {
        const type_info_t &r = type_info_table[t];
        printf("%d %s %s", static_cast<int>(r.type), r.type_str, evtcat_quote(r.description).c_str());
        for (int role = 0; role < 6; role++)
            printf(" %s", evtcat_fn_name(t, role));
        printf("\n");
    }
    return EVTCAT_OK;
}

int evtcat_type(const char *key)
{
    printf("%d\n", static_cast<int>(evt_type_string_to_type(key)));
    return EVTCAT_OK;
}
