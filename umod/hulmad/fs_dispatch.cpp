// Dispatch of the file and OS service: a request of a newer version is
// refused with the highest version spoken; every other goes to the row of
// its code.  A code past the table is logged and answered empty.
#include "hulmad_fs.h"
#include "fs_request.h"
#include "qor_node_utils.h"

namespace hulmad {

void reply_err(const fs_request &r, int err, size_t reply_len)
{
    char buf[sizeof(os_set_hostname_msg_reply_t)] = {};
    memcpy(buf, &err, sizeof(err));
    r.reply(buf, reply_len < sizeof(buf) ? reply_len : sizeof(buf));
}

} // namespace hulmad

extern "C" {

const fs_svr_cb_t fs_svr_cbs[FS_MSG_CODE_CT] = {
    {FS_MSG_LS, process_fs_ls},
    {FS_MSG_READ_FILE, process_fs_read_file},
    {FS_MSG_WRITE_FILE, process_fs_write_file},
    {FS_MSG_RENAME_FILE, process_fs_rename_file},
    {FS_MSG_RM_FILE, process_fs_rm_file},
    {OS_MSG_SET_HOSTNAME, process_os_set_hostname},
    {OS_MSG_PING, process_os_ping},
    {OS_MSG_RC_STRESS_STARTSTOP, process_os_rc_stress_startstop},
    {OS_MSG_RC_STRESS_STATUS, process_os_rc_stress_status},
    {OS_MSG_GET_TIME, process_os_get_time},
    {OS_MSG_SET_TIME, process_os_set_time},
    {OS_MSG_GET_VERSIONINFO, process_os_get_versioninfo},
    {FS_MSG_IOCTL_FILE, process_fs_ioctl_file},
    {OS_MSG_GET_IDE_STATE, process_os_get_ide_state},
    {FS_MSG_RELOAD_CONF, process_fs_reload_conf},
    {FS_MSG_STAT, process_fs_stat},
};

void process_invalid_version(ulvipc_msg_t *msg)
{
    fs_invalid_version_msg_t reply = {FS_MSG_VERSION};
    int rc = send_reply(msg->msg_id, &reply, sizeof(reply));
    if (rc != 0)
        log_message(3, "Error replying from process_invalid_version : %d\n", rc);
}

void process_fs_svr_all(ulvipc_msg_t *msg, void *data, void *arg)
{
    (void)arg;
    if (msg->msg_ver > FS_MSG_VERSION) {
        log_message(2, "Message with invalid version number received: %d, %d, %d\n",
                    static_cast<int>(msg->msg_ver), static_cast<int>(msg->msg_code), msg->usr_reason);
        process_invalid_version(msg);
        return;
    }
    if (msg->msg_code >= FS_MSG_CODE_CT) {
        log_message(1, "Unknown file service request code %u: empty reply\n", msg->msg_code);
        (void)send_reply(msg->msg_id, nullptr, 0);
        return;
    }
    fs_svr_cbs[msg->msg_code].handler(msg, data);
}

} // extern "C"
