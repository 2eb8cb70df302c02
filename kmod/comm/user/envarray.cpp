/*
 * Environment arrays for starting programs: NULL-terminated arrays of
 * "name=value" strings as execve takes them.  A mirror shares the strings
 * of its source and owns only the entries appended to it.
 */
#include <stdio.h>
#include <string.h>

#include "qor_comm_memory.h"
#include "qor_logmgr.h"
#include "qor_memory.h"
#include "qor_print.h"

extern "C" {

qor_u32 qor_envarray_count(char **arr)
{
    qor_u32 n = 0;
    if (arr != nullptr)
        while (arr[n] != nullptr)
            n++;
    return n;
}

qor_u32 qor_envarray_mirror(char **src, char ***dst, qor_u32 extra)
{
    if (src == nullptr)
        return 0;
    qor_u32 n = qor_envarray_count(src);
    /* One slot more than the n + extra entries, so that the array keeps its
     * closing NULL when all the extra ones are appended. */
    char **arr = static_cast<char **>(get_memory(static_cast<int>((n + extra + 1) * sizeof(char *))));
    memcpy(arr, src, n * sizeof(char *));
    *dst = arr;
    return n;
}

void qor_envarray_append(char **envarray, const char *name, const char *value, qor_u32 env_tailindex)
{
    QOR_ASSERT(envarray[env_tailindex] == (char *)NULL);
    size_t len = strlen(name) + 1 + strlen(value) + 1;
    char *entry = static_cast<char *>(get_memoryn(static_cast<int>(len)));
    snprintf(entry, len, "%s=%s", name, value);
    envarray[env_tailindex] = entry;
}

void qor_envarray_free(char ***arr, qor_u32 first_owned)
{
    char **a = *arr;
    if (a == nullptr)
        return;
    qor_u32 n = qor_envarray_count(a);
    for (qor_u32 i = first_owned; i < n; i++)
        qor_free(a[i], strlen(a[i]) + 1);
    qor_free(a, (n + 1) * sizeof(char *));
    *arr = nullptr;
}

} // extern "C"
