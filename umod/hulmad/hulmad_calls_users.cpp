// The local users call (471): every user for a caller that claims a
// privilege level above 3 in one of its domains and asks for all, else
// the caller's own user.  The claim comes from a privileged process of a
// cluster node (the service's sender check), so it is taken as given; it
// can only narrow what that process may see.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hulmad_mcall.h"
#include "qor_mcall_server.h"
#include "qor_status.h"

namespace {

bool claims_admin(const mc_domain_info_t &d)
{
    for (const mc_domains_entry_t &e : d.mc_privs) {
        if (e.mc_domainid == MC_DOMAIN_END)
            break;
        if (e.mc_privlevel > MCGU_ADMIN_LEVEL)
            return true;
    }
    return false;
}

} // namespace

extern "C" {

status_t mcall_getusers(mcall_t **hdr)
{
    (void)qoropen_sys(0);
    mcall_t *h = *hdr;
    auto *g = reinterpret_cast<mc_getusers_t *>(h);
    // A request without the flag asks for the caller alone.
    bool self_only = h->mc_size <= offsetof(mc_getusers_t, mcgu_self_only) || g->mcgu_self_only != 0;
    bool all = !self_only && claims_admin(h->mc_domain_info);
    int count = 0;
    user_info *users = nullptr;
    {
        qor::mutex_guard lock(&authlib_mutex);
        if (all) {
            users = getusers(&count);
        } else {
            char self[MC_CALLERID_LEN];
            snprintf(self, sizeof(self), "%.*s", MC_CALLERID_LEN - 1, h->mc_callerid);
            users = get_one_user(self);
            count = users != nullptr ? 1 : 0;
        }
        if (users == nullptr || count <= 0)
            snprintf(h->mc_ertxt, sizeof(h->mc_ertxt), "%s", qor_auth_error_msg);
    }
    if (users == nullptr || count <= 0) {
        free(users);
        if (h->mc_size >= sizeof(mc_getusers_t)) {
            qor_u32 zero = 0;
            memcpy(reinterpret_cast<char *>(g) + offsetof(mc_getusers_t, mcgu_count), &zero, sizeof(zero));
        }
        return TE_FAIL;
    }
    size_t size = sizeof(mc_getusers_t) + static_cast<size_t>(count) * sizeof(user_info);
    realloc_reply_n(hdr, size, sizeof(mcall_t));
    char *r = reinterpret_cast<char *>(*hdr);
    h = *hdr;
    h->mc_opcode = MC_GETUSERS;
    h->mc_size = static_cast<qor_u32>(size);
    r[offsetof(mc_getusers_t, mcgu_self_only)] = self_only ? 1 : 0;
    auto n = static_cast<qor_u32>(count);
    memcpy(r + offsetof(mc_getusers_t, mcgu_count), &n, sizeof(n));
    memcpy(r + sizeof(mc_getusers_t), users, static_cast<size_t>(count) * sizeof(user_info));
    free(users);
    return TE_PASS;
}

} // extern "C"
