/*
 * The platform's user library as the stand-in plays it: the local users
 * are the lines of STATE/svc/users (the state directory is the one of the
 * control device, so sandboxes see it too), one user a line:
 *
 *     NAME PRIVILEGE [DOMAIN:ID:PRIVILEGE:DEFAULT]...
 *
 * at most 32 domain entries; "#" lines and empty lines are skipped, a
 * line with a field too long or a bad entry is skipped whole.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qorsim/users.h"

namespace {

/* The device path as qordev_path gives it, read here so that a program
 * taking only this file from the library gets no second device state. */
std::string users_file()
{
    const char *env = getenv("QOR_DEVICE");
    std::string dev = env != nullptr && *env != '\0' ? env : "/dev/qor";
    size_t at = dev.rfind("/sock/node");
    return at == std::string::npos ? std::string() : dev.substr(0, at) + "/svc/users";
}

bool copy_name(char (&out)[QORSIM_USER_NAME_LEN], const std::string &s)
{
    if (s.empty() || s.size() >= sizeof(out))
        return false;
    memcpy(out, s.c_str(), s.size() + 1);
    return true;
}

bool domain_entry(const std::string &e, qorsim_user_info_t *u, int i)
{
    std::vector<std::string> f;
    std::stringstream in(e);
    for (std::string part; std::getline(in, part, ':');)
        f.push_back(part);
    if (f.size() != 4 || !copy_name(u->domains[i], f[0]) || !copy_name(u->domain_priv[i], f[2]))
        return false;
    char *end = nullptr;
    long id = strtol(f[1].c_str(), &end, 10);
    if (*end != '\0' || f[1].empty())
        return false;
    u->domain_ids[i] = static_cast<int32_t>(id);
    u->domain_default[i] = f[3] == "1" ? 1 : 0;
    return true;
}

bool parse_user(const std::string &line, qorsim_user_info_t *u)
{
    memset(u, 0, sizeof(*u));
    std::stringstream in(line);
    std::string name, priv, entry;
    if (!(in >> name >> priv) || !copy_name(u->user, name) || !copy_name(u->privilege, priv))
        return false;
    int n = 0;
    while (in >> entry)
        if (n >= QORSIM_USER_DOMAINS || !domain_entry(entry, u, n++))
            return false;
    return true;
}

/* The users, all or the one named; NULL with the reason when none. */
qorsim_user_info_t *read_users(const char *only, int *count)
{
    *count = 0;
    std::ifstream f(users_file());
    if (!f) {
        snprintf(qor_auth_error_msg, sizeof(qor_auth_error_msg), "Unable to read the local users");
        return nullptr;
    }
    std::vector<qorsim_user_info_t> out;
    for (std::string line; std::getline(f, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        qorsim_user_info_t u;
        if (parse_user(line, &u) && (only == nullptr || strcmp(u.user, only) == 0))
            out.push_back(u);
    }
    if (out.empty()) {
        if (only != nullptr)
            snprintf(qor_auth_error_msg, sizeof(qor_auth_error_msg), "User %s not found", only);
        else
            snprintf(qor_auth_error_msg, sizeof(qor_auth_error_msg), "No local users");
        return nullptr;
    }
    auto *a = static_cast<qorsim_user_info_t *>(malloc(out.size() * sizeof(qorsim_user_info_t)));
    if (a == nullptr) {
        snprintf(qor_auth_error_msg, sizeof(qor_auth_error_msg), "Out of memory");
        return nullptr;
    }
    memcpy(a, out.data(), out.size() * sizeof(qorsim_user_info_t));
    *count = static_cast<int>(out.size());
    return a;
}

} // namespace

extern "C" {

char qor_auth_error_msg[256];

qorsim_user_info_t *getusers(int *count)
{
    return read_users(nullptr, count);
}

qorsim_user_info_t *get_one_user(const char *name)
{
    int count = 0;
    return read_users(name != nullptr ? name : "", &count);
}

} // extern "C"
