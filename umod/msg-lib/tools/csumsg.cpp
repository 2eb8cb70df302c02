/*
 * csumsg: shows the updater's structured lines.  Builds the line of a key
 * with its arguments (each taken as a string or a number by the key's
 * conversions) or a debug line, prints it, and records it into the upgrade
 * log of the folder given with --logdir (pelvane there, update_wrapper and
 * update.log for the failures).
 *
 *   csumsg --logdir DIR [--show] out KEY [ARG...]
 *   csumsg --logdir DIR [--show] err KEY [ARG...]
 *   csumsg --logdir DIR [--show] debug TEXT
 */
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "csu_internal.h"
#include "csu_seam.h"

namespace {

struct tool_arg {
    csu_arg kind;
    const char *text;
    long long value;
};

void usage()
{
    fprintf(stderr, "usage: csumsg --logdir DIR [--show] out|err KEY [ARG...]\n"
                    "       csumsg --logdir DIR [--show] debug TEXT\n");
    exit(2);
}

bool parse_number(const char *s, csu_arg kind, long long *v)
{
    char *end = nullptr;
    errno = 0;
    *v = strtoll(s, &end, 0);
    if (errno != 0 || end == s || *end != '\0')
        return false;
    if (kind == csu_arg::i32)
        return *v >= INT_MIN && *v <= static_cast<long long>(UINT_MAX);
    return true;
}

/* The key's arguments typed by its conversions; exits on a mismatch. */
std::vector<tool_arg> typed_args(const char *key, char **argv, int argc)
{
    std::vector<tool_arg> out;
    const char *fmt = csu_getfmt(key);
    for (const char *p = fmt; p != nullptr && (p = strchr(p, '%')) != nullptr;) {
        if (p[1] == '%') {
            p += 2;
            continue;
        }
        csu_conv c;
        p = csu_scan_conv(p, &c);
        if (c.arg == csu_arg::none)
            break;
        out.push_back({c.arg, nullptr, 0});
    }
    if (static_cast<size_t>(argc) != out.size()) {
        fprintf(stderr, "csumsg: %s takes %zu argument(s), %d given\n", key, out.size(), argc);
        exit(2);
    }
    for (size_t i = 0; i < out.size(); i++) {
        out[i].text = argv[i];
        if (out[i].kind != csu_arg::str && !parse_number(argv[i], out[i].kind, &out[i].value)) {
            fprintf(stderr, "csumsg: argument %zu of %s is not a number: %s\n", i + 1, key, argv[i]);
            exit(2);
        }
    }
    return out;
}

/* Calls the builder with the arguments as their own C types. */
template <typename... A>
void build(bool error, const char *key, char *buf, size_t len, const std::vector<tool_arg> &args, A... a)
{
    constexpr size_t k = sizeof...(A);
    if constexpr (k < 4) {
        if (k < args.size()) {
            const tool_arg &t = args[k];
            switch (t.kind) {
            case csu_arg::str: return build(error, key, buf, len, args, a..., t.text);
            case csu_arg::i32: return build(error, key, buf, len, args, a..., static_cast<int>(t.value));
            case csu_arg::lng: return build(error, key, buf, len, args, a..., static_cast<long>(t.value));
            case csu_arg::i64: return build(error, key, buf, len, args, a..., t.value);
            case csu_arg::none: return;
            }
        }
    }
    if (error)
        csu_error(key, buf, len, a...);
    else
        csu_output_always(key, buf, len, a...);
}

} // namespace

int main(int argc, char **argv)
{
    const char *dir = nullptr;
    int show = 0;
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
        if (strcmp(argv[i], "--logdir") == 0 && i + 1 < argc)
            dir = argv[++i];
        else if (strcmp(argv[i], "--show") == 0)
            show = 1;
        else
            usage();
    }
    if (dir == nullptr || i + 1 >= argc)
        usage();
    std::string d = dir;
    csu_set_log_paths((d + "/pelvane").c_str(), (d + "/update_wrapper").c_str(), (d + "/update.log").c_str());

    static char line[CSU_MSGLEN];
    const char *what = argv[i];
    if (strcmp(what, "debug") == 0) {
        if (argc != i + 2)
            usage();
        csu_debug(line, sizeof line, "%s", argv[i + 1]);
    } else if (strcmp(what, "out") == 0 || strcmp(what, "err") == 0) {
        const char *key = argv[i + 1];
        std::vector<tool_arg> args = typed_args(key, argv + i + 2, argc - i - 2);
        build(what[0] == 'e', key, line, sizeof line, args);
    } else {
        usage();
    }
    fputs(line, stdout);
    fflush(stdout);
    csu_record_msg(line, 1, 0, show, 1, nullptr);
    return 0;
}
