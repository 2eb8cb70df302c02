// The system-log monitor: follows the monitored log file in whole-line
// chunks, runs the rules and the DIMM ECC passes over each chunk under
// hulmad_config_mutex and rolls the large system logs.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "em_components.h"
#include "em_text.h"
#include "hulmad_cecc.h"
#include "hulmad_monitor.h"
#include "hulmad_opts.h"
#include "hulmad_syslog.h"
#include "qor_clus.h"
#include "qor_node_root.h"
#include "qor_node_utils.h"
#include "qor_print.h"

namespace {

// Tails a log by byte offset and turns matching lines into rule reports. syslog_handler opens the
// file, polls its size, reads from lastlen and gives each cleaned chunk to the rules, where
// find_re rebases the match offsets, keeps a copy of the line and reports it at once or counts it
// for later. At end of file roll_logs may rename the logs, after which the handler opens the
// monitored name anew. The rule state is used under hulmad_config_mutex, which option_text and
// roll_logs take themselves, so the handler calls them with it free.
constexpr size_t read_max = SYSLOG_BUFLEN - 1;

const char *const rolled_logs[] = {"/var/log/auth.log", "/var/log/daemon.log", "/var/log/debug",
                                   "/var/log/kern.log", "/var/log/mcelog",     "/var/log/messages",
                                   "/var/log/syslog",   "/var/log/user.log"};

// The position outlives the descriptor: lastlen and last_inode stay set over a reopen, so reading
// goes on where it stopped if the name still leads to the same file.
struct tail {
    int fd = -1;
    off_t lastlen = 0;
    ino_t last_inode = 0;
    unsigned nowork_count = 0; // 4 bits
    // Starts at 255 so that the first failure wraps it to 0 and posts an event; the next 255
    // failures are silent, and the one after posts again.
    unsigned char errcnt = 255;
    std::string name;
    char buf[SYSLOG_BUFLEN];

    void report(const char *op)
    {
        // Saved first because later calls may change errno. For the same reason callers report
        // before they close the file.
        int err = errno;
        if (++errcnt != 0)
            return;
        (void)evt_comp_printf(EVT_SEV_DEGRADED, EVT_NOTIFY_CLASS, EVT_NOTIFY_COMP, COMP_SW_OS,
                              cluster_my_node_id(), COMP_UNDEFINED, 0,
                              "Could not %s syslog file %s.  Error %d.", op, name.c_str(), err);
    }
    void close_file()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

// Copies the string while the mutex is held, so the caller's text does not depend on the option
// staying unchanged afterwards.
std::string option_text(int index, const char *fallback)
{
    qor_mutex_enter(&hulmad_config_mutex);
    const char *v = hulmadOptions.pOptDesc[index].optArg.argString;
    std::string out = v != nullptr ? v : fallback;
    qor_mutex_exit(&hulmad_config_mutex);
    return out;
}

// Blanks for bytes that are neither a newline nor printable; the chunk's
// length after the cut of a full read behind its last newline.
size_t clean_chunk(char *buf, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        auto c = static_cast<unsigned char>(buf[i]);
        // NUL bytes become blanks as well; otherwise the string searches on the chunk would stop
        // at the first one.
        if (c != '\n' && (c < 32 || c > 126))
            buf[i] = ' ';
    }
    // Only a full read is cut. If its last newline is at index 99, 100 bytes are kept and the
    // handler reads the rest again from the new offset; without any newline the whole read is
    // kept.
    if (n == read_max) {
        for (size_t i = n; i > 0; i--) {
            if (buf[i - 1] == '\n') {
                n = i;
                break;
            }
        }
    }
    buf[n] = '\0';
    return n;
}

// Keeps the rule's own copy of the text from the message start to the end
// of its line (and of the match), for a report made after the buffer is reused.
void keep_line(re_ent_t *rule, const char *start, size_t match_end)
{
    size_t len = strcspn(start, "\n");
    // A pattern may match across a newline, and the offsets in re_match must stay inside the copy.
    if (len < match_end)
        len = match_end;
    if (rule->re_line_sz < len + 1) {
        free(rule->re_line);
        rule->re_line = static_cast<char *>(malloc_or_die(len + 1));
        rule->re_line_sz = len + 1;
    }
    memcpy(rule->re_line, start, len);
    rule->re_line[len] = '\0';
    // Set each time, since re_line may just have been reallocated. The offsets in re_match count
    // from this start.
    rule->re_found = rule->re_line;
}

// The log's dates have no year, so it is taken from now. A line of Dec 31 read on Jan 1 would land
// almost a year ahead; more than a day ahead moves it back one year. A text that does not begin
// with a month name yields now.
time_t message_time(const char *text, time_t now)
{
    struct tm tm;
    localtime_r(&now, &tm);
    (void)strptime(text, "%b %d %T", &tm);
    // Lets mktime work out daylight saving for the message's own date instead of using today's.
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    if (t > now + 86400) {
        tm.tm_year -= 1;
        tm.tm_isdst = -1;
        t = mktime(&tm);
    }
    return t;
}

void report(re_ent_t *rule)
{
    // The message must be built first, so that the callback finds it in re_msg.
    insert_msg(rule, rule->re_found, rule->re_match);
    syslog_cb[rule->re_hdl](rule);
}

} // namespace

extern "C" {

// Makes re_msg hold at least size bytes and discards the old content when it grows. The 80 spare
// bytes save later calls: a request for 100 allocates 180, which then serves requests up to 179.
void alloc_new_msg(re_ent_t *rule, size_t size)
{
    if (rule->re_msg_sz > size)
        return;
    free(rule->re_msg);
    rule->re_msg = static_cast<char *>(malloc_or_die(size + 80));
    rule->re_msg_sz = size + 80;
}

// Expands the rule's display template into re_msg: #0 to #9 insert a match group, ## gives one #,
// and other characters are copied. With group 1 as "sda", "disk #1: ##2" becomes "disk sda: #2".
// Without a template the message is the line itself.
void insert_msg(re_ent_t *rule, const char *text, const regmatch_t *groups)
{
    size_t text_len = strcspn(text, "\n");
    const char *t = rule->re_display;
    auto group = [&](int n, size_t &len) -> const char * {
        const regmatch_t &g = groups[n];
        // A group that took no part in the match has offset -1 and expands to nothing.
        if (g.rm_so < 0 || g.rm_eo < g.rm_so) {
            len = 0;
            return text;
        }
        len = static_cast<size_t>(g.rm_eo - g.rm_so);
        return text + g.rm_so;
    };
    if (t == nullptr) {
        alloc_new_msg(rule, text_len + 1);
        memcpy(rule->re_msg, text, text_len);
        rule->re_msg[text_len] = '\0';
        return;
    }
    // The first pass only measures, starting at 1 for the NUL; the example above needs 13. Both
    // passes must treat the template alike, or the second would write past the buffer.
    size_t need = 1;
    for (const char *p = t; *p != '\0'; p++) {
        if (p[0] == '#' && p[1] >= '0' && p[1] <= '9') {
            size_t len;
            (void)group(p[1] - '0', len);
            need += len;
            p++;
        } else {
            if (p[0] == '#' && p[1] == '#')
                p++;
            need++;
        }
    }
    alloc_new_msg(rule, need);
    char *out = rule->re_msg;
    for (const char *p = t; *p != '\0'; p++) {
        if (p[0] == '#' && p[1] >= '0' && p[1] <= '9') {
            size_t len;
            const char *g = group(p[1] - '0', len);
            memcpy(out, g, len);
            out += len;
            p++;
        } else {
            if (p[0] == '#' && p[1] == '#')
                p++;
            *out++ = *p;
        }
    }
    *out = '\0';
}

// Gives the caller an allocated copy of group n, which the caller must free; an unmatched group
// yields an empty string. The offsets are applied to re_found, so they must belong to the same
// match.
void getparam(re_ent_t *rule, char **out, int n)
{
    const regmatch_t &g = rule->re_match[n];
    size_t len = g.rm_so >= 0 && g.rm_eo >= g.rm_so ? static_cast<size_t>(g.rm_eo - g.rm_so) : 0;
    char *p = static_cast<char *>(malloc_or_die(len + 1));
    if (len > 0)
        memcpy(p, rule->re_found + g.rm_so, len);
    p[len] = '\0';
    *out = p;
}

// Reports or counts each match of one rule in the chunk. Offsets from regexec count from pos,
// while those stored in the rule count from the start of the message.
void find_re(char *buf, re_ent_t *rule, time_t now)
{
    char *pos = buf;
    while (*pos != '\0') {
        regmatch_t m[RE_MATCH_CT];
        if (regexec(&rule->re, pos, RE_MATCH_CT, m, 0) != 0)
            return;
        char *match = pos + m[0].rm_so;
        char *start = match;
        // A pattern may begin with the newline before its line; the message then starts behind it.
        // Otherwise the walk goes back to the line's start, but not before pos, where the previous
        // match ended.
        if (*match == '\n') {
            start = match + 1;
        } else {
            while (start > pos && start[-1] != '\n')
                start--;
        }
        char *end = pos + m[0].rm_eo;
        // An empty match moves one byte on, so the search ends.
        char *next = m[0].rm_eo > m[0].rm_so ? end : end + 1;
        // In "abc\nxyz ERR 5" a match at 8 to 13 with a group at 12 to 13 has its line start at 4.
        // The stored offsets become 0 to 9 and 8 to 9, so group 0 covers the line from its start
        // to the match's end.
        regoff_t shift = static_cast<regoff_t>(start - pos);
        rule->re_match[0].rm_so = 0;
        // An empty match in front of a newline ends before start, which would give a negative
        // length.
        rule->re_match[0].rm_eo = end >= start ? static_cast<regoff_t>(end - start) : 0;
        for (int i = 1; i < RE_MATCH_CT; i++) {
            if (m[i].rm_so < 0) {
                rule->re_match[i].rm_so = rule->re_match[i].rm_eo = -1;
            } else {
                rule->re_match[i].rm_so = m[i].rm_so - shift;
                rule->re_match[i].rm_eo = m[i].rm_eo - shift;
            }
        }
        keep_line(rule, start, static_cast<size_t>(rule->re_match[0].rm_eo));
        if (rule->re_freq == 0) {
            report(rule);
            rule->re_evt_ct = 0;
        } else if (rule->re_evt_ct > 0 && rule->re_next_time < message_time(start, now)) {
            report(rule);
            rule->re_evt_ct = 1;
        } else {
            rule->re_evt_ct++;
        }
        // An empty match at the very end puts next behind the NUL, where the loop must not read.
        if (next > buf + strlen(buf))
            return;
        pos = next;
    }
}

void parse_syslog_output_for_re(char *buf)
{
    if (re_list == nullptr)
        return;
    time_t now = hm_now();
    for (int i = 0; i < re_list->rl_used_ct; i++)
        find_re(buf, &re_list->rle[i], now);
    // Hits that were only counted are reported here once their time has passed, even if no further
    // line matches. Their text comes from the copy in re_line, since the chunk they came from may
    // be gone.
    for (int i = 0; i < re_list->rl_used_ct; i++) {
        re_ent_t *rule = &re_list->rle[i];
        if (rule->re_evt_ct > 0 && rule->re_next_time < now && rule->re_found != nullptr)
            report(rule);
    }
}

int board_series_cache = -1;

// Reads the hexadecimal series once and keeps it; -1 means not read yet. A failed open is kept as
// 0, so it is neither tried nor printed again.
int get_board_series(void)
{
    int &series = board_series_cache;
    if (series != -1)
        return series;
    const char *path = "/proc/bios/boardseries";
    int fd = open(qor_node_file(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        qor_print("Error opening %s\n", path);
        series = 0;
        return series;
    }
    char text[11] = "";
    ssize_t n = read(fd, text, 10);
    close(fd);
    text[n > 0 ? n : 0] = '\0';
    series = static_cast<int>(strtol(text, nullptr, 16));
    return series;
}

// The machine-check daemon's process, only while that pid is still it.
static pid_t mcelog_pid()
{
    FILE *f = fopen(qor_node_file("/var/run/mcelog.pid").c_str(), "r");
    if (f == nullptr)
        return 0;
    int pid = 0;
    if (fscanf(f, "%d", &pid) != 1)
        pid = 0;
    fclose(f);
    // Returning 0 for anything not positive keeps such a value away from kill, where 0 or a
    // negative pid addresses process groups.
    if (pid <= 0)
        return 0;
    char comm[64] = "";
    std::string path = "/proc/" + std::to_string(pid) + "/comm";
    FILE *c = fopen(path.c_str(), "r");
    if (c == nullptr)
        return 0;
    if (fgets(comm, sizeof comm, c) == nullptr)
        comm[0] = '\0';
    fclose(c);
    comm[strcspn(comm, "\n")] = '\0';
    return strcmp(comm, "mcelog") == 0 ? pid : 0;
}

int roll_logs(void)
{
    qor_mutex_enter(&hulmad_config_mutex);
    int keep = hulmadOptions.pOptDesc[INDEX_OPT_KEEP_COUNT].optArg.argInt;
    const char *opt = hulmadOptions.pOptDesc[INDEX_OPT_LOG_FILE].optArg.argString;
    std::string monitored = opt != nullptr ? opt : "/var/log/messages";
    qor_mutex_exit(&hulmad_config_mutex);
    bool rolled = false, was_monitored = false, mcelog = false;
    for (const char *log : rolled_logs) {
        std::string name = qor_node_file(log);
        struct stat st;
        if (stat(name.c_str(), &st) != 0 || st.st_size <= ROLL_SIZE)
            continue;
        char from[4096], to[4096];
        // Goes from the oldest copy down, so each name is free or expendable when it is taken.
        // With keep at 5, .3 becomes .4, then .2, .1 and .0 move up, and the log becomes .0, which
        // leaves five copies.
        for (int i = keep - 2; i >= 0; i--) {
            snprintf(from, sizeof from, "%s.%d", name.c_str(), i);
            snprintf(to, sizeof to, "%s.%d", name.c_str(), i + 1);
            (void)rename(from, to);
        }
        snprintf(to, sizeof to, "%s.0", name.c_str());
        (void)rename(name.c_str(), to);
        rolled = true;
        if (monitored == log)
            was_monitored = true;
        if (strcmp(log, "/var/log/mcelog") == 0)
            mcelog = true;
    }
    // A renamed file stays open in its writer, which would go on filling the old copy; the signal
    // makes mcelog open its log again, and the reload below does the same for the system logger.
    if (mcelog) {
        pid_t pid = mcelog_pid();
        if (pid > 0)
            (void)kill(pid, SIGUSR1);
    }
    if (rolled)
        (void)qor_node_shell("/etc/init.d/sysklogd reload-or-restart");
    // 1 tells the handler that its open file now has another name.
    return was_monitored ? 1 : 0;
}

int syslog_handler(void *)
{
    tail t;
    for (;;) {
        t.name = option_text(INDEX_OPT_LOG_FILE, "/var/log/messages");
        t.fd = open(qor_node_file(t.name.c_str()).c_str(), O_RDONLY | O_CLOEXEC);
        if (t.fd < 0) {
            // A missing file can be normal for a moment after a roll, so it is waited for without
            // an event.
            if (errno == ENOENT)
                t.lastlen = 0;
            else
                t.report("open");
            if (hm_wait(SYSLOG_POLL) == 0)
                return 0;
            continue;
        }
        struct stat st;
        if (fstat(t.fd, &st) != 0) {
            t.report("stat");
            t.close_file();
            if (hm_wait(SYSLOG_POLL) == 0)
                return 0;
            continue;
        }
        // The first open starts at the end, so lines from before the start are not reported. A
        // different inode later means a new file, of which at most the last NEW_FILE_TAIL bytes
        // are read.
        if (t.last_inode == 0) {
            t.lastlen = st.st_size;
            t.last_inode = st.st_ino;
        } else if (st.st_ino != t.last_inode) {
            t.last_inode = st.st_ino;
            t.lastlen = st.st_size > NEW_FILE_TAIL ? st.st_size - NEW_FILE_TAIL : 0;
        }
        bool reopen = false;
        while (!reopen) {
            if (hm_wait(SYSLOG_POLL) == 0) {
                t.close_file();
                return 0;
            }
            const char *failed = nullptr;
            if (fstat(t.fd, &st) != 0) {
                failed = "stat";
            } else if (st.st_size == t.lastlen) {
                // After TAIL_REOPEN_CT polls without growth the name is opened again, which finds
                // a file put in place of the open one and picks up a changed log file option.
                t.nowork_count = (t.nowork_count + 1) % TAIL_REOPEN_CT;
                if (t.nowork_count == 0) {
                    t.close_file();
                    break;
                }
                continue;
            } else {
                for (;;) {
                    // Each read needs its own seek, because the cut in clean_chunk can leave the
                    // file position beyond lastlen.
                    if (lseek(t.fd, t.lastlen, SEEK_SET) < 0) {
                        failed = "lseek";
                        break;
                    }
                    ssize_t n = read(t.fd, t.buf, read_max);
                    if (n < 0) {
                        failed = "read";
                        break;
                    }
                    if (n == 0) {
                        // Rolling waits until a read finds the end of the file, so the text up to
                        // there has been handled before the name moves.
                        if (roll_logs() != 0) {
                            t.close_file();
                            if (hm_wait(SYSLOG_POLL) == 0)
                                return 0;
                            reopen = true;
                        }
                        break;
                    }
                    size_t len = clean_chunk(t.buf, static_cast<size_t>(n));
                    qor_mutex_enter(&hulmad_config_mutex);
                    parse_syslog_output_for_re(t.buf);
                    if (get_board_series() > 0x8FF)
                        parse_syslog_output_for_mcelog(t.buf);
                    parse_syslog_output_for_asiclog(t.buf);
                    qor_mutex_exit(&hulmad_config_mutex);
                    // Advances by the kept length, not by the bytes read, so a line cut off at the
                    // end of a full chunk is read whole next time.
                    t.lastlen += static_cast<off_t>(len);
                }
            }
            if (failed != nullptr) {
                t.report(failed);
                t.close_file();
                if (hm_wait(SYSLOG_POLL) == 0)
                    return 0;
                reopen = true;
            }
        }
    }
}

} // extern "C"
