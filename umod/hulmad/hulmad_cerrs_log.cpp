// The error-threshold thread "cerrs_thread": every 180 s the threshold
// poll, then the node's PCIe correctable-error records from the kernel,
// written as one block of the log "/var/log/qor/cerrs" when their total or
// start time changed.
//
// The log is a run of blocks, each "\nNode N log results since CTIME\n",
// one line per record and "\n" + 80 "=" + "\n".  A block whose header is
// already in the file (same node, same start time) is rewritten in place;
// when it was the file's last block the file is cut after the new one, so
// a shorter block leaves no tail of the old.  A file above 1 MiB starts
// anew.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hulmad_cerrs.h"
#include "hulmad_monitor.h"
#include "qor_clus.h"
#include "qor_ioctl.h"
#include "qor_node_root.h"
#include "qor_print.h"

namespace {

void add(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void add(std::string &out, const char *format, ...)
{
    va_list ap, again;
    va_start(ap, format);
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    if (n > 0) {
        size_t at = out.size();
        out.resize(at + static_cast<size_t>(n) + 1);
        vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, format, again);
        out.resize(at + static_cast<size_t>(n));
    }
    va_end(again);
}

std::string block_header(const getnodecerrs_ioctl_t *gnc)
{
    time_t since = static_cast<time_t>(gnc->gnc_since);
    char when[64];
    if (ctime_r(&since, when) == nullptr)
        snprintf(when, sizeof when, "?\n");
    std::string h;
    add(h, "\nNode %d log results since %s\n", static_cast<int>(cluster_my_node_id()), when);
    return h;
}

// The record texts are the kernel's: at most their 32 bytes are used.
void record_line(std::string &out, const hwerr_t &e)
{
    const unsigned long long reg = e.hwe_reg, total = e.hwe_total;
    if (e.hwe_slot < 0 && e.hwe_vendor == 0 && e.hwe_device == 0)
        add(out, "%.32s: 0x%llx: %.32s: %llu\n", e.hwe_devname, reg, e.hwe_desc, total);
    else if (e.hwe_slot < 0)
        add(out, "%.32s (pci %x.%x.%x.%llx): %.32s: %llu\n", e.hwe_devname, e.hwe_bus, e.hwe_dev, e.hwe_func,
            reg, e.hwe_desc, total);
    else
        add(out, "%.32s (pci %x.%x.%x.%llx in Slot %d): %.32s: %llu\n", e.hwe_devname, e.hwe_bus, e.hwe_dev,
            e.hwe_func, reg, e.hwe_slot, e.hwe_desc, total);
}

std::string block_text(const getnodecerrs_ioctl_t *gnc, const std::string &header)
{
    std::string b = header;
    for (qor_u32 i = 0; i < gnc->gnc_count; i++)
        record_line(b, gnc->gnc_errors[i]);
    if (gnc->gnc_count == 0)
        b += "No errors.\n";
    b += "\n" + std::string(CERRS_LOG_RULE_LEN, '=') + "\n";
    return b;
}

// Where the block goes: its offset and whether the file ends after it.
struct place {
    off_t at;
    bool last;
};

place find_place(int fd, off_t size, const std::string &header)
{
    place p{size, true};
    if (size == 0 || size > CERRS_LOG_MAX)
        return p;
    unsigned len = static_cast<unsigned>(size);
    char *text = static_cast<char *>(malloc(len));
    if (text == nullptr) {
        qor_print("unable to alloc %u bytes\n", len);
        return {-1, false};
    }
    ssize_t n = pread(fd, text, len, 0);
    if (n != static_cast<ssize_t>(len)) {
        qor_print("unable to read %u bytes\n", len);
    } else {
        std::string_view file(text, len);
        size_t found = file.find(header);
        if (found != std::string_view::npos) {
            p.at = static_cast<off_t>(found);
            std::string rule = "\n" + std::string(CERRS_LOG_RULE_LEN, '=') + "\n";
            size_t end = file.find(rule, found + header.size());
            p.last = end == std::string_view::npos || end + rule.size() == len;
        }
    }
    free(text);
    return p;
}

} // namespace

extern "C" {

qor_u64 cerrs_last_total;
int64_t cerrs_last_since;

int update_cerrs_log(const getnodecerrs_ioctl_t *gnc)
{
    const char *name = CERRS_LOG;
    std::string path = qor_node_file(name);
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        qor_print("Error opening %s\n", name);
        return 1;
    }
    off_t size = lseek(fd, 0, SEEK_END);
    if (size < 0) {
        qor_print("Error seeking to end of %s\n", name);
        close(fd);
        return 1;
    }
    std::string header = block_header(gnc);
    place p{0, true};
    if (size > CERRS_LOG_MAX) {
        qor_print("log size overflow (%u bytes)\n", static_cast<unsigned>(size));
        if (ftruncate(fd, 0) != 0)
            p = {size, true};
    } else {
        p = find_place(fd, size, header);
        if (p.at < 0) {
            close(fd);
            return 1;
        }
    }
    std::string block = block_text(gnc, header);
    bool ok = pwrite(fd, block.data(), block.size(), p.at) == static_cast<ssize_t>(block.size());
    if (ok && p.last && p.at + static_cast<off_t>(block.size()) < size)
        ok = ftruncate(fd, p.at + static_cast<off_t>(block.size())) == 0;
    close(fd);
    return ok ? 0 : 1;
}

void cerrs_poll(qor_u32 *room)
{
    check_thresholds();
    for (;;) {
        qor_u32 total = static_cast<qor_u32>(sizeof(getnodecerrs_ioctl_t) + sizeof(hwerr_t) * *room);
        auto *g = static_cast<getnodecerrs_ioctl_t *>(ioctl_alloc(SCCMD_GETNODECERRS, total));
        g->gnc_hdr.io_node = cluster_my_node_id();
        g->gnc_count = *room;
        g->gnc_reset = 0;
        if (ioctl_call(g) < 0 || g->gnc_hdr.io_status != 0) {
            qor_print("Unable to obtain correctable error data.\n");
            ioctl_free(&g);
            return;
        }
        if (g->gnc_count >= *room && *room < CERRS_ROOM_MAX) {
            *room *= 2;
            ioctl_free(&g);
            continue;
        }
        if (g->gnc_count < *room && (g->gnc_total != cerrs_last_total || g->gnc_since != cerrs_last_since)) {
            cerrs_last_total = g->gnc_total;
            cerrs_last_since = g->gnc_since;
            (void)update_cerrs_log(g);
        }
        ioctl_free(&g);
        return;
    }
}

int cerrs_thread(void *)
{
    qor_u32 room = CERRS_ROOM_FIRST;
    do
        cerrs_poll(&room);
    while (hm_wait(static_cast<unsigned>(cerr_poll_sleep)) != 0);
    return 0;
}

} // extern "C"
