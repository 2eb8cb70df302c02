/*
 * A node's PCI functions.  `node pci N FILE` reads a description (a line
 * `base HEX`, the extended configuration area's base, 64 KiB aligned;
 * then one function a line, `B:D.F VVVV:DDDD [OFF=VALUE]...`, all hex,
 * OFF a dword offset below 4096; `#` starts a comment) and writes beneath
 * the node's tree:
 *   - /dev/pci.dump: each function's 4096 bytes of configuration space in
 *     lspci -xxxx form, for libpci's dump method;
 *   - /dev/mem: a sparse physical-memory image holding base >> 16 in the
 *     chipset word at 0xFE616400 and each function's 4096 bytes at base +
 *     (bus << 20 | dev << 15 | func << 12).
 * `node pci N set B:D.F OFF VALUE` changes one dword in both, the image in
 * place (a mapping or a sandbox's bind sees it).  The description, with
 * every change, is kept as STATE/nodes/<N>/pci.desc.  libpci links the
 * functions it reads in reverse order, so the dump lists them from the
 * highest to the lowest: its device list then runs in bus order.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>

#include "control.h"
#include "core.h"
#include "json.h"
#include "qorsim/util.h"

namespace qorsim {

namespace {

// Turns a text description of PCI functions into the files a node sees, for the commands
// registered at the end. The FILE form parses into a pci_desc and stores all of it; the set form
// parses the kept pci.desc again, changes one dword and stores that. No description stays in
// memory between commands, so pci.desc is the state, and what desc_text writes has to be readable
// by parse_desc. The dump and the memory image both take their bytes from space(), which keeps the
// two in agreement.
constexpr uint64_t chipset_word = 0xFE616400;
constexpr uint64_t chipset_end = 0xFE618000;
// Room for every address a key can hold: 256 buses of 32 devices of 8 functions of 4096 bytes make
// 0x10000000. The last one, ff:1f.7, starts at 0xFFFF000 and ends exactly at this size.
constexpr uint64_t area_size = 0x10000000;
constexpr size_t cfg_size = 4096;

// One function as described. Only the dwords that were named are held; space() supplies the rest,
// so an offset missing here reads as zero or as one of the bridge defaults.
struct pci_func {
    uint16_t vendor = 0, device = 0;
    std::map<uint32_t, uint32_t> dwords; // offset -> value
};

// The ordered key makes iteration run by bus, device and function, which desc_text keeps and
// dump_text reverses. has_base is separate because 0 is itself an acceptable base.
struct pci_desc {
    uint64_t base = 0;
    bool has_base = false;
    std::map<uint32_t, pci_func> funcs; // bus << 8 | dev << 3 | func
};

// Parses a whole token as hex, at most max, and leaves v alone on failure. Eighteen characters fit
// 0x and sixteen digits. A leading sign is refused by hand, since strtoull takes -1 and returns
// the largest value without an error.
bool hex(const std::string &t, uint64_t max, uint64_t &v)
{
    if (t.empty() || t.size() > 18)
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long x = strtoull(t.c_str(), &end, 16);
    if (errno != 0 || *end != '\0' || x > max || t[0] == '-' || t[0] == '+')
        return false;
    v = x;
    return true;
}

/* B:D.F, hex. */
bool parse_bdf(const std::string &t, uint32_t &key)
{
    // Packs the address into one key: 01:02.3 gives 1 << 8 | 2 << 3 | 3 = 0x113. The limits 0xFF,
    // 0x1F and 7 keep each part within its own bits, so two addresses cannot share a key. An empty
    // part fails in hex().
    size_t c = t.find(':'), d = t.find('.');
    uint64_t b, dv, f;
    if (c == std::string::npos || d == std::string::npos || d < c || !hex(t.substr(0, c), 0xFF, b) ||
        !hex(t.substr(c + 1, d - c - 1), 0x1F, dv) || !hex(t.substr(d + 1), 7, f))
        return false;
    key = static_cast<uint32_t>(b << 8 | dv << 3 | f);
    return true;
}

// The highest offset taken is 0xFFC, so a dword ends within the 4096 bytes and space() can copy it
// without a bounds check. An offset such as 0x42, not a multiple of 4, is refused.
bool parse_dword(const std::string &off, const std::string &val, uint32_t &o, uint32_t &v)
{
    uint64_t a, x;
    if (!hex(off, cfg_size - 4, a) || a % 4 != 0 || !hex(val, 0xFFFFFFFF, x))
        return false;
    o = static_cast<uint32_t>(a);
    v = static_cast<uint32_t>(x);
    return true;
}

// Stops at the first bad line, with its number in why; d is then partly filled, so the callers
// drop it. The base line may stand anywhere, and a second one replaces the first.
bool parse_desc(const std::string &text, pci_desc &d, std::string &why)
{
    std::istringstream in(text);
    int no = 0;
    for (std::string line; std::getline(in, line);) {
        no++;
        line = line.substr(0, line.find('#'));
        std::istringstream ws(line);
        std::vector<std::string> w;
        for (std::string t; ws >> t;)
            w.push_back(t);
        if (w.empty())
            continue;
        const std::string at = "line " + std::to_string(no) + ": ";
        uint64_t v;
        if (w[0] == "base") {
            // The whole area is checked, not just its start, so that no function's page can cover
            // the chipset word. The highest base accepted is 0xEE610000; with 0xEE620000 the area
            // would end at 0xFE620000, beyond the word.
            if (w.size() != 2 || !hex(w[1], 0xFFFFFFFF, v) || (v & 0xFFFF) != 0 ||
                v + area_size > chipset_word) {
                why = at + "want base HEX, 64 KiB aligned, the area below 0xFE616000";
                return false;
            }
            d.base = v;
            d.has_base = true;
            continue;
        }
        uint32_t key;
        size_t colon = w.size() >= 2 ? w[1].find(':') : std::string::npos;
        uint64_t ven, dev;
        if (!parse_bdf(w[0], key) || colon == std::string::npos || !hex(w[1].substr(0, colon), 0xFFFF, ven) ||
            !hex(w[1].substr(colon + 1), 0xFFFF, dev)) {
            why = at + "want B:D.F VVVV:DDDD [OFF=VALUE]...";
            return false;
        }
        // A repeated address reuses its entry: the later vendor and device win, and the later
        // dwords are merged over the earlier ones.
        pci_func &f = d.funcs[key];
        f.vendor = static_cast<uint16_t>(ven);
        f.device = static_cast<uint16_t>(dev);
        for (size_t i = 2; i < w.size(); i++) {
            size_t eq = w[i].find('=');
            uint32_t o, x;
            if (eq == std::string::npos || !parse_dword(w[i].substr(0, eq), w[i].substr(eq + 1), o, x)) {
                why = at + "bad OFF=VALUE " + w[i];
                return false;
            }
            f.dwords[o] = x;
        }
    }
    if (!d.has_base) {
        why = "no base line";
        return false;
    }
    return true;
}

/* A function's configuration space: identity, a PCI-to-PCI bridge's class
 * and header type, then its dwords. */
std::array<uint8_t, cfg_size> space(const pci_func &f)
{
    std::array<uint8_t, cfg_size> s{};
    // Copies in host byte order, which on a little-endian machine is the order of configuration
    // space; there the 0x00010000 put at 0x0C lands as 01 in byte 0x0E, the header type.
    auto put = [&s](uint32_t off, uint32_t v) { memcpy(s.data() + off, &v, 4); };
    put(0x00, static_cast<uint32_t>(f.device) << 16 | f.vendor);
    put(0x08, 0x06040000);
    put(0x0C, 0x00010000);
    // The described dwords go last so that they can replace the defaults above, the identity
    // included.
    for (const auto &[off, v] : f.dwords)
        put(off, v);
    return s;
}

uint64_t image_offset(const pci_desc &d, uint32_t key)
{
    // With base 0xE0000000, function 01:02.3 lies at 0xE0000000 + 0x100000 + 0x10000 + 0x3000 =
    // 0xE0113000.
    return d.base + (static_cast<uint64_t>(key >> 8) << 20) +
           (static_cast<uint64_t>((key >> 3) & 0x1F) << 15) + (static_cast<uint64_t>(key & 7) << 12);
}

std::string dump_text(const pci_desc &d)
{
    std::string out;
    char line[128];
    for (auto it = d.funcs.rbegin(); it != d.funcs.rend(); ++it) {
        uint32_t key = it->first;
        snprintf(line, sizeof line, "%02x:%02x.%x PCI bridge: Device %04x:%04x\n", key >> 8,
                 (key >> 3) & 0x1F, key & 7, it->second.vendor, it->second.device);
        out += line;
        std::array<uint8_t, cfg_size> s = space(it->second);
        for (size_t row = 0; row < cfg_size; row += 16) {
            // Each function takes 256 rows of 16 bytes. The offset has two digits up to f0: and
            // three from 100: on.
            int n = snprintf(line, sizeof line, "%02zx:", row);
            for (size_t i = 0; i < 16; i++)
                n += snprintf(line + n, sizeof line - n, " %02x", s[row + i]);
            out.append(line, n).push_back('\n');
        }
        out += "\n";
    }
    return out;
}

std::string desc_text(const pci_desc &d)
{
    std::string out;
    char line[64];
    // Writes parsed values only, so the comments, spacing and line order of the user's file are
    // gone from the kept copy.
    snprintf(line, sizeof line, "base %llx\n", static_cast<unsigned long long>(d.base));
    out += line;
    for (const auto &[key, f] : d.funcs) {
        snprintf(line, sizeof line, "%02x:%02x.%x %04x:%04x", key >> 8, (key >> 3) & 0x1F, key & 7, f.vendor,
                 f.device);
        out += line;
        for (const auto &[off, v] : f.dwords) {
            snprintf(line, sizeof line, " %x=%08x", off, v);
            out += line;
        }
        out += "\n";
    }
    return out;
}

bool read_text(const std::string &path, std::string &out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out.clear();
    char buf[65536];
    ssize_t n;
    // The loop also ends when 1 MiB is held and more was read; n is then positive, and the return
    // below reports failure just as for a read error.
    while ((n = read(fd, buf, sizeof buf)) > 0 && out.size() < (1u << 20))
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    return n == 0;
}

bool pwrite_all(int fd, const void *p, size_t n, uint64_t at)
{
    return pwrite(fd, p, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
}

/* Writes path in place (its inode kept), created 0644. */
bool write_in_place(const std::string &path, const std::string &text, std::string &err)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    bool ok = fd >= 0 && pwrite_all(fd, text.data(), text.size(), 0);
    if (!ok)
        err = path + ": " + strerror(errno);
    if (fd >= 0)
        close(fd);
    return ok;
}

class node_pci {
public:
    explicit node_pci(sim &s) : s_(s) {}

    std::string cmd(const control_service::args &a)
    {
        int n;
        if (a.size() < 4 || !ctl::to_node(a[2], n))
            return usage();
        // Tested before the file form, so a description file called set has to be given as ./set.
        if (a[3] == "set")
            return cmd_set(n, a);
        if (a.size() != 4)
            return usage();
        std::string text, why;
        pci_desc d;
        if (!read_text(a[3], text))
            return ctl::error("cannot read " + a[3]);
        if (!parse_desc(text, d, why))
            return ctl::error(a[3] + ": " + why);
        if (!store(n, d, true, 0, why))
            return ctl::error(why);
        s_.journal("node", nullptr, "node pci", n, 0,
                   json().obj().kv("functions", static_cast<int64_t>(d.funcs.size())).end_obj().str());
        return ctl::okay();
    }

private:
    static std::string usage()
    {
        return ctl::error("usage: node pci N FILE | node pci N set B:D.F OFF VALUE");
    }

    std::string node_dir(int n) const { return s_.opts().state_dir + "/nodes/" + std::to_string(n); }

    std::string cmd_set(int n, const control_service::args &a)
    {
        uint32_t key, off, v;
        if (a.size() != 7 || !parse_bdf(a[4], key) || !parse_dword(a[5], a[6], off, v))
            return usage();
        std::string text, why;
        pci_desc d;
        if (!read_text(node_dir(n) + "/pci.desc", text) || !parse_desc(text, d, why))
            return ctl::error("node " + a[2] + " has no PCI description");
        auto it = d.funcs.find(key);
        if (it == d.funcs.end())
            return ctl::error("node " + a[2] + " has no function " + a[4]);
        // Adds the dword if the description had none at that offset.
        it->second.dwords[off] = v;
        if (!store(n, d, false, key, why))
            return ctl::error(why);
        s_.journal("node", nullptr, "node pci set", n, 0,
                   json().obj().kv("function", a[4]).kv("offset", static_cast<int64_t>(off)).end_obj().str());
        return ctl::okay();
    }

    /* The description, the dump and the image; whole, or one function's
     * 4 KiB of the image in place. */
    bool store(int n, const pci_desc &d, bool whole, uint32_t key, std::string &err)
    {
        std::string dev = node_dir(n) + "/fsroot/dev";
        if (mkdir(dev.c_str(), 0755) != 0 && errno != EEXIST) {
            err = dev + ": " + strerror(errno);
            return false;
        }
        // The description goes first because later set commands start from it, then the dump, then
        // the image. A failure stops the sequence there, with the earlier files already replaced.
        if (!util::write_file_atomic(node_dir(n) + "/pci.desc", desc_text(d), false, err) ||
            !write_in_place(dev + "/pci.dump", dump_text(d), err))
            return false;
        std::string mem = dev + "/mem";
        // No O_TRUNC here: a set command rewrites one page and needs the others left as they are.
        int fd = open(mem.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        bool ok = fd >= 0;
        if (ok && whole) {
            uint64_t size = chipset_end;
            for (const auto &f : d.funcs)
                size = std::max(size, image_offset(d, f.first) + cfg_size);
            uint32_t word = static_cast<uint32_t>(d.base >> 16);
            // Cutting to zero and growing again drops what an earlier description left, and the
            // holes read as zero. For base 0xE0000000 the chipset word holds 0xE000.
            ok = ftruncate(fd, 0) == 0 && ftruncate(fd, static_cast<off_t>(size)) == 0 &&
                 pwrite_all(fd, &word, sizeof word, chipset_word);
        }
        // The flag decides, not the key, since key 0 is a valid address too, 00:00.0.
        for (const auto &[k, f] : d.funcs)
            if (ok && (whole || k == key))
                ok = pwrite_all(fd, space(f).data(), cfg_size, image_offset(d, k));
        if (!ok)
            err = mem + ": " + strerror(errno);
        if (fd >= 0)
            close(fd);
        return ok;
    }

    sim &s_;
};

} // namespace

void register_node_pci(sim &s)
{
    auto p = std::make_shared<node_pci>(s);
    s.keep(p);
    s.control().add("node pci", [p](const control_service::args &a) { return p->cmd(a); });
}

} // namespace qorsim
