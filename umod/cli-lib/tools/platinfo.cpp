/*
 * platinfo: what this node's programs know of the platform, for reviewers
 * and the demo.
 *
 *   platinfo [PRODUCT_ID...]
 *
 * Prints the system series and its model, every platform predicate and
 * count, the system serial number, this node's tick rate, the system
 * identity from the kernel and from the system manager, and for each
 * PRODUCT_ID given the enclosure kind it names.  The node is the one the
 * control device (QOR_DEVICE) names.
 */
#include <stdio.h>

#include "qor_cli_text.h"
#include "qor_ioctl.h"
#include "qor_clus.h"
#include "qor_jbod.h"
#include "qor_platform.h"
#include "qor_textconv.h"

namespace {

struct predicate {
    const char *name;
    int (*fn)(void);
};

constexpr predicate predicates[] = {
    {"is_varek", is_varek},
    {"is_dif_node", is_dif_node},
    {"is_daisy_chain_sys", is_daisy_chain_sys},
    {"is_zerath", is_zerath},
    {"is_sas_node", is_sas_node},
    {"is_varekx", is_varekx},
    {"is_solen", is_solen},
    {"is_jorvik", is_jorvik},
    {"is_pellar", is_pellar},
    {"is_tamsin", is_tamsin},
    {"is_kaldur_node", is_kaldur_node},
    {"is_dual_boot_platform", is_dual_boot_platform},
    {"is_strled_platform", is_strled_platform},
    {"is_brenna2", is_brenna2},
};

void print_identity(const char *source, int rc, const char *sysname, const char *serial, const char *model)
{
    if (rc != 0)
        printf("identity (%s): not available (%d)\n", source, rc);
    else
        printf("identity (%s): name \"%s\", serial \"%s\", model \"%s\"\n", source, sysname, serial, model);
}

} // namespace

int main(int argc, char **argv)
{
    sc_open();
    sys_type_e series = get_sys_series();
    printf("series: %d (%s)\n", (int)series, ext_findtext(sys_series_xlat, series, 0));
    printf("true:");
    for (const predicate &p : predicates)
        if (p.fn())
            printf(" %s", p.name);
    printf("\nfalse:");
    for (const predicate &p : predicates)
        if (!p.fn())
            printf(" %s", p.name);
    printf("\nsystem fans: %u, interconnect ASICs: %d\n", (unsigned)get_systemfan_count(), asic_dev_cnt());
    printf("daisy chain: %d SAS, %d FC\n", jbod_max_daisy_chain(1), jbod_max_daisy_chain(0));
    printf("serial: %s\n", get_sernum());
    printf("tick rate of node %u: %d ticks/us\n", (unsigned)cluster_my_node_id(),
           getnode_ticks(cluster_my_node_id()));
    char sysname[32], serial[32], model[32];
    int rc = get_sysinfo_by_ioctl(sysname, serial, model);
    print_identity("kernel", rc, sysname, serial, model);
    rc = get_sysinfo_by_mcall(sysname, serial, model);
    print_identity("system manager", rc, sysname, serial, model);
    for (int i = 1; i < argc; i++) {
        int kind = jbod_prod_id_to_type(argv[i]);
        char name[32];
        get_jbtype_str(kind, name);
        printf("product id %s: kind %d (%s, %s)\n", argv[i], kind, findtext(jbod_type_xlat, kind), name);
    }
    return 0;
}
