// Suppressed repetition of the TOC reader's messages: the last text printed
// under each key (a disk's WWN, a handle, a small constant) is kept, and a
// message equal to it is not printed again, so that the start-up loop's
// retries print each failure of a disk once.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "qor_hashtable.h"
#include "wextor_brief_print.h"

namespace {

constexpr int brief_buckets = 8191;
constexpr float brief_load = 0.75f;

hashtable_t *brief_table;
std::mutex brief_mtx; // the table is shared by the disk jobs

void *key_word(uint64_t key)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(key));
}

} // namespace

extern "C" {

int print_suppressed = 0;

void init_wextor_brief_print(void)
{
    std::lock_guard<std::mutex> g(brief_mtx);
    if (brief_table == nullptr)
        brief_table = create_int_hashtable(brief_buckets, brief_load);
}

void free_wextor_brief_print(void)
{
    std::lock_guard<std::mutex> g(brief_mtx);
    if (brief_table == nullptr)
        return;
    hashtable_itr_t it = hashtable_iterator(brief_table);
    while (hashtable_has_next(&it))
        free(hashtable_next(&it));
    delete_hashtable(brief_table);
    brief_table = nullptr;
}

void wextor_brief_print(uint64_t key, const char *format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);

    std::unique_lock<std::mutex> g(brief_mtx);
    if (brief_table != nullptr) {
        auto *last = static_cast<char *>(hashtable_get(brief_table, key_word(key)));
        if (last != nullptr && strcmp(last, text) == 0) {
            g.unlock();
            if (print_suppressed)
                qor_print("SUPPRESSED: %s", text);
            return;
        }
        char *copy = strdup(text);
        if (copy != nullptr)
            free(hashtable_put(brief_table, key_word(key), copy));
    }
    g.unlock();
    qor_print("%s", text);
}

} // extern "C"
