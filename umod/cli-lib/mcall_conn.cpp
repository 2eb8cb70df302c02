/*
 * The caller's identity and connection, per thread: the caller id and
 * domain privileges that every call buffer of the thread carries, the
 * opens (qoropen and its system, browse and retrying variants), the
 * connection step qormopen, and the privilege check.
 *
 * A thread's identity lives in a zero-filled per_thread_buffer_t attached
 * to a process-wide thread key, from its first open to the thread's end.
 * A later open of the same thread never changes the identity; it returns
 * 0 at once when the thread's last connection step succeeded, and repeats
 * the step otherwise, so that a failed open is not taken for a success.
 */
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "cli_internal.h"
#include "qor_mcall.h"
#include "qor_memhooks.h"
#include "qor_print.h"
#include "qor_status.h"
#include "ulvipc.h"

namespace {

constexpr mc_domain_info_t single_entry(qor_u32 level)
{
    mc_domain_info_t d{};
    d.mc_privs[0] = {MC_DOMAIN_ALL, level};
    return d;
}

std::once_flag key_once;

void free_thread_buffer(void *p)
{
    qor_free(p, sizeof(per_thread_buffer_t));
}

void create_key_once()
{
    std::call_once(key_once, [] {
        int rc = qor_thread_key_create(&per_thread_buffer_key, free_thread_buffer);
        QOR_ASSERT(rc == 0);
        __atomic_store_n(&per_thread_buffer_enabled, 1, __ATOMIC_RELEASE);
    });
}

void copy_identity(per_thread_buffer_t *p, const char *callerid, const mc_domain_info_t *domains)
{
    size_t n = strnlen(callerid, MC_CALLERID_LEN - 1);
    memcpy(p->callerid, callerid, n);
    memset(p->callerid + n, 0, MC_CALLERID_LEN - n);
    if (domains)
        memcpy(&p->domains, domains, sizeof(p->domains));
    else
        memset(&p->domains, 0xFF, sizeof(p->domains));
}

/* A new zero-filled identity for the calling thread, freed by the key's
 * destructor when the thread ends. */
void attach_thread_buffer(per_thread_buffer_t **p)
{
    *p = static_cast<per_thread_buffer_t *>(qor_alloc(sizeof(per_thread_buffer_t), 1, 1));
    QOR_ASSERT(*p != NULL);
    qor_thread_setspecific(per_thread_buffer_key, *p);
    someone_else_frees_that();
}

} // namespace

extern "C" {

qor_thread_key_t per_thread_buffer_key;
int per_thread_buffer_enabled = 0;
const mc_domain_info_t sys_domains = single_entry(8);
const mc_domain_info_t browse_domains = single_entry(2);

per_thread_buffer_t *get_thread_specific_buffer(void)
{
    if (!__atomic_load_n(&per_thread_buffer_enabled, __ATOMIC_ACQUIRE))
        return nullptr;
    return static_cast<per_thread_buffer_t *>(qor_thread_getspecific(per_thread_buffer_key));
}

status_t qormopen(int do_ping)
{
    ulvipc_phandle_t ph;
    status_t rc = ulvipc_get_phandle(nullptr, &ph);
    if (rc == ULVIPC_DUP || rc == ULVIPC_ASSIGNED)
        rc = TE_PASS;
    if (rc == TE_PASS) {
        __atomic_store_n(&force_direct, cli_direct_touchfile_exists() ? 1 : 0, __ATOMIC_RELAXED);
        if (do_ping)
            rc = mc_ping();
    }
    if (per_thread_buffer_t *p = get_thread_specific_buffer())
        p->connected = rc == TE_PASS;
    return rc;
}

status_t init_thread_local_connection(int do_ping, int overwrite_user, const char *callerid,
                                      const mc_domain_info_t *domains)
{
    per_thread_buffer_t *p = get_thread_specific_buffer();
    if (p && callerid && (p->callerid[0] == '\0' || overwrite_user))
        copy_identity(p, callerid, domains);
    return qormopen(do_ping);
}

status_t qoropen(const char *userid, const mc_domain_info_t *domains, int do_ping)
{
    create_key_once();
    per_thread_buffer_t *p = get_thread_specific_buffer();
    if (p && p->connected)
        return TE_PASS;
    if (!p)
        attach_thread_buffer(&p);
    return init_thread_local_connection(do_ping, 0, userid, domains);
}

status_t qoropen_sys(int do_ping)
{
    return qoropen(MC_SYS_CALLERID, &sys_domains, do_ping);
}

status_t qoropen_browse(int do_ping)
{
    return qoropen(MC_BROWSE_CALLERID, &browse_domains, do_ping);
}

status_t qoropen_sys_retry(qor_u32 retry_cnt, time_t retry_slp_time, int do_ping)
{
    qor_u32 rounds = retry_cnt ? retry_cnt : 1;
    status_t rc = qoropen_sys(do_ping);
    for (qor_u32 i = 1; i < rounds && rc != TE_PASS && rc != TE_INVALID; i++) {
        cli_sleep(retry_slp_time);
        rc = qormopen(do_ping);
    }
    return rc;
}

void set_mcall_current_domain(qor_u32 domain)
{
    if (per_thread_buffer_t *p = get_thread_specific_buffer())
        p->domains.mc_current_domain = domain;
}

void get_current_user_domains(mc_domain_info_t *domains)
{
    if (const per_thread_buffer_t *p = get_thread_specific_buffer())
        memcpy(domains, &p->domains, sizeof(*domains));
    else
        memset(domains, 0xFF, sizeof(*domains));
}

int check_user_domain(qor_u32 domainid, qor_u32 min_priv)
{
    const per_thread_buffer_t *p = get_thread_specific_buffer();
    if (!p)
        return 0;
    for (const mc_domains_entry_t &e : p->domains.mc_privs) {
        if (e.mc_domainid == MC_DOMAIN_END)
            return 0;
        if ((e.mc_domainid == MC_DOMAIN_ALL || e.mc_domainid == domainid) && e.mc_privlevel >= min_priv)
            return 1;
    }
    return 0;
}

} // extern "C"
