/*
 * The hook call: one generic ioctl into the storage kernel module.  It
 * opens the control device on first use (once, even when threads race) and
 * never returns a transport failure: an unusable device or a failing hook
 * ioctl ends the process.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qor_hook.h"
#include "qor_ioctl.h"
#include "qordev.h"

static const char fixed_path[] = "/dev/qor";

static void open_or_exit(void)
{
    if (sc_open_try())
        return;
    perror("qor_krn_hook:  open");
    fprintf(stderr, "qor_krn_hook: %s is inaccessible\n", fixed_path);
    const char *path = qordev_path();
    if (strcmp(path, fixed_path) != 0)
        fprintf(stderr, "qor_krn_hook: control device %s\n", path);
    exit(-1);
}

extern "C" int qor_krn_hook(int hook, qor_u64 arg1, qor_u64 arg2, qor_u64 arg3, qor_u64 arg4)
{
    if (__atomic_load_n(&sys_handle, __ATOMIC_ACQUIRE) == -1)
        open_or_exit();
    qor_krn_hook_t rec = {0, hook, arg1, arg2, arg3, arg4};
    int rc = qordev_ioctl(__atomic_load_n(&sys_handle, __ATOMIC_ACQUIRE), QOR_KRN_HOOK_IOCTL, &rec);
    if (rc < 0) {
        fprintf(stderr, "qor_krn_hook:  the ioctl failed (%d)\n", rc);
        exit(-1);
    }
    return rec.result;
}
