// The rules the power-fail branch applies: whether the disks already hold
// a newer generation of a save's TOC, the TOC-disk counts of an attempt,
// whether enough of a save's nodes are online, and the start of a single
// node when the other of two is gone for good (its power-fail reason read
// from the node's power-fail storage).
#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cstring>

#include "qor_print.h"
#include "qor_state_text.h"
#include "qor_textxlat.h"
#include "toc_choose.h"
#include "toc_pfail.h"
#include "wextor_paths.h"
#include "wextor_pfail.h"
#include "wextor_rawdump.h"
#include "wextor_state.h"

namespace {

constexpr uint32_t reason_power_loss = 1, reason_quorum_loss = 2, reason_user = 24;

// The power-fail reason of this node's last power fail; false when the
// superblock cannot be read.
bool pfail_reason(uint32_t *reason)
{
    int fd = open(qor_node_file(RAW_PFAIL_STORAGE).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    uint8_t block[512];
    ssize_t n = pread(fd, block, sizeof block, static_cast<off_t>(PFAIL_SUPERBLOCK_OFF));
    close(fd);
    if (n != static_cast<ssize_t>(sizeof block))
        return false;
    memcpy(reason, block + PFAIL_REASON_OFF, sizeof(*reason));
    return true;
}

} // namespace

extern "C" {

int found_higher_generation_on_disks(toc_info_t *ti, uint32_t generation, const uint8_t *uuid)
{
    toc_desc_elem_t *list = examine_toc_disks_into(ti, build_list_of_pds());
    int found = 0;
    for (const toc_desc_elem_t *e = list; e != nullptr && !found; e = e->tde_next)
        found = e->tde_desc.gen != TOC_REASON_GEN && e->tde_desc.gen > generation &&
                memcmp(e->tde_desc.uuid, uuid, sizeof(e->tde_desc.uuid)) == 0;
    free_toc_desc_list(list);
    return found;
}

void update_pf_startup_toc_disk_counts(toc_info_t *ti)
{
    toc_desc_elem_t *list = examine_toc_disks_into(ti, build_list_of_pds());
    for (const toc_desc_elem_t *e = list; e != nullptr; e = e->tde_next) {
        if (e->tde_desc.gen == 0)
            continue;
        ti->ti_any_toc += static_cast<int>(e->tde_desc.count);
        if (static_cast<int>(e->tde_desc.total_pdcount) > ti->ti_toc_disk_guess)
            ti->ti_toc_disk_guess = static_cast<int>(e->tde_desc.total_pdcount);
    }
    free_toc_desc_list(list);
}

int wextor_pfail_replay_enough_online(uint32_t online, uint32_t saved_online)
{
    if (online == saved_online)
        return 1;
    if (std::popcount(online) == 1 && std::popcount(saved_online) == 2) {
        if (consistent_bad_power_regulator_state(online, saved_online))
            return 1;
        if (!permit_single_node_recovery(saved_online))
            return 0;
    }
    return std::popcount(saved_online & ~online) <= 1;
}

int permit_single_node_recovery(uint32_t saved_online)
{
    if (std::popcount(saved_online) != 2 || wextor_node_uptime() < PFAIL_RECOVERY_UPTIME)
        return 0;
    uint32_t reason = 0;
    if (!pfail_reason(&reason))
        return 0;
    if (reason != reason_power_loss && reason != reason_quorum_loss && reason != reason_user)
        return 0;
    qor_print("Allowing startup despite only single node due to tiemout and reason of %s\n",
              findtext(pf_reason_xlat, reason));
    sys_tocinfo.ti_tell_halvex_delayed_nm1 = 1;
    return 1;
}

} // extern "C"
