// nodefs --node N CODE ARGS...: one request of the node file and OS
// service to node N through libcomm's client, its reply's fields printed.
// `raw --code C --ver V [--hex DATA]` sends any code and version.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qor_fs_client.h"
#include "qor_ioctl.h"
#include "qor_ipcmsg.h"
#include "qor_node_utils.h"

namespace {

// The parsed command line, handed to each subcommand. The node number and the subcommand's name
// are not in words, so w(0) is the subcommand's first own argument.
struct args {
    node_t node = 0;
    std::vector<std::string> words; // positional words after the subcommand
    std::vector<std::pair<std::string, std::string>> opts;

    // The first match wins when an option is repeated. The pointer refers to a string inside opts
    // and is valid as long as that list is unchanged. Options without a value are stored with "1",
    // so commands test them against nullptr.
    const char *opt(const char *name, const char *dflt = nullptr) const
    {
        for (const auto &o : opts)
            if (o.first == name)
                return o.second.c_str();
        return dflt;
    }
    // Base 0 lets the text choose its base: "--mode 0644" is octal and gives 420, "0x10" gives 16,
    // and "644" is decimal 644.
    long num(const char *name, long dflt) const
    {
        const char *v = opt(name);
        return v != nullptr ? strtol(v, nullptr, 0) : dflt;
    }
    // Must be asked before w(), which does not check its index. A command returns 2 when this is
    // false, and main answers that with the usage text.
    bool need(size_t n) const
    {
        if (words.size() >= n)
            return true;
        fprintf(stderr, "nodefs: %zu argument(s) needed\n", n);
        return false;
    }
    const char *w(size_t i) const { return words[i].c_str(); }
};

// Turns pairs of digits into bytes: "0aff" gives 0x0a and 0xff. The loop needs both digits of a
// pair, so "0af" gives just 0x0a. Null or empty text gives no bytes.
std::vector<char> from_hex(const char *hex)
{
    std::vector<char> out;
    for (size_t i = 0; hex != nullptr && hex[i] != '\0' && hex[i + 1] != '\0'; i += 2)
        out.push_back(static_cast<char>(strtol(std::string(hex + i, 2).c_str(), nullptr, 16)));
    return out;
}

// Reads the bytes as unsigned, since a negative char would be widened and 0xff printed as
// ffffffff.
void print_hex(const void *p, int len)
{
    const auto *b = static_cast<const unsigned char *>(p);
    for (int i = 0; i < len; i++)
        printf("%02x", b[i]);
    printf("\n");
}

/* Sends a request of any code and version; the reply's length and bytes. */
int send_raw(node_t node, qor_u32 code, qor_u32 ver, const std::vector<char> &data)
{
    (void)get_ph();
    // A handle of 0 means that there is no server to talk to on that node, which is reported with
    // its own error code, apart from a failed exchange.
    qor_u64 ph = get_server_handle(node);
    if (ph == 0) {
        printf("err: %d\n", FS_ERR_NO_SERVER);
        return 1;
    }
    // With no data a null pointer and length 0 are passed, as data() of an empty vector has no
    // defined value to rely on.
    if (send_message(ph, data.empty() ? nullptr : data.data(), static_cast<int>(data.size()), code, ver) !=
        0) {
        printf("err: %d\n", FS_ERR_EXCHANGE);
        return 1;
    }
    void *buf = nullptr;
    int len = 0;
    // A nonzero result together with length 0 is not taken as an error; it is printed as a reply
    // of 0 bytes.
    if (alloc_and_get_reply(&buf, &len) != 0 && len != 0) {
        printf("err: %d\n", FS_ERR_EXCHANGE);
        return 1;
    }
    printf("reply bytes: %d\n", len);
    if (len > 0)
        print_hex(buf, len);
    free(buf);
    return 0;
}

// A failed request shows in the err line, not in the exit status, which is 0 once the reply is
// printed. The read, write, rename and rm commands do the same.
int cmd_ls(const args &a)
{
    if (!a.need(1))
        return 2;
    fs_ls_msg_reply_t *r = fs_ls(a.node, a.w(0), static_cast<int>(a.num("--token", 0)));
    printf("err: %d\ntoken: %d\nlen: %d\n", r->err, r->token, r->len);
    if (r->len > 0)
        fputs(r->data, stdout);
    free(r);
    return 0;
}

int cmd_read(const args &a)
{
    if (!a.need(1))
        return 2;
    fs_read_file_msg_reply_t *r = fs_read_file(a.node, a.w(0), static_cast<int>(a.num("--pos", 0)),
                                               static_cast<int>(a.num("--len", 4096)));
    printf("err: %d\nlen: %d\n", r->err, r->len);
    // File content may hold NUL bytes, so it is written by length. A negative len must become 0
    // first, or the cast to size_t would make it huge.
    fwrite(r->data, 1, static_cast<size_t>(r->len > 0 ? r->len : 0), stdout);
    free(r);
    return 0;
}

// The length sent is strlen of TEXT, so the terminating NUL is not counted and no newline is
// added.
int cmd_write(const args &a)
{
    if (!a.need(2))
        return 2;
    fs_write_file_msg_reply_t *r = fs_write_file(
        a.node, a.w(0), static_cast<int>(a.num("--flags", 0)), static_cast<int>(a.num("--mode", 0644)),
        static_cast<int>(a.num("--pos", 0)), a.w(1), static_cast<int>(strlen(a.w(1))));
    printf("err: %d\nlen: %d\n", r->err, r->len);
    free(r);
    return 0;
}

int cmd_rename(const args &a)
{
    if (!a.need(2))
        return 2;
    printf("err: %d\n", fs_rename_file(a.node, a.w(0), a.w(1)));
    return 0;
}

int cmd_rm(const args &a)
{
    if (!a.need(1))
        return 2;
    printf("err: %d\n", fs_rm_file(a.node, a.w(0), a.opt("--dirs") != nullptr));
    return 0;
}

int cmd_hostname(const args &a)
{
    if (!a.need(1))
        return 2;
    printf("err: %d\n", os_set_hostname_work(a.node, a.w(0)));
    return 0;
}

int cmd_ping(const args &a)
{
    if (!a.need(2))
        return 2;
    // The vector starts zero-filled, so the text printed below is an empty string if os_ping
    // stores nothing.
    std::vector<char> out(FS_OUTPUT_MAX);
    int status = 0;
    // Without --port the node number is put above seven zero bits: node 3 gives 384.
    qor_u32 port = static_cast<qor_u32>(a.num("--port", static_cast<long>(a.node) << 7));
    int ok = os_ping(out.data(), static_cast<int>(out.size()), port, a.w(0), a.w(1),
                     static_cast<qor_u32>(a.num("--count", 1)), static_cast<qor_u32>(a.num("--timeout", 0)),
                     static_cast<qor_u32>(a.num("--size", 0)), a.opt("--no-fragment") != nullptr, &status);
    printf("ok: %d\nping_exit_code: %d\n%s", ok, status, out.data());
    return 0;
}

int cmd_stress(const args &a)
{
    if (!a.need(1))
        return 2;
    std::string what = a.words[0];
    // "start" without DST makes need(2) print its message and return false. The word then matches
    // neither "stop" nor "status" and ends in the last branch, which returns 2.
    if (what == "start" && a.need(2))
        printf("ok: %d\n", os_rc_stress_start(a.node, a.w(1)));
    else if (what == "stop")
        printf("ok: %d\n", os_rc_stress_stop(a.node));
    else if (what == "status") {
        time_t start = 0, stop = 0;
        qor_u64 bytes = 0;
        // Zero-filled so that the connection_error line prints as empty when no text is stored.
        char err[OS_ERRMSG_LEN] = {};
        int ok = os_rc_stress_status(a.node, &start, &stop, &bytes, err);
        printf("ok: %d\nstart: %lld\nstop: %lld\nbytes: %llu\nconnection_error: %s\n", ok,
               static_cast<long long>(start), static_cast<long long>(stop),
               static_cast<unsigned long long>(bytes), err);
    } else
        return 2;
    return 0;
}

int cmd_time(const args &a)
{
    printf("current_time: %lld\n", static_cast<long long>(os_get_time(a.node)));
    return 0;
}

int cmd_settime(const args &a)
{
    if (!a.need(1))
        return 2;
    printf("ok: %d\n", os_set_time(a.node, static_cast<time_t>(strtoll(a.w(0), nullptr, 0))));
    return 0;
}

int cmd_version(const args &a)
{
    if (!a.need(1))
        return 2;
    char *out = os_get_versioninfo(a.node, a.w(0), a.opt("--altroot") != nullptr);
    // A null result prints "failed"; free accepts null, so both cases share the line below.
    printf("%s%s", out != nullptr ? "" : "failed\n", out != nullptr ? out : "");
    free(out);
    return 0;
}

int cmd_ioctl(const args &a)
{
    if (!a.need(2))
        return 2;
    std::vector<char> data = from_hex(a.opt("--hex", ""));
    // The first length and pointer pair is left empty, and the bytes from --hex go into the
    // second. NUM is read with base 0, so 0x forms work.
    fs_ioctl_file_msg_reply_t *r = fs_ioctl_file(a.node, a.w(0), static_cast<int>(strtol(a.w(1), nullptr, 0)),
                                                 0, nullptr, static_cast<int>(data.size()), data.data());
    printf("err: %d\nlen: %d\n", r->err, r->len);
    if (r->len > 0)
        print_hex(r->data, r->len);
    free(r);
    return 0;
}

// Here failure comes as a null pointer instead of an err field, so it is checked before any field
// is read and gives exit status 1.
int cmd_settings(const args &a)
{
    os_get_ide_state_reply_msg_t *r = os_get_ide_state(a.node);
    if (r == nullptr) {
        printf("failed\n");
        return 1;
    }
    printf("tzfile: %s\nqor_vvadmin: %s\ncli_onnode_disabled_present: %d\ncimserver_disabled_present: %d\n"
           "online_flag: %s\n",
           r->tzfile, r->qor_vvadmin, r->cli_onnode_disabled_present, r->cimserver_disabled_present,
           r->online_flag);
    free(r);
    return 0;
}

// Builds the request by hand: a 32-bit count in the host's byte order, then each word with its
// NUL. "reconf a bc" sends the count 2 and 5 bytes of text, 9 bytes in total. With --first the
// count is -1.
int cmd_reconf(const args &a)
{
    std::vector<char> data(sizeof(qor_i32));
    qor_i32 count = a.opt("--first") != nullptr ? -1 : static_cast<qor_i32>(a.words.size());
    memcpy(data.data(), &count, sizeof(count));
    // The + 1 takes in the NUL that c_str() guarantees; it is what separates one word from the
    // next.
    for (const std::string &s : a.words)
        data.insert(data.end(), s.c_str(), s.c_str() + s.size() + 1);
    return send_raw(a.node, FS_MSG_RELOAD_CONF, FS_MSG_VERSION, data);
}

int cmd_stat(const args &a)
{
    if (!a.need(1))
        return 2;
    fs_stat_msg_reply_t *r = fs_stat(a.node, a.w(0));
    qor_u64 words[4];
    // Copied out instead of read in place, so that the alignment of data inside the reply does not
    // matter.
    memcpy(words, r->data, sizeof(words));
    printf("err: %d\nlen: %d\nf_type: 0x%llx\nf_bsize: %llu\nf_blocks: %llu\n", r->err, r->len,
           static_cast<unsigned long long>(words[0]), static_cast<unsigned long long>(words[1]),
           static_cast<unsigned long long>(words[2]));
    free(r);
    return 0;
}

// Takes its input from options alone, so there is no need() check: code 0, version 1 and no data
// unless given.
int cmd_raw(const args &a)
{
    return send_raw(a.node, static_cast<qor_u32>(a.num("--code", 0)), static_cast<qor_u32>(a.num("--ver", 1)),
                    from_hex(a.opt("--hex", "")));
}

// One row ties a name to its function and its usage line. Both main and usage() walk the table, so
// a new subcommand is a new row, plus an entry in is_flag for each option that has no value.
struct subcommand {
    const char *name;
    int (*run)(const args &);
    const char *usage;
};

const subcommand subcommands[] = {
    {"ls", cmd_ls, "ls DIR [--token T]"},
    {"read", cmd_read, "read FILE [--pos P] [--len L]"},
    {"write", cmd_write, "write FILE TEXT [--pos P] [--mode M] [--flags F]"},
    {"rename", cmd_rename, "rename FROM TO"},
    {"rm", cmd_rm, "rm NAME [--dirs]"},
    {"hostname", cmd_hostname, "hostname SERNUM"},
    {"ping", cmd_ping, "ping SRC DST [--count C] [--timeout T] [--size S] [--no-fragment] [--port P]"},
    {"stress", cmd_stress, "stress start DST | stop | status"},
    {"time", cmd_time, "time"},
    {"settime", cmd_settime, "settime SECONDS"},
    {"version", cmd_version, "version PKG [--altroot]"},
    {"ioctl", cmd_ioctl, "ioctl FILE NUM [--hex DATA]"},
    {"settings", cmd_settings, "settings"},
    {"reconf", cmd_reconf, "reconf [ARG...] | reconf --first"},
    {"stat", cmd_stat, "stat FILESYS"},
    {"raw", cmd_raw, "raw --code C --ver V [--hex DATA]"},
};

int usage()
{
    fprintf(stderr, "usage: nodefs --node N CODE ARGS...\n");
    for (const subcommand &s : subcommands)
        fprintf(stderr, "  %s\n", s.usage);
    return 2;
}

// Names the options that stand alone. Any other option takes the next argument as its value, so a
// flag left out here would swallow the word behind it.
bool is_flag(const std::string &o)
{
    return o == "--dirs" || o == "--altroot" || o == "--first" || o == "--no-fragment";
}

} // namespace

int main(int argc, char **argv)
{
    args a;
    int i = 1;
    // Four is the least that holds the program name, --node, N and CODE, so argv[1] to argv[3]
    // exist below.
    if (argc < 4 || strcmp(argv[i], "--node") != 0)
        return usage();
    a.node = static_cast<node_t>(atoi(argv[i + 1]));
    std::string code = argv[i + 2];
    for (i += 3; i < argc; i++) {
        std::string w = argv[i];
        // Two dashes are needed to make an option, so a negative number such as -1 stays a word.
        if (w.rfind("--", 0) == 0 && is_flag(w))
            a.opts.emplace_back(w, "1");
        else if (w.rfind("--", 0) == 0 && i + 1 < argc)
            a.opts.emplace_back(w, argv[++i]);
        else
            a.words.push_back(w);
    }
    for (const subcommand &s : subcommands)
        if (code == s.name) {
            // The setup waits until the name has matched, so an unknown subcommand ends in the
            // usage text without it.
            sc_open();
            log_message_init();
            int rc = s.run(a);
            // 2 is the commands' sign for wrong arguments. usage() returns 2 as well, so the exit
            // status stays the same.
            return rc == 2 ? usage() : rc;
        }
    return usage();
}
