// The kernel commands of the event handler: the owner query and the two
// hold-offs sent at once (a power failure or a down node comes back as a
// failure, any other failure stops the process), and the chunklet and set
// states and hold-off clearings queued on the action list.
#include "qor_ioctl.h"
#include "qor_print.h"
#include "qor_toc.h"
#include "toc_events.h"
#include "toc_internal.h"
#include "toc_update.h"
#include "wextor_pfail.h"

namespace {

// The range test guards the shift, so a value that is no node number counts as offline.
bool is_online(node_t n)
{
    return n < 8 && (get_online_nodes() & (1u << n)) != 0;
}

// Sent at once to node n; false when it failed (or n is no node).
bool send_now(void *buf, node_t n)
{
    // A number of 8 or more is written to the header but never sent, because the range test below
    // stops the call.
    static_cast<iohdr_t *>(buf)->io_node = n;
    return n < 8 && ioctl_check(buf) >= 0;
}

} // namespace

extern "C" {

// Returns 0 and sets *backup only when the asked node names itself as the owner. In every other
// case it returns 1 and leaves *backup alone, so callers preset it.
int ldsk_getbackup(uint32_t ld, node_t owner, node_t *backup)
{
    auto *lo = static_cast<ldowner_t *>(ioctl_alloc(LDCMD_GETOWNER, sizeof(ldowner_t)));
    lo->lo_id = ld;
    int result = 1;
    if (send_now(lo, owner) && lo->lo_owner != NONODE) {
        // A kernel naming another owner: the event is stale, not a broken TOC.
        if (lo->lo_owner == owner) {
            *backup = lo->lo_backup;
            result = 0;
        }
    } else if (lo->lo_was_missing) {
        qor_print("LDCMD_GETOWNER for LD %d on node %d failed because LD was not defined\n",
                  static_cast<int>(ld), owner);
    }
    ioctl_free(&lo);
    return result;
}

// Returns 0 once the backup has answered, and only then writes *is_owner and *not_defined. With 1
// (no backup, offline or a failed call) they keep the caller's values. It bypasses the action list
// because the hold-off has to be in place before the TOC changes.
int send_synchronous_set_backup_holdoffio(node_t backup, node_t, uint32_t ld, uint32_t ldpos, uint32_t pd,
                                          uint32_t pdpos, int state, int *is_owner, int *not_defined)
{
    // Tested before the allocation, so this return has nothing to free.
    if (backup == NONODE || !is_online(backup))
        return 1;
    auto *c = static_cast<csbhio_t *>(ioctl_alloc(CHCMD_SBHIO, sizeof(csbhio_t)));
    c->csb_ldid = ld;
    c->csb_chnum = ldpos;
    c->csb_pdid = pd;
    c->csb_pdch = pdpos;
    c->csb_state = static_cast<uint32_t>(state);
    int result = 1;
    if (send_now(c, backup)) {
        *is_owner = c->csb_is_owner != 0;
        *not_defined = c->csb_ld_notdefined != 0;
        result = 0;
    }
    ioctl_free(&c);
    return result;
}

// The counterpart for a whole RAID set, with the same return values and the same rule for the
// outputs. The state goes out as given: the set handler passes the kernel's new state, while the
// chunklet handler maps it with get_toc_state first.
int ld_set_backup_holdoffio(node_t backup, uint32_t ld, uint32_t set, int state, int *is_owner,
                            int *not_defined)
{
    if (backup == NONODE || !is_online(backup))
        return 1;
    auto *b = static_cast<ldrbhio_t *>(ioctl_alloc(LDCMD_SBHIO, sizeof(ldrbhio_t)));
    b->ldb_ldid = ld;
    b->ldb_state = static_cast<uint32_t>(state);
    b->ldb_setnum = set;
    int result = 1;
    if (send_now(b, backup)) {
        *is_owner = b->ldb_is_owner != 0;
        *not_defined = b->ldb_ld_notdefined != 0;
        result = 0;
    }
    ioctl_free(&b);
    return result;
}

// Queues the new state for one node. node is where the command goes; orig is the requester, and if
// it is offline when the list is processed the command is discarded.
void setup_chcmd_state_ioctl(node_t node, node_t orig, uint32_t ld, uint32_t ldpos, uint32_t pd,
                             uint32_t pdpos, int state, uint32_t logtime, uint32_t logld, int to_backup,
                             int reltgt)
{
    QOR_ASSERT(node != NONODE);
    // The relocation target flag is meant for the owner's command alone, so the two must not be
    // combined.
    if (to_backup)
        QOR_ASSERT(reltgt == false);
    auto *c = static_cast<chsetst_t *>(ioctl_alloc(CHCMD_STATE, sizeof(chsetst_t)));
    c->cst_ldid = ld;
    c->cst_chnum = ldpos;
    c->cst_pdid = pd;
    c->cst_pdch = pdpos;
    c->cst_state = static_cast<uint32_t>(state);
    c->cst_lgtime = logtime;
    c->cst_logld = logld;
    c->cst_to_owner = to_backup ? 0 : 1;
    c->cst_is_reltgt = reltgt ? 1 : 0;
    // Node 3 becomes mask 0x08; a number of 8 or more becomes 0, which append_ioctl drops. Errors
    // are not ignored for this command, unlike the other commands queued in this file. The logical
    // disk number serves as the injection value.
    append_ioctl(c, orig, node < 8 ? 1u << node : 0, 0, static_cast<int>(ld));
    // The list holds its own copy, so this buffer is done with.
    ioctl_free(&c);
}

// Queues the end of a chunklet's hold-off. It does not check that the target is online, unlike the
// RAID set version below.
void setup_clear_backupholdoffio_ioctl(node_t target, node_t, uint32_t ld, uint32_t ldpos, uint32_t pd,
                                       uint32_t pdpos)
{
    if (target == NONODE) {
        qor_print("backup node is nonode for pd %d ch %d ld %d ldch %d\n", static_cast<int>(pd),
                  static_cast<int>(pdpos), static_cast<int>(ld), static_cast<int>(ldpos));
        return;
    }
    auto *c = static_cast<csbhio_t *>(ioctl_alloc(CHCMD_CBHIO, sizeof(csbhio_t)));
    c->csb_ldid = ld;
    c->csb_chnum = ldpos;
    c->csb_pdid = pd;
    c->csb_pdch = pdpos;
    // Queued in the server's name, so it is not discarded when some requesting node goes down; a
    // failure is printed and otherwise ignored.
    append_ioctl(c, TS_NODE_SERVER, target < 8 ? 1u << target : 0, 1, static_cast<int>(ld));
    ioctl_free(&c);
    qor_print("clearing backup hold off io flag for pd %d ch %d ld %d ldch %d to node %d\n",
              static_cast<int>(pd), static_cast<int>(pdpos), static_cast<int>(ld), static_cast<int>(ldpos),
              target);
}

void ld_clear_backup_holdoffio(node_t backup, uint32_t ld, uint32_t set)
{
    if (backup == NONODE) {
        qor_print("ld_clear_backup_holdoffio: backup node is nonode - ld %d set %u\n", static_cast<int>(ld),
                  set);
        return;
    }
    // Passing this test also proves that backup is below 8, which the plain shift further down
    // depends on.
    if (!is_online(backup)) {
        qor_print("ld_clear_backup_holdoffio: backup node is not online - ld %d set %u\n",
                  static_cast<int>(ld), set);
        return;
    }
    auto *b = static_cast<ldrbhio_t *>(ioctl_alloc(LDCMD_CBHIO, sizeof(ldrbhio_t)));
    b->ldb_ldid = ld;
    b->ldb_setnum = set;
    append_ioctl(b, TS_NODE_SERVER, 1u << backup, 1, static_cast<int>(ld));
    ioctl_free(&b);
    qor_print("ld_clear_backup_holdoffio: clear backup hold off io flag for ld %d set %u node %d\n",
              static_cast<int>(ld), set, backup);
}

// With to_backup the command goes to targetnode alone. Otherwise it goes to every online node but
// except_node, and targetnode is merely checked and printed.
void setup_ldcmd_rsetst_ioctl(node_t targetnode, node_t node, node_t except_node, uint32_t ld, uint32_t set,
                              int state, int to_backup)
{
    QOR_ASSERT(targetnode != NONODE);
    qor_print("setup_ldcmd_rsetst_ioctl: targetnode %d ld %d set %d newstate %d\n", targetnode,
              static_cast<int>(ld), static_cast<int>(set), state);
    uint32_t mask;
    if (to_backup) {
        mask = targetnode < 8 ? 1u << targetnode : 0;
        // The backup is told pinned where the other nodes are told playback, so one request can
        // queue two different states.
        if (state == rs_playback)
            state = rs_pinned;
    } else {
        // With nodes 0 to 3 online the mask is 0x0F, and leaving out node 2 gives 0x0B. An
        // except_node of 8 or more removes nothing.
        mask = get_online_nodes();
        if (except_node < 8)
            mask &= ~(1u << except_node);
    }
    auto *r = static_cast<ldrsetst_t *>(ioctl_alloc(LDCMD_RSETST, sizeof(ldrsetst_t)));
    r->lrs_ldid = ld;
    r->lrs_set_num = set;
    r->lrs_set_st = static_cast<uint8_t>(state);
    // Errors are ignored, so a node that refuses the state does not stop the commands to the
    // others.
    append_ioctl(r, node, mask, 1, static_cast<int>(ld));
    ioctl_free(&r);
}

} // extern "C"
