// The generation side log: one text line per TOC generation read at
// start-up or written to memory or disk, in the file that the touch file
// "generation_log_filename" names.  The TOC paths only queue a line; a
// thread of its own writes them, one write call per line, in queue order.
// The file is opened for appending, never through a link and only when it
// is a regular file.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "qor_lock.h"
#include "qor_print.h"
#include "qor_thread.h"
#include "toc_read.h"
#include "toc_update.h"
#include "wextor_paths.h"

extern "C" {

typedef struct generation_log_entry {
    struct timeval gle_time;
    uint32_t gle_generation;
    bool gle_todisk;
    bool gle_isread;
    struct generation_log_entry *gle_next;
} generation_log_entry_t;

int generation_log_file = -1;
qor_mutex_t generation_log_mtx;
qor_cv_t generation_log_cv;

} // extern "C"

namespace {

constexpr size_t line_max = 1024;
constexpr size_t name_max = 1023;

generation_log_entry_t *queue_head;
generation_log_entry_t **queue_tail = &queue_head;

// The first line of the touch file, cut at its newline; empty when none.
std::string named_file()
{
    std::string touch = qor_node_file(WEXTOR_TOUCH_DIR "generation_log_filename");
    FILE *f = fopen(touch.c_str(), "re");
    if (f == nullptr)
        return {};
    char name[name_max + 1] = {};
    if (fgets(name, sizeof name, f) == nullptr)
        name[0] = '\0';
    fclose(f);
    name[strcspn(name, "\n")] = '\0';
    return name;
}

int open_regular_for_append(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, O_APPEND) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void write_line(const generation_log_entry_t &e)
{
    char line[line_max];
    time_t secs = e.gle_time.tv_sec;
    struct tm local;
    localtime_r(&secs, &local);
    size_t n = strftime(line, sizeof line, "%Y-%m-%d %T %Z", &local);
    int more =
        snprintf(line + n, sizeof line - n, " %s generation %u %s %s\n", e.gle_isread ? "Read" : "Write",
                 e.gle_generation, e.gle_isread ? "from" : "to", e.gle_todisk ? "disk" : "memory");
    if (more > 0)
        n += static_cast<size_t>(more) < sizeof line - n ? static_cast<size_t>(more) : sizeof line - n - 1;
    ssize_t w = write(generation_log_file, line, n);
    (void)w;
}

} // namespace

extern "C" {

int generation_log_flusher(void *)
{
    qor::mutex_guard g(&generation_log_mtx);
    for (;;) {
        while (queue_head == nullptr)
            qor_cv_wait(&generation_log_cv, &generation_log_mtx);
        while (generation_log_entry_t *e = queue_head) {
            queue_head = e->gle_next;
            write_line(*e);
            free(e);
        }
        queue_tail = &queue_head;
    }
    return 0;
}

void generation_log_init(void)
{
    qor_mutex_init(&generation_log_mtx);
    qor_cv_init(&generation_log_cv);
    std::string name = named_file();
    if (name.empty())
        return;
    qor_print("Side logging generation information to %s\n", name.c_str());
    int fd = open_regular_for_append(qor_node_file(name.c_str()));
    if (fd < 0) {
        qor_print("Unable to open file %s for writing; will not side log.\n", name.c_str());
        return;
    }
    generation_log_file = fd;
    qor_thread_create_detached(generation_log_flusher, nullptr);
}

void generation_log_write(int isread, int isdisk, uint32_t generation)
{
    if (generation_log_file < 0)
        return;
    auto *e = static_cast<generation_log_entry_t *>(calloc(1, sizeof(generation_log_entry_t)));
    QOR_ASSERT(e != nullptr);
    gettimeofday(&e->gle_time, nullptr);
    e->gle_generation = generation;
    e->gle_todisk = isdisk != 0;
    e->gle_isread = isread != 0;
    qor::mutex_guard g(&generation_log_mtx);
    *queue_tail = e;
    queue_tail = &e->gle_next;
    qor_cv_signal(&generation_log_cv);
}

} // extern "C"
