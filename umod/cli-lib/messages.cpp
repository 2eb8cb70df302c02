/*
 * Selection of the user messages' wording.  Before init_perthread_messages
 * one process-wide value chooses; afterwards each thread has its own,
 * 0 (command line) for a thread that never set one.  When the thread key
 * cannot be made, the process-wide value stays in use.
 */
#include <stdint.h>

#include <mutex>

#include "qor_messages.h"

extern "C" {

int gui_msg;
qor_thread_key_t msg_fmt_key;
int key_initted;

static std::mutex msg_init_lock;

static bool msg_perthread(void)
{
    return __atomic_load_n(&key_initted, __ATOMIC_ACQUIRE) != 0;
}

void init_perthread_messages(void)
{
    std::lock_guard<std::mutex> g(msg_init_lock);
    if (!msg_perthread()) {
        if (qor_thread_key_create(&msg_fmt_key, nullptr) != 0)
            return;
        __atomic_store_n(&key_initted, 1, __ATOMIC_RELEASE);
    }
    qor_thread_setspecific(msg_fmt_key, nullptr);
}

void set_msg_fmt(int v)
{
    if (msg_perthread())
        qor_thread_setspecific(msg_fmt_key, reinterpret_cast<void *>(static_cast<intptr_t>(v)));
    else
        __atomic_store_n(&gui_msg, v, __ATOMIC_RELAXED);
}

int get_msg_fmt(void)
{
    if (msg_perthread())
        return qor_thread_getspecific(msg_fmt_key) != nullptr ? 1 : 0;
    return __atomic_load_n(&gui_msg, __ATOMIC_RELAXED);
}

const char *get_msg(int msgtype)
{
    if (msgtype < 0 || msgtype > MSG_LAST)
        return messages[MSG_LAST].msg;
    const msg_str_t &m = messages[msgtype];
    return get_msg_fmt() != 0 ? m.msg : m.cli_msg;
}

} // extern "C"
