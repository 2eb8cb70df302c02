/* Helpers of the libosdep tests. */
#include "osdep_test.h"
#include <alloca.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace osdep_test {

void threadsafe_death_tests()
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
}

void quiet_child()
{
    // Flushed first, so text still buffered goes to the old standard output and not into the
    // stream the test inspects.
    fflush(stdout);
    dup2(2, 1);
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

std::string capture_stdout(const std::function<void()> &body)
{
    fflush(stdout);
    int p[2];
    if (pipe(p) != 0)
        return "pipe failed";
    int saved = dup(1);
    dup2(p[1], 1);
    // Descriptor 1 is now the only write end. Putting the old output back therefore closes the
    // pipe, and the reader sees its end; with another write end open, the join would wait forever.
    close(p[1]);
    std::string text;
    // The pipe is emptied while body runs, because output larger than the pipe would otherwise
    // block body.
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof(buf))) > 0)
            text.append(buf, static_cast<size_t>(n));
    });
    body();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    reader.join();
    close(p[0]);
    return text;
}

stalled_stdout::stalled_stdout()
{
    fflush(stdout);
    int p[2];
    if (pipe(p) != 0)
        return;
    rd_ = p[0];
    /* Fill the pipe so that the next write blocks. */
    int fl = fcntl(p[1], F_GETFL);
    fcntl(p[1], F_SETFL, fl | O_NONBLOCK);
    char fill[4096];
    memset(fill, '#', sizeof(fill));
    ssize_t n;
    while ((n = write(p[1], fill, sizeof(fill))) > 0)
        prefill_ += static_cast<size_t>(n);
    // A 4096-byte write is refused as a whole when less room is left, so single bytes fill the
    // rest.
    while ((n = write(p[1], fill, 1)) > 0)
        prefill_ += static_cast<size_t>(n);
    // The flag belongs to the open pipe end and would be shared by descriptor 1, where a full pipe
    // must block and not fail with EAGAIN.
    fcntl(p[1], F_SETFL, fl);
    saved_ = dup(1);
    dup2(p[1], 1);
    close(p[1]);
    reader_ = std::thread([this] {
        qor_test::wait_or_fail([this] { return go_.load(); }, "the stalled output to be released");
        char buf[4096];
        ssize_t r;
        while ((r = read(rd_, buf, sizeof(buf))) > 0)
            text_.append(buf, static_cast<size_t>(r));
    });
}

stalled_stdout::~stalled_stdout()
{
    // After finish(), or when the pipe could not be made, there is no thread left to join.
    if (reader_.joinable())
        finish();
}

void stalled_stdout::release()
{
    go_.store(true);
}

std::string stalled_stdout::finish()
{
    // Released first, since the flush would otherwise block on the full pipe.
    release();
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    reader_.join();
    close(rd_);
    return text_.size() >= prefill_ ? text_.substr(prefill_) : text_;
}

namespace {

__attribute__((noinline)) bool run_if_deep_room(const std::function<void()> &fn)
{
    // The low 14 bits are the offset in a 16 KiB block; from 0x3000 (12288) on, 12 KiB lie below
    // the frame.
    uintptr_t fp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if ((fp & 0x3FFF) < 0x3000)
        return false;
    fn();
    return true;
}

__attribute__((noinline)) bool run_below(int pad_bytes, const std::function<void()> &fn)
{
    // The padding moves the callee's frame down; the barrier after the call keeps it from becoming
    // a tail call.
    volatile char *pad = static_cast<volatile char *>(alloca((size_t)pad_bytes + 16));
    pad[0] = 0;
    bool ran = run_if_deep_room(fn);
    asm volatile("" ::: "memory");
    return ran;
}

} // namespace

void in_one_stack_block(const std::function<void()> &fn)
{
    // Steps of 512 bytes up to 32256 cross the 4 KiB window of a block.
    for (int k = 0; k < 64; k++)
        if (run_below(k * 512, fn))
            return;
    ADD_FAILURE() << "no stack position with room";
}

bool wait_for(const std::function<bool()> &cond)
{
    for (int i = 0; i < 10000; i++) {
        if (cond())
            return true;
        usleep(1000);
    }
    return cond();
}

} // namespace osdep_test
