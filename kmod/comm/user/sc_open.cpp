/*
 * The control device: opened once per process through the device seam,
 * close-on-exec, and checked for the kernel's interface version at
 * sc_open.  Threads that race to open it on first use serialise on one
 * mutex, so a single descriptor is ever made; afterwards sys_handle is read
 * without a lock.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <mutex>

#include "qor_ioctl.h"
#include "qor_print.h"
#include "qordev.h"

extern "C" {
int sys_handle = -1;
}

namespace {

std::mutex open_mutex;

const char fixed_path[] = "/dev/qor";

int load_handle()
{
    return __atomic_load_n(&sys_handle, __ATOMIC_ACQUIRE);
}

} // namespace

extern "C" int sc_open_try(void)
{
    if (load_handle() != -1)
        return 1;
    std::lock_guard<std::mutex> guard(open_mutex);
    if (load_handle() != -1)
        return 1;
    int fd = qordev_open(qordev_path(), O_RDWR);
    if (fd < 0)
        return 0;
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0)
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    __atomic_store_n(&sys_handle, fd, __ATOMIC_RELEASE);
    return 1;
}

extern "C" void sc_close(void)
{
    std::lock_guard<std::mutex> guard(open_mutex);
    int fd = load_handle();
    if (fd == -1)
        return;
    qordev_close(fd);
    __atomic_store_n(&sys_handle, -1, __ATOMIC_RELEASE);
}

static void check_version(void)
{
    auto *v = static_cast<iover_t *>(ioctl_alloc(SCCMD_VERSION, sizeof(iover_t)));
    ioctl_check(v);
    if (v->iv_versn.vr_ioctl < QOR_IOCTL_VERSION)
        qor_panic("\n\tKernel reports ioctl interfaction version %u\n\tBut I was compiled with version %u\n",
                  static_cast<unsigned>(v->iv_versn.vr_ioctl), static_cast<unsigned>(QOR_IOCTL_VERSION));
    ioctl_free(&v);
}

extern "C" void sc_open(void)
{
    if (!sc_open_try()) {
        int err = errno;
        const char *path = qordev_path();
        if (strcmp(path, fixed_path) != 0)
            qor_print("control device %s\n", path);
        qor_panic("Unable to open /dev/qor: %s", strerror(err));
    }
    check_version();
}
