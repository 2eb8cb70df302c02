// The node health monitors in this process as node 1 of a simulated
// cluster: a temporary node root, a stepped clock, file-system statistics
// and shell texts of the test's own, and the events read back from the
// simulated event manager.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "em_evt.h"
#include "em_post.h"
#include "hulmad_monitor.h"
#include "qor_node_root.h"
#include "qor_test_events.h"
#include "qor_test_tmp.h"
#include "sim_test.h"

namespace hm_mon {

// One event copied out of its raw message. A payload of 20 bytes gives two slots, and its last 4
// bytes appear only in bytes.
struct posted {
    int type;
    int severity;
    int evt_class;
    std::vector<qor_u64> slots; // the payload's 8-byte slots
    std::string bytes;          // the payload
};

// These variables are global because the hooks installed in SetUp capture nothing and reach them
// by name.
inline time_t clock_now = 1000000;
inline std::vector<unsigned> waits;
// How many waits return 1 before the hook returns 0: a value of 2 gives 1, 1, 0, and 0 from then
// on.
inline int waits_left = 0;
inline std::map<std::string, hm_fsstat_t> fs;
inline std::vector<std::string> shell;
// Called at every wait, with the count of earlier waits.
inline std::function<void(size_t)> on_wait;

class Monitors : public ::testing::Test {
protected:
    // The default mask 0x3 makes nodes 0 and 1. A derived fixture with its own options must
    // include node 1, which this process acts as.
    explicit Monitors(qorsim::SimClusterOptions o = {.nodes = 0x3}) : c{std::move(o)} {}

    void SetUp() override
    {
        ASSERT_TRUE(c.start());
        simtest::act_as_node(c, 1);
        sc_open();
        em_producer_init();
        // mkdtemp writes the final name into t, so root can be set only after it.
        std::string t = qor_test_tmp_template("hulmad_mon");
        ASSERT_NE(mkdtemp(t.data()), nullptr);
        root = t;
        qor_node_host.root = strdup(root.c_str());
        // Records the shell text without running it and reports success.
        qor_node_host.run_command = [](const char *text) {
            shell.emplace_back(text);
            return 0;
        };
        // Time moves only when the code waits or a test changes clock_now, so long intervals pass
        // at once.
        hm_clock = {[] { return clock_now; },
                    [](unsigned s) {
                        waits.push_back(s);
                        // Advanced before on_wait runs, so the callback sees the time after the
                        // wait and can change state for the next pass.
                        clock_now += s;
                        if (on_wait)
                            on_wait(waits.size() - 1);
                        return waits_left-- > 0 ? 1 : 0;
                    }};
        hm_statfs = [](const char *path, hm_fsstat_t *out) {
            auto it = fs.find(path);
            // A path the test did not enter in fs fails like a file system that cannot be queried.
            if (it == fs.end())
                return -1;
            *out = it->second;
            return 0;
        };
        clock_now = 1000000;
        waits.clear();
        shell.clear();
        // Tests must fill fs after SetUp, since entries made earlier are dropped here.
        fs.clear();
        force_flushcache = 0;
        on_wait = nullptr;
    }
    void TearDown() override
    {
        sc_close();
        std::string cmd = "rm -rf '" + root + "'";
        (void)system(cmd.c_str());
    }

    void put(const std::string &path, const std::string &text)
    {
        std::string full = root + path;
        // Creates each parent directory in turn: "/etc/a/b" makes etc, then etc/a. The search
        // starts past the slash after root, so path must begin with one. Directories that already
        // exist make mkdir fail harmlessly.
        for (size_t at = full.find('/', root.size() + 1); at != std::string::npos;
             at = full.find('/', at + 1))
            mkdir(full.substr(0, at).c_str(), 0755);
        // The temporary stream is closed at the end of the statement, so the file is complete when
        // put returns.
        std::ofstream(full, std::ios::binary) << text;
    }
    std::string get(const std::string &path) { return get_file(root + path); }
    static std::string get_file(const std::string &full)
    {
        // A file that does not exist reads as an empty string, just like an empty one.
        std::ifstream in(full, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Every event posted since the last call.
    std::vector<posted> events()
    {
        std::vector<posted> out;
        for (;;) {
            std::vector<char> e = qor_test_next_event(2);
            if (e.empty())
                return out;
            const auto *h = reinterpret_cast<const evt_t *>(e.data());
            posted p{h->type,
                     h->severity,
                     h->evt_class,
                     {},
                     std::string(e.data() + sizeof(evt_t), e.size() - sizeof(evt_t))};
            // Only whole slots are taken; memcpy is used because the buffer need not be aligned
            // for 8-byte reads.
            for (size_t at = sizeof(evt_t); at + 8 <= e.size(); at += 8) {
                qor_u64 v;
                memcpy(&v, e.data() + at, 8);
                p.slots.push_back(v);
            }
            out.push_back(p);
        }
    }
    // Drains the same queue as events(), so events returned by one are gone for the other.
    std::vector<int> types()
    {
        std::vector<int> t;
        for (const posted &p : events())
            t.push_back(p.type);
        return t;
    }

    qorsim::SimCluster c;
    std::string root;
};

} // namespace hm_mon
