/*
 * The system identity (name, serial number and model) from its three
 * sources: the repository server's copy of the system details on the
 * node's internal drive, the system manager (MC_SYSINFO) and the kernel
 * (serial number and series).  Each fills three caller buffers of 32
 * bytes, first with "0", "0" and "UNKNOWN".
 *
 * The file is a text of entries, one a line, each "key:<field>:<value>".
 * A key is matched only at an entry's start and only when a ':' follows
 * it, and no search leaves the text, so a key that appears inside
 * another entry's value is not taken and a text ending in a key is not
 * read past its end.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qor_cli_text.h"
#include "qor_platform.h"
#include "qor_print.h"
#include "qor_status.h"
#include "qor_textconv.h"
#include "qordev.h"
#include "platform_internal.h"

namespace {

constexpr size_t value_size = QOR_SYSINFO_VALUE_MAX + 1;

void set_defaults(char *sysname, char *serial, char *model)
{
    snprintf(sysname, value_size, "0");
    snprintf(serial, value_size, "0");
    snprintf(model, value_size, "UNKNOWN");
}

/* At most QOR_SYSINFO_VALUE_MAX characters of src (n bytes at most). */
void copy_value(char *dst, const char *src, size_t n)
{
    size_t len = strnlen(src, n < QOR_SYSINFO_VALUE_MAX ? n : QOR_SYSINFO_VALUE_MAX);
    memcpy(dst, src, len);
    dst[len] = '\0';
}

const char *series_model(qor_u32 series)
{
    return ext_findtext(sys_series_xlat, series, 0);
}

/* The entry that begins with key and ':', or NULL. */
const char *find_entry(const char *buf, const char *key)
{
    size_t klen = strlen(key);
    for (const char *line = buf; *line != '\0';) {
        if (strncmp(line, key, klen) == 0 && line[klen] == ':')
            return line;
        const char *nl = strchr(line, '\n');
        if (nl == nullptr)
            break;
        line = nl + 1;
    }
    return nullptr;
}

/* The file read whole into a text with its NUL bytes made newlines;
 * NULL (printed) when it cannot be read. */
char *read_sysinfo_text(const char *path)
{
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return nullptr;
    char *text = nullptr;
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0)
        size = ftell(f);
    if (size <= 0) {
        qor_print("Ftell Error: Ftell returned %ld only 1 or greater are valid sizes; errno string: %m.\n",
                  size);
        goto out_close;
    }
    rewind(f);
    text = static_cast<char *>(malloc((size_t)size + 1));
    if (text == nullptr)
        goto out_close;
    if (long got = (long)fread(text, 1, (size_t)size, f); got != size) {
        qor_print("Fread Error: fread read %ld bytes expected %ld bytes.\n", got, size);
        free(text);
        text = nullptr;
        goto out_close;
    }
    for (long i = 0; i < size; i++)
        if (text[i] == '\0')
            text[i] = '\n';
    text[size] = '\0';
out_close:
    fclose(f);
    return text;
}

} // namespace

extern "C" {

int parse_sysinfo_find_value(const char *buf, const char *key, char *value)
{
    const char *entry = find_entry(buf, key);
    const char *colon = nullptr, *end = nullptr;
    if (entry != nullptr) {
        const char *field = entry + strlen(key) + 1;
        const char *field_end = field + strcspn(field, "\n");
        if (field_end > field) {
            colon = static_cast<const char *>(memchr(field + 1, ':', (size_t)(field_end - field - 1)));
            end = colon != nullptr ? strchr(colon + 1, '\n') : nullptr;
        }
    }
    if (end == nullptr) {
        qor_print("Error: Unable to find key %s in %s.\n", key, buf);
        return 1;
    }
    size_t len = (size_t)(end - colon - 1);
    if (len > QOR_SYSINFO_VALUE_MAX) {
        qor_print("Error: The value for Key %s is %d chars long, but the maximum is %d.\n", key, (int)len,
                  QOR_SYSINFO_VALUE_MAX);
        len = QOR_SYSINFO_VALUE_MAX;
    }
    memcpy(value, colon + 1, len);
    value[len] = '\0';
    return 0;
}

int parse_sysinfo_pr_table(char *sysname, char *serial, char *model)
{
    set_defaults(sysname, serial, model);
    const char *path = cli_sysinfo_path();
    char *text = read_sysinfo_text(path);
    if (text == nullptr)
        return 1;
    const char *keys[] = {"sysname", "serial", "model"};
    char *values[] = {sysname, serial, model};
    int rc = 0;
    for (int i = 0; i < 3 && rc == 0; i++) {
        if (parse_sysinfo_find_value(text, keys[i], values[i]) != 0) {
            qor_print("Error: Unable to find the key %s in file %s.\n", keys[i], path);
            rc = 1;
        }
    }
    free(text);
    return rc;
}

int get_sysinfo_by_mcall(char *sysname, char *serial, char *model)
{
    set_defaults(sysname, serial, model);
    if (access(qordev_path(), F_OK) != 0 || qoropen_browse(1) != 0)
        return 1;
    auto *si = static_cast<sysinfo_t *>(mcall_alloc(MC_SYSINFO, sizeof(sysinfo_t)));
    mcall_t *m = &si->si_hdr;
    status_t st = qorcall(&m);
    si = reinterpret_cast<sysinfo_t *>(m);
    if (st != 0) {
        qor_print("MC_SYSINFO Error: %s\n", m->mc_ertxt);
    } else {
        copy_value(sysname, si->si_sysname, sizeof(si->si_sysname));
        copy_value(serial, si->si_sernum, sizeof(si->si_sernum));
        copy_value(model, series_model((qor_u32)get_sys_series()), QOR_SYSINFO_VALUE_MAX);
    }
    mcall_free(m);
    return st;
}

status_t get_sysinfo_by_ioctl(char *sysname, char *serial, char *model)
{
    set_defaults(sysname, serial, model);
    auto *sn = static_cast<sernum_t *>(ioctl_alloc(SCCMD_GETSERNUM, sizeof(sernum_t)));
    auto *ss = static_cast<sc_sysseries_t *>(ioctl_alloc(SCCMD_SYSSERIES, sizeof(sc_sysseries_t)));
    sn->sernum_hdr.io_node = IO_NODE_ANY;
    ss->ss_hdr.io_node = IO_NODE_ANY;
    status_t st = 0;
    if (ioctl_allow(sn, all_ioctl_errs) < 0 || sn->sernum_hdr.io_status != 0)
        st = sn->sernum_hdr.io_status != 0 ? sn->sernum_hdr.io_status : TE_FAIL;
    else if (ioctl_allow(ss, all_ioctl_errs) < 0 || ss->ss_hdr.io_status != 0)
        st = ss->ss_hdr.io_status != 0 ? ss->ss_hdr.io_status : TE_FAIL;
    if (st == 0) {
        platform_serial_text(sn, serial);
        copy_value(model, series_model(ss->ss_series), QOR_SYSINFO_VALUE_MAX);
    }
    ioctl_free(&sn);
    ioctl_free(&ss);
    return st;
}

} // extern "C"
