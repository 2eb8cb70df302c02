/*
 * Copies certificate and key files to the nodes of a simulated cluster by sending file read and
 * write requests over the control device. Both entry points first look for a configured failure in
 * svc/auth.conf, then choose source and target paths and hand them to distribute(), which reads
 * each source on this node and writes it to the nodes that answer. A failure returns -1 with its
 * text in qor_auth_error_msg. Settings and log lie in the state directory, which is the part of
 * QOR_DEVICE before "/sock/node".
 */
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "client_internal.h"
#include "qordev.h"
#include "qorsim/authcert.h"
#include "qorsim/fsvc.h"
#include "qorsim/ipc_exchange.h"

namespace {

// The order matters: auth_update_cert() takes entries 0 to 2 for the client kind and 3 for the
// server kind, and restore_ekm_certs() pairs all four by position with its arguments.
const char *const cert_paths[4] = {
    "/etc/vorn/certs/ekm-client-cert.pem",
    "/etc/vorn/certs/ekm-client-pkey.pem",
    "/etc/vorn/certs/ekm-client-ca_bundle.pem",
    "/etc/vorn/certs/ekm-server-ca_bundle.pem",
};

constexpr int32_t max_file = 1 << 20;
constexpr int64_t timeout_ms = 10000;
constexpr int max_nodes = 8;

// QOR_DEVICE=/tmp/s/sock/node3 gives "/tmp/s". Unset or empty falls back to /dev/qor, which has no
// "/sock/node" and so gives an empty string.
std::string state_dir()
{
    const char *env = getenv("QOR_DEVICE");
    std::string dev = env != nullptr && *env != '\0' ? env : "/dev/qor";
    size_t at = dev.rfind("/sock/node");
    return at == std::string::npos ? std::string() : dev.substr(0, at);
}

int my_node()
{
    const char *env = getenv("QOR_DEVICE");
    std::string dev = env != nullptr ? env : "";
    size_t at = dev.rfind("/sock/node");
    // 10 is the length of "/sock/node", so atoi() starts at the digits: "/tmp/s/sock/node3" gives
    // 3. The -1 makes distribute() refuse to start.
    return at == std::string::npos ? -1 : atoi(dev.c_str() + at + 10);
}

std::string setting(const char *key)
{
    std::ifstream f(state_dir() + "/svc/auth.conf");
    for (std::string line; std::getline(f, line);) {
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        // Both trims also hold for blank text: npos + 1 wraps to 0 and clears the key, and
        // erase(0, npos) clears the value.
        k.erase(k.find_last_not_of(" \t") + 1);
        v.erase(0, v.find_first_not_of(" \t"));
        if (k == key)
            return v;
    }
    return {};
}

void log_line(const std::string &line)
{
    std::string dir = state_dir();
    if (!dir.empty())
        std::ofstream(dir + "/svc/auth.log", std::ios::app) << line << "\n";
}

// Cuts the text to the 255 characters that fit, and returns -1 so that callers can report and
// return in one statement.
int fail(const std::string &why)
{
    snprintf(qor_auth_error_msg, sizeof(qor_auth_error_msg), "%s", why.c_str());
    return -1;
}

/* absent: no service of that name is bound (the node is not online). */
bool exchange(int dev, int node, uint32_t code, const std::vector<uint8_t> &req, std::vector<uint8_t> &reply,
              bool *absent = nullptr)
{
    qorsim_ipc_msg_t m{};
    m.msg_code = code;
    m.msg_ver = QORSIM_FS_VERSION;
    qorsim::ipc_exchange_result x =
        qorsim::ipc_exchange(dev, std::to_string(node) + ".node", m, req, timeout_ms);
    // failed names the step that went wrong and is an empty string on success. Only "find" counts
    // as absent; a service that was found but did not answer is a real failure.
    if (absent != nullptr)
        *absent = strcmp(x.failed, "find") == 0;
    if (*x.failed)
        return false;
    reply = x.data;
    return true;
}

bool read_file(int dev, int node, const char *path, std::vector<uint8_t> &out)
{
    std::vector<uint8_t> req(sizeof(qorsim_fs_read_t), 0);
    auto *r = reinterpret_cast<qorsim_fs_read_t *>(req.data());
    snprintf(r->fname, sizeof(r->fname), "%s", path);
    r->len = max_file;
    std::vector<uint8_t> rep;
    if (!exchange(dev, node, QORSIM_FS_READ, req, rep) || rep.size() < sizeof(qorsim_fs_read_reply_t))
        return false;
    qorsim_fs_read_reply_t h;
    memcpy(&h, rep.data(), sizeof(h));
    // The sign is tested before the cast, which would turn a negative length into a huge one. A
    // reply with 100 bytes after the header but a len of 200 is refused.
    if (h.err != 0 || h.len < 0 || static_cast<size_t>(h.len) > rep.size() - sizeof(h))
        return false;
    out.assign(rep.begin() + sizeof(h),
               rep.begin() + static_cast<long>(sizeof(h) + static_cast<size_t>(h.len)));
    return true;
}

bool write_file(int dev, int node, const char *path, const std::vector<uint8_t> &data, bool *absent)
{
    std::vector<uint8_t> req(sizeof(qorsim_fs_write_t) + data.size(), 0);
    auto *w = reinterpret_cast<qorsim_fs_write_t *>(req.data());
    snprintf(w->fname, sizeof(w->fname), "%s", path);
    // Truncating and writing from position 0 replaces the whole target, so a shorter file leaves
    // no tail of a longer one.
    w->openflags = O_TRUNC;
    w->mode = 0600;
    w->pos = 0;
    w->len = static_cast<int32_t>(data.size());
    memcpy(req.data() + sizeof(qorsim_fs_write_t), data.data(), data.size());
    std::vector<uint8_t> rep;
    if (!exchange(dev, node, QORSIM_FS_WRITE, req, rep, absent) ||
        rep.size() < sizeof(qorsim_fs_write_reply_t))
        return false;
    qorsim_fs_write_reply_t h;
    memcpy(&h, rep.data(), sizeof(h));
    return h.err == 0;
}

/* Reads each source on this node and writes it to its target on the
 * nodes that answer (this one too when with_self). */
int distribute(const char *call, const std::vector<const char *> &from, const std::vector<const char *> &to,
               bool with_self)
{
    int me = my_node();
    // The process's device when it has one, else a connection of our own.
    int dev = qorsim::client::device_anchor();
    // Remembers who opened the descriptor: the anchor carries every thread's calls and must stay
    // open, so only our own is closed below.
    bool own = dev < 0;
    if (own)
        dev = qordev_open(qordev_path(), O_RDWR);
    if (dev < 0 || me < 0)
        return fail("No connection to the cluster");
    int rc = 0;
    std::string nodes;
    for (size_t i = 0; i < from.size() && rc == 0; ++i) {
        std::vector<uint8_t> data;
        if (!read_file(dev, me, from[i], data)) {
            rc = fail(std::string("Unable to read ") + from[i]);
            break;
        }
        // A node without the service is skipped. Any other write failure ends both loops through
        // rc, and the files written before it stay in place.
        for (int n = 0; n < max_nodes && rc == 0; ++n) {
            if (n == me && !with_self)
                continue;
            bool absent = false;
            if (write_file(dev, n, to[i], data, &absent)) {
                // Nodes are noted for the first file only, so four files sent to nodes 0 and 2 are
                // logged as 0,2.
                if (i == 0)
                    nodes += (nodes.empty() ? "" : ",") + std::to_string(n);
            } else if (!absent) {
                rc = fail("Unable to write " + std::string(to[i]) + " on node " + std::to_string(n));
            }
        }
    }
    if (own)
        qordev_close(dev);
    log_line(std::string("{\"call\":\"") + call + "\",\"nodes\":[" + nodes +
             "],\"rc\":" + std::to_string(rc) + "}");
    return rc;
}

} // namespace

extern "C" {

int auth_update_cert(int which)
{
    std::string f = setting("fail_update");
    if (!f.empty()) {
        log_line("{\"call\":\"update\",\"which\":" + std::to_string(which) + ",\"rc\":-1}");
        return fail(f);
    }
    std::vector<const char *> files;
    if (which & AUTH_CERT_EKM_CLIENT)
        files.insert(files.end(), {cert_paths[0], cert_paths[1], cert_paths[2]});
    if (which & AUTH_CERT_EKM_SERVER)
        files.push_back(cert_paths[3]);
    if (files.empty())
        return fail("Unknown certificate kind");
    // which is a bit mask. With both bits set all four files go out and the log says
    // update_client. Sources and targets are the same paths, so this node is left out.
    return distribute(which == AUTH_CERT_EKM_SERVER ? "update_server" : "update_client", files, files, false);
}

int restore_ekm_certs(const char *cert, const char *key, const char *client_ca, const char *server_ca)
{
    std::string f = setting("fail_restore");
    if (!f.empty()) {
        log_line("{\"call\":\"restore\",\"rc\":-1}");
        return fail(f);
    }
    if (cert == nullptr || key == nullptr || client_ca == nullptr || server_ca == nullptr)
        return fail("Missing certificate path");
    // The sources are the caller's own paths, so this node needs the copies at the fixed paths
    // too.
    return distribute("restore", {cert, key, client_ca, server_ca},
                      {cert_paths[0], cert_paths[1], cert_paths[2], cert_paths[3]}, true);
}

} // extern "C"
