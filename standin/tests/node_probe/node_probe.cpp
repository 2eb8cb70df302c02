/*
 * qorsim_node_probe: the calls a node's programs make on their own node,
 * one per run, for the sandbox and host-mode tests.
 *   caps                  the CapEff line of this process
 *   year-ahead            settimeofday one year ahead, then the year
 *   year                  the year of time()
 *   raw-settime           clock_settime by raw system call: errno's name
 *   abswait               each absolute CLOCK_REALTIME wait 1 s ahead; "waited"
 *   sethostname NAME      sethostname: 0 or errno's name
 *   hostname              gethostname and uname's node name
 *   cat PATH              the bytes of PATH through fopen
 *   statfs PATH...        per path: block size, blocks available, fsid (hex)
 * Exit status 0 when the call behaved, else 1.
 */
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <string.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

timespec realtime_ahead(int s)
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec += s;
    return t;
}

int abswait()
{
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t c = PTHREAD_COND_INITIALIZER;
    pthread_mutex_lock(&m);
    timespec t = realtime_ahead(1);
    if (pthread_cond_timedwait(&c, &m, &t) != ETIMEDOUT)
        return 1;
    t = realtime_ahead(1);
    if (pthread_cond_clockwait(&c, &m, CLOCK_REALTIME, &t) != ETIMEDOUT)
        return 1;
    pthread_mutex_t held = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&held);
    pthread_t th;
    int rc = -1;
    struct arg {
        pthread_mutex_t *m;
        int *rc;
    } a{&held, &rc};
    pthread_create(
        &th, nullptr,
        [](void *p) -> void * {
            auto *x = static_cast<arg *>(p);
            timespec d = realtime_ahead(1);
            *x->rc = pthread_mutex_timedlock(x->m, &d);
            return nullptr;
        },
        &a);
    pthread_join(th, nullptr);
    if (rc != ETIMEDOUT)
        return 1;
    sem_t s;
    sem_init(&s, 0, 0);
    t = realtime_ahead(1);
    if (sem_timedwait(&s, &t) != -1 || errno != ETIMEDOUT)
        return 1;
    t = realtime_ahead(1);
    if (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &t, nullptr) != 0)
        return 1;
    puts("waited");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "caps") {
        FILE *f = fopen("/proc/self/status", "r");
        char line[256];
        while (f && fgets(line, sizeof(line), f))
            if (strncmp(line, "CapEff:", 7) == 0)
                fputs(line, stdout);
        return f ? 0 : 1;
    }
    if (cmd == "year" || cmd == "year-ahead") {
        if (cmd == "year-ahead") {
            timeval tv;
            gettimeofday(&tv, nullptr);
            tv.tv_sec += 365 * 86400;
            if (settimeofday(&tv, nullptr) != 0) {
                printf("%s\n", strerrorname_np(errno));
                return 1;
            }
        }
        time_t now = time(nullptr);
        tm t;
        gmtime_r(&now, &t);
        printf("%d\n", t.tm_year + 1900);
        return 0;
    }
    if (cmd == "raw-settime") {
        timespec t = realtime_ahead(0);
        long rc = syscall(SYS_clock_settime, CLOCK_REALTIME, &t);
        printf("%s\n", rc == 0 ? "0" : strerrorname_np(errno));
        return rc == 0 ? 1 : 0;
    }
    if (cmd == "abswait")
        return abswait();
    if (cmd == "sethostname" && argc == 3) {
        int rc = sethostname(argv[2], strlen(argv[2]));
        printf("%s\n", rc == 0 ? "0" : strerrorname_np(errno));
        return 0;
    }
    if (cmd == "hostname") {
        char h[256] = {};
        utsname u;
        gethostname(h, sizeof(h) - 1);
        uname(&u);
        printf("%s %s\n", h, u.nodename);
        return 0;
    }
    if (cmd == "cat" && argc == 3) {
        FILE *f = fopen(argv[2], "r");
        if (!f)
            return 1;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            fwrite(buf, 1, n, stdout);
        fclose(f);
        return 0;
    }
    if (cmd == "statfs" && argc >= 3) {
        for (int i = 2; i < argc; i++) {
            struct statfs s;
            if (statfs(argv[i], &s) != 0)
                return 1;
            unsigned long long id = 0;
            memcpy(&id, &s.f_fsid, sizeof id);
            printf("%llu %llu %llx\n", static_cast<unsigned long long>(s.f_bsize),
                   static_cast<unsigned long long>(s.f_bavail), id);
        }
        return 0;
    }
    fputs("usage: qorsim_node_probe caps|year|year-ahead|raw-settime|abswait|sethostname NAME|hostname|cat "
          "PATH|statfs PATH...\n",
          stderr);
    return 2;
}
