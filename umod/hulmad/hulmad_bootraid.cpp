// The boot mirror of a node with two boot disks: "/proc/mdstat" read every
// 30 minutes, a degraded-mirror alert naming the missing drive and its
// SATA port, or the all-clear form while both drives are in.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "em_convert.h"
#include "hulmad_emitters.h"
#include "hulmad_health.h"
#include "hulmad_monitor.h"
#include "qor_clus.h"
#include "qor_node_root.h"
#include "qor_node_utils.h"
#include "qor_print.h"

namespace {

constexpr unsigned mdstat_wait = 1800;
constexpr int mdstat_line = 128;

// The status characters of a mirror's line, or the count-of-one form.
void scan_line(const char *line, int *sda_up, int *sdb_up)
{
    // Each word buffer is as long as the line buffer, so no %s can overrun it.
    char w[4][mdstat_line], a[mdstat_line], b[mdstat_line], st0[mdstat_line], st1[mdstat_line];
    int count = 0;
    int n;
    bool super = strstr(line, "blocks super") != nullptr;
    // With "1048576 blocks super 1.2 [2/1] [U_]" four words come before the bracket, without
    // "super" only two. The first scan looks just for a mirror set up with one member, "[1/1]",
    // which means sdb is missing.
    if (super)
        n = sscanf(line, "%s %s %s %s [%1d/%1s] %s\n", w[0], w[1], w[2], w[3], &count, a, b);
    else
        n = sscanf(line, "%s %s [%1d/%1s] %s\n", w[0], w[1], &count, a, b);
    if (n >= (super ? 5 : 3) && count == 1) {
        *sdb_up = 0;
        return;
    }
    if (super)
        n = sscanf(line, "%s %s %s %s [%1s/%1s] [%1s%1s]\n", w[0], w[1], w[2], w[3], a, b, st0, st1);
    else
        n = sscanf(line, "%s %s [%1s/%1s] [%1s%1s]\n", w[0], w[1], a, b, st0, st1);
    // All fields must match, four words or two and then four status characters; otherwise the
    // flags stay as they were. "[U_]" gives st0 "U" and st1 "_", so only sdb is marked down.
    if (n < (super ? 8 : 6))
        return;
    if (strcmp(st0, "U") != 0)
        *sda_up = 0;
    if (strcmp(st1, "U") != 0)
        *sdb_up = 0;
}

// Which SATA ports hold a disk.
void ports_with_disks(bool *p0, bool *p1)
{
    int up0 = 0, up1 = 0;
    scan_ls_sys_block(&up0, &up1);
    *p0 = up0 != 0;
    *p1 = up1 != 0;
}

} // namespace

extern "C" {

void scan_proc_mdstat(int *sda_up, int *sdb_up)
{
    *sda_up = 1;
    *sdb_up = 1;
    // The flags start at up and lines can only lower them, so one degraded array among several is
    // enough to mark its drive. An unreadable file counts as both down.
    FILE *f = fopen(qor_node_file("/proc/mdstat").c_str(), "re");
    if (f == nullptr) {
        *sda_up = 0;
        *sdb_up = 0;
        qor_print("Could not open /proc/mdstat to check raid health.\n");
        return;
    }
    char line[mdstat_line];
    while (fgets(line, sizeof line, f) != nullptr)
        if (strstr(line, "blocks") != nullptr)
            scan_line(line, sda_up, sdb_up);
    fclose(f);
}

void scan_ls_sys_block(int *sata0_up, int *sata1_up)
{
    int *up[2] = {sata0_up, sata1_up};
    for (int host = 0; host < 2; host++) {
        char name[16], command[160];
        snprintf(name, sizeof name, "host%d", host);
        // In "../devices/pci0000:00/0000:00:1f.2/host0/target0:0:0/..." the fifth field between
        // slashes is "host0".
        snprintf(command, sizeof command,
                 "ls -l /sys/block | grep 'sd.*%s/target.*/sd' | awk -F / '{ print $5 }'", name);
        char *out = nullptr;
        (void)system_on_node(command, cluster_my_node_id(), &out);
        *up[host] = out != nullptr && strncmp(out, name, strlen(name)) == 0;
        free_if_not_null(out);
    }
}

unsigned get_node_drive_sata_port_down(int sda_up, int sdb_up)
{
    bool p0, p1;
    ports_with_disks(&p0, &p1);
    // Both disks are still seen, so the mirror's flags decide: sda belongs to port 0 and sdb to
    // port 1. With one disk seen, the empty port is the answer whatever the flags say.
    if (p0 && p1) {
        if (!sda_up)
            return NODE_DRIVE_SATAPORT_SATA0;
        if (!sdb_up)
            return NODE_DRIVE_SATAPORT_SATA1;
        return NODE_DRIVE_SATAPORT_UNKNOWN;
    }
    if (p0)
        return NODE_DRIVE_SATAPORT_SATA1;
    if (p1)
        return NODE_DRIVE_SATAPORT_SATA0;
    return NODE_DRIVE_SATAPORT_UNKNOWN;
}

unsigned get_node_drive_sata_port_up(unsigned drive)
{
    bool p0, p1;
    ports_with_disks(&p0, &p1);
    // With a single disk seen, its port is returned below for either drive, as the remaining disk
    // may sit on either port.
    if (p0 && p1)
        return drive == NODE_DRIVE_SDXDEV_SDA ? NODE_DRIVE_SATAPORT_SATA0 : NODE_DRIVE_SATAPORT_SATA1;
    if (p0)
        return NODE_DRIVE_SATAPORT_SATA0;
    if (p1)
        return NODE_DRIVE_SATAPORT_SATA1;
    return NODE_DRIVE_SATAPORT_UNKNOWN;
}

void check_mdstat_once(void)
{
    unsigned node = static_cast<unsigned>(cluster_my_node_id());
    int sda_up, sdb_up;
    scan_proc_mdstat(&sda_up, &sdb_up);
    const auto u = NODE_DRIVE_SDXDEV_UNKNOWN;
    const auto pu = NODE_DRIVE_SATAPORT_UNKNOWN;
    // With both drives out, no single one can be named, so drive and port go out as unknown. The
    // first argument is 0 for the alert and 1 for the all-clear.
    if (!sda_up && !sdb_up) {
        (void)do_emit_node_drive_raid_degraded_event(0, node, u, u, pu, pu);
    } else if (sda_up && sdb_up) {
        (void)do_emit_node_drive_raid_degraded_event(1, node, u, u, pu, pu);
        (void)do_emit_dual_boot_drive_failure_event(1, node, u, u, pu, pu);
    } else {
        auto drive = sda_up ? NODE_DRIVE_SDXDEV_SDB : NODE_DRIVE_SDXDEV_SDA;
        auto port = static_cast<node_drive_sataport_enum_t>(get_node_drive_sata_port_down(sda_up, sdb_up));
        (void)do_emit_node_drive_raid_degraded_event(0, node, drive, drive, port, port);
    }
}

int check_mdstat_thread(void *)
{
    // The first check runs at once, before any wait; hm_wait returning 0 ends the thread.
    do
        check_mdstat_once();
    while (hm_wait(mdstat_wait) != 0);
    return 0;
}

} // extern "C"
