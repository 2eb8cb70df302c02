/*
 * evtcat xml states|classes|types|comptypes: writes one vocabulary document
 * of the event library to standard output.
 */
#include <cstdio>
#include <cstring>
#include <vector>

#include "em_fsvc.h"
#include "em_xml.h"
#include "evtcat.h"

int evtcat_xml(const char *which)
{
    int (*doc)(char *, int) = nullptr;
    if (strcmp(which, "states") == 0)
        doc = evt_get_alert_states_xml;
    else if (strcmp(which, "classes") == 0)
        doc = evt_get_classes_xml;
    else if (strcmp(which, "types") == 0)
        doc = evt_get_evt_types_xml;
    else if (strcmp(which, "comptypes") == 0)
        doc = evt_get_comp_types_xml;
    else
        return 2;
    std::vector<char> buf(1 << 20);
    int n = doc(buf.data(), static_cast<int>(buf.size()));
    if (n <= 0)
        return 1;
    fwrite(buf.data(), 1, static_cast<size_t>(n), stdout);
    return 0;
}
