/*
 * The fixed paths of the platform and enclosure helpers, each replaceable
 * by the tests (cli_seam.h), and the reset of the platform's caches.
 */
#include <atomic>

#include "qor_jbod.h"
#include "qor_platform.h"
#include "platform_internal.h"

namespace {

// Each fixed path sits in a holder that pairs its built-in default with the pointer in force now.
// The accessors read that pointer on each call and the C setters swap it, so a new path takes
// effect at the next read. The swap is atomic, but the text stays the caller's and must outlive
// its use.
struct seam_path {
    const char *dflt;
    std::atomic<const char *> now;

    explicit seam_path(const char *d) : dflt(d), now(d) {}
    const char *get() const { return now.load(std::memory_order_relaxed); }
    void set(const char *p) { now.store(p ? p : dflt, std::memory_order_relaxed); }
};

seam_path boardrev{QOR_BOARDREV_FILE};
seam_path no_ssd_unmap{QOR_NO_SSD_UNMAP_FILE};
seam_path sysinfo_file{QOR_SYSINFO_FILE};
seam_path daisy_sas{JBOD_MAX_DAISY_SAS_FILE};
seam_path daisy_fc{JBOD_MAX_DAISY_FC_FILE};

} // namespace

const char *cli_boardrev_path()
{
    return boardrev.get();
}
const char *cli_no_ssd_unmap_touchfile()
{
    return no_ssd_unmap.get();
}
const char *cli_sysinfo_path()
{
    return sysinfo_file.get();
}
const char *cli_max_daisy_sas_path()
{
    return daisy_sas.get();
}
const char *cli_max_daisy_fc_path()
{
    return daisy_fc.get();
}

extern "C" void cli_set_boardrev_path(const char *path)
{
    boardrev.set(path);
}
extern "C" void cli_set_no_ssd_unmap_touchfile(const char *path)
{
    no_ssd_unmap.set(path);
}
extern "C" void cli_set_sysinfo_path(const char *path)
{
    sysinfo_file.set(path);
}

// A null for one of the two puts that default back; it does not keep the present value.
extern "C" void cli_set_max_daisy_paths(const char *sas, const char *fc)
{
    daisy_sas.set(sas);
    daisy_fc.set(fc);
}

// The setters only store pointers, so call this after changing a path whose value may already be
// cached.
extern "C" void cli_reset_platform(void)
{
    platform_reset_series_cache();
    platform_reset_board_cache();
    platform_reset_sernum_cache();
    platform_reset_ticks_cache();
}
