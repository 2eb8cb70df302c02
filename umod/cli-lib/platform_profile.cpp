/*
 * A node's storage persona profile: the file "qor_profile=<n>" read from
 * the node through its file service.  The text ends after the bytes read,
 * less one trailing newline, so a file without a newline keeps its last
 * digit.
 */
#include <stdlib.h>
#include <string.h>

#include "qor_fs_client.h"
#include "qor_platform.h"
#include "qor_print.h"

namespace {

constexpr int profile_read_max = 64;
constexpr char profile_key[] = "qor_profile=";

} // namespace

extern "C" qor_profile_e qor_get_profile_on_node(int nid, const char *filename)
{
    fs_read_file_msg_reply_t *r = fs_read_file((node_t)nid, filename, 0, profile_read_max);
    if (r->err != 0 || r->len < 2) {
        qor_print("Failed to get Persona Profile %d for node %d\n", r->err, nid);
        free(r);
        return QOR_PROFILE_FILE_UNKNOWN;
    }
    char text[profile_read_max + 1];
    int len = r->len < profile_read_max ? r->len : profile_read_max;
    memcpy(text, r->data, (size_t)len);
    free(r);
    if (text[len - 1] == '\n')
        len--;
    text[len] = '\0';
    if (strstr(text, profile_key) == nullptr) {
        qor_print("Invalid Persona Profile string %s on node %d\n", text, nid);
        return QOR_PROFILE_FILE_UNKNOWN;
    }
    return (qor_profile_e)strtol(text + strlen(profile_key), nullptr, 10);
}
