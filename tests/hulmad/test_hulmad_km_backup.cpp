// The key backup text against independent tools: key and vector by
// EVP_BytesToKey's rule in Python's hashlib, the hex part deciphered and a
// record enciphered by the openssl command, the CRC by zlib.crc32; the
// layout by its offsets; and one table of truncated and hostile texts
// given back for a restore.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hulmad_km.h"
#include "hulmad_km_backup.h"
#include "qor_platform.h"
#include "qor_test_tmp.h"

namespace {

// State texts carry this right-aligned in 11 columns, "    1234567", while the version 3 layout
// uses nine digits with leading zeros.
const char kSerial[] = "1234567";
// Several different refusals of the external part end in this one message, so a test that expects
// it does not show which check fired.
const char kWrong[] = "Failed to restore keys. The most common reason is an incorrect password.";
const char kInconsistent[] = "Supplied backup file inconsistent - unable to restore.";

// EVP_BytesToKey with SHA-1, count 2 and the salt, written from its rule;
// and the CRC and a whole record enciphered by the tools.
const char kTools[] = R"PY(
import hashlib, subprocess, sys, zlib
def derive(pw, serial):
    data, salt, d, out = (pw + serial).encode(), b'QKM-BKP1', b'', b''
    while len(out) < 48:
        d = hashlib.sha1(hashlib.sha1(d + data + salt).digest()).digest()
        out += d
    return out[:32].hex(), out[32:48].hex()
cmd = sys.argv[1]
if cmd == 'keys':
    print(*derive(sys.argv[2], sys.argv[3]))
elif cmd == 'crc':
    print('%08x' % zlib.crc32(open(sys.argv[2], 'rb').read()[8:]))
elif cmd == 'decipher':
    k, iv = derive(sys.argv[2], sys.argv[3])
    raw = bytes.fromhex(open(sys.argv[4]).read())
    r = subprocess.run(['openssl', 'enc', '-d', '-aes-256-cbc', '-K', k, '-iv', iv], input=raw, capture_output=True)
    sys.stdout.buffer.write(r.stdout)
elif cmd == 'record':
    # the record of five parts under the password, as hex
    pw, serial, parts = sys.argv[2], sys.argv[3], [open(p, 'rb').read() for p in sys.argv[4:9]]
    body = b''.join(b'%08d' % len(p) for p in parts) + serial.rjust(11).encode() + b''.join(parts)
    rec = (b'%08x' % zlib.crc32(body)) + body
    k, iv = derive(pw, serial)
    r = subprocess.run(['openssl', 'enc', '-aes-256-cbc', '-K', k, '-iv', iv], input=rec, capture_output=True)
    print(len(rec) - 59, r.stdout.hex())
)PY";

// Gives each test a scratch directory of its own holding tools.py, and a known machine serial.
// Files a test hands to the script go through put(), and tool() runs the script and returns what
// it printed.
class KmBackup : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The serial is a global of the code under test, so it is set before each test and emptied
        // again in TearDown so that it does not leak into the next one.
        snprintf(system_serial_number, sizeof(system_serial_number), "%s", kSerial);
        std::string t = qor_test_tmp_template("kmbkp");
        // mkdtemp writes the final name into the buffer it is given, so t holds the real path
        // afterwards; dir is assigned once that has succeeded.
        ASSERT_NE(mkdtemp(t.data()), nullptr);
        dir = t;
        put("tools.py", kTools);
    }
    void TearDown() override
    {
        system_serial_number[0] = '\0';
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // Writes the bytes unchanged, NULs included, and replaces an earlier file of that name, which
    // lets a loop reuse "hex" for each password.
    std::string put(const char *name, const std::string &bytes)
    {
        std::string path = dir + "/" + name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a tool opens it.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // The tools' standard output.
    std::string tool(const std::string &args)
    {
        // The arguments pass through a shell, so callers put quotes around passwords; without them
        // one containing a blank would arrive as two arguments.
        std::string cmd = std::string(HM_TEST_PYTHON) + " " + dir + "/tools.py " + args;
        FILE *f = popen(cmd.c_str(), "r");
        // The ASSERT macros need a function returning void, so a failed popen is recorded here and
        // the code below has to cope with a null f.
        EXPECT_NE(f, nullptr);
        std::string out;
        char buf[4096];
        size_t n;
        // Appending by count keeps the zero bytes of a deciphered record, which text functions
        // would cut at the first NUL.
        while (f && (n = fread(buf, 1, sizeof(buf), f)) > 0)
            out.append(buf, n);
        // A script that ends with an error fails the test here, with the command shown; a null f
        // counts as -1 and fails as well.
        EXPECT_EQ(f ? pclose(f) : -1, 0) << cmd;
        return out;
    }
    std::string dir;
};

// The parts stand in the order the record stores them. The first is a fixed block of
// KM_EKMCONFIG_SAVED bytes, the others are texts of 15, 21, 10 and 10 bytes, which makes 4669 in
// all.
const std::vector<std::string> kParts = {std::string(KM_EKMCONFIG_SAVED, '\0') + "", "-----CERT-----\n",
                                         "-----KEY-----\nsecret\n", "ca bundle\n", "server ca\n"};

// Fills a few fields of the configuration block at fixed offsets so that it is not all zeros, and
// a part that was shifted or lost would show up in the comparisons.
std::vector<std::string> sample_parts()
{
    std::vector<std::string> p = kParts;
    p[0][0] = 2;                       // ekmcount
    memcpy(&p[0][1], "kmip-a", 6);     // first server
    memcpy(&p[0][4097], "5696", 4);    // port
    memcpy(&p[0][4358], "hunter2", 7); // password
    return p;
}

// A backup text written by the code under test: state text, local blob,
// and the external record of these parts when given.
std::string write_backup(const char *password, const std::string &local,
                         const std::vector<std::string> *parts, const char *record_serial = kSerial,
                         qor_u64 config_length = KM_EKMCONFIG_SAVED)
{
    // The state text is 39 characters, plus one for the terminator. Flag 8 marks a backup with an
    // external part and 1 a local one; the restore tests open the external part when 4 or 8 is
    // set.
    char state[KM_META_V4_LEN + 1];
    km_format_v4(state, parts ? 8 : 1, kSerial, 812, 2, 4, 5);
    unsigned char *rec = nullptr;
    size_t rec_len = 0;
    qor_u64 total = 0;
    if (parts) {
        // The lengths go into the record header and may differ from the real part sizes:
        // config_length lets a test declare a configuration larger than the restore accepts.
        qor_u64 lens[KM_EXT_PARTS];
        for (int i = 0; i < KM_EXT_PARTS; i++)
            lens[i] = i == KM_EXT_CONFIG ? config_length : (*parts)[i].size();
        // The total is summed from the declared lengths, not from the part sizes, so the area and
        // the record agree even when config_length is overridden.
        for (qor_u64 l : lens)
            total += l;
        rec = km_ext_record_alloc(lens, record_serial, &rec_len);
        EXPECT_NE(rec, nullptr);
        // The smaller of both sizes is copied, so a declared length above the real one does not
        // read past the part, and one below it does not write past its place in the record.
        for (int i = 0; i < KM_EXT_PARTS; i++)
            memcpy(km_ext_record_part(rec, lens, i), (*parts)[i].data(),
                   std::min<size_t>((*parts)[i].size(), lens[i]));
        // Sealing has to come after the parts are copied, because the checksum covers everything
        // behind its own eight digits; a later change to the record would make the restore refuse
        // it.
        km_ext_record_seal(rec, rec_len);
    }
    // The area is an upper bound. With an external record of n bytes it reserves 3n, while the hex
    // text needs at most 2n + 32 after padding; n is at least 59, so it fits.
    size_t area = km_backup_area_size(local.size(), total, parts != nullptr);
    std::string text(area, '\0');
    EXPECT_EQ(
        km_backup_write_text(text.data(), area, state, local.data(), local.size(), rec, rec_len, password),
        0);
    km_ext_record_free(rec, rec_len);
    // The string has the size of the whole area, including the zero bytes behind the hex text, so
    // callers cut it by offset or stop at the first NUL.
    return text;
}

TEST_F(KmBackup, KeyAndVectorFollowTheDerivationRule)
{
    // Three passwords, the longest 31 characters: the hex part deciphered
    // by openssl with Python's key and vector gives the record back.
    for (const char *pw : {"", "pw", "0123456789abcdefghijklmnopqrstu"}) {
        // These 41 bytes are padded to 48, three cipher blocks, hence the 96 hex digits expected
        // below.
        std::string record = "record bytes beyond one block, 0123456789";
        char hex[256];
        char *pos = hex;
        ASSERT_EQ(encrypt_buffer_using_password(pw, reinterpret_cast<const unsigned char *>(record.data()),
                                                record.size(), &pos, hex + sizeof(hex)),
                  0);
        EXPECT_EQ(*pos, '\0');
        EXPECT_EQ(pos - hex, 2 * 48) << "two lower-case digits per byte of a padded ciphertext";
        put("hex", std::string(hex, pos));
        EXPECT_EQ(tool(std::string("decipher '") + pw + "' " + kSerial + " " + dir + "/hex"), record) << pw;
    }
    // No room for the text: refused, nothing past the end.
    char small[64];
    // A 40-byte record also pads to 48 bytes and needs 96 digits, more than the 64 available. The
    // position must stay where it was, so a caller can tell that nothing was added.
    char *pos = small;
    unsigned char rec[40] = {};
    EXPECT_EQ(encrypt_buffer_using_password("pw", rec, sizeof(rec), &pos, small + sizeof(small)), 1);
    EXPECT_EQ(pos, small);
    // A password longer than 32 characters derives nothing.
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(generate_key_from_password(std::string(33, 'p').c_str(), ctx, nullptr), 1);
    EXPECT_EQ(generate_key_from_password(std::string(32, 'p').c_str(), ctx, nullptr), 0);
    EVP_CIPHER_CTX_free(ctx);
}

TEST_F(KmBackup, BackupTextLaysOutEveryPartAtItsOffset)
{
    std::string local = "LOCAL-BLOB\x01\x02";
    std::vector<std::string> parts = sample_parts();
    std::string text = write_backup("secret", local, &parts);
    qor_u64 total = 0;
    for (auto &p : parts)
        total += p.size();
    // 48 is the 39-character state, the 8-digit local length and a NUL; 59 is the record header: 8
    // checksum digits, five lengths of 8 and the 11-column serial. Here that gives 12 + 48 + 3 *
    // 4728 + 8 = 14252.
    ASSERT_EQ(text.size(), local.size() + 48 + 3 * (59 + total) + 8);

    EXPECT_EQ(text.substr(0, 39), "00040008"
                                  "    1234567"
                                  "00000812"
                                  "0002"
                                  "0004"
                                  "0005");
    EXPECT_EQ(text.substr(39, 8), "00000012");
    EXPECT_EQ(text.substr(47, local.size()), local);
    // The local blob is not terminated when an external part follows; the eight digits of the
    // total start directly behind it, at 47 + 12 = 59.
    size_t t_at = 47 + local.size();
    // Adding 100000000 and dropping the leading 1 pads with zeros: 4669 becomes 100004669 and then
    // "00004669".
    EXPECT_EQ(text.substr(t_at, 8), std::to_string(100000000 + total).substr(1));
    // Building from a C string stops at the first NUL, so hex ends where the digits do and leaves
    // out the zero fill of the area.
    std::string hex(text.c_str() + t_at + 8);
    // Padding adds at least one byte, so the block count is the quotient plus one: 4728 / 16 gives
    // 295, then 296 blocks and 9472 digits.
    EXPECT_EQ(hex.size(), 2 * ((59 + total) / 16 + 1) * 16);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(text.find_first_not_of('\0', t_at + 8 + hex.size()), std::string::npos)
        << "zero after the text";

    put("hex", hex);
    std::string rec = tool(std::string("decipher secret ") + kSerial + " " + dir + "/hex");
    // This must be fatal: the cuts below reach offset 4672, and substr throws when it starts
    // beyond the end of a shorter record.
    ASSERT_EQ(rec.size(), 59 + total);
    put("rec", rec);
    // The script skips the first eight bytes, where the checksum itself stands, and print ends its
    // line with the newline added here.
    EXPECT_EQ(rec.substr(0, 8) + "\n", tool("crc " + dir + "/rec"));
    EXPECT_EQ(rec.substr(8, 40), "00004613"
                                 "00000015"
                                 "00000021"
                                 "00000010"
                                 "00000010");
    EXPECT_EQ(rec.substr(48, 11), "    1234567");
    EXPECT_EQ(rec.substr(59, 4613), parts[0]);
    // 4672 is the 59-byte header plus the 4613 bytes of configuration; the remaining parts follow
    // each other without separators.
    EXPECT_EQ(rec.substr(4672), parts[1] + parts[2] + parts[3] + parts[4]);

    // Only the local key manager: state, length, blob and the NUL.
    std::string plain = write_backup("secret", local, nullptr);
    EXPECT_EQ(plain.size(), local.size() + 48);
    EXPECT_EQ(plain.substr(39, 8 + local.size()) + '\0', "00000012" + local + '\0');
}

// Goes the other way from the layout test: the record is built and enciphered outside the code
// under test, so an error shared by its writer and reader cannot cancel itself out.
TEST_F(KmBackup, RecordEncipheredByTheToolRestores)
{
    std::vector<std::string> parts = sample_parts();
    std::string args = std::string("record 'pass word' ") + kSerial;
    for (int i = 0; i < KM_EXT_PARTS; i++)
        args += " " + put(("part" + std::to_string(i)).c_str(), parts[i]);
    // The script prints the total of the part lengths and the hex text on one line with a blank
    // between them, so two extractions separate them.
    std::istringstream out(tool(args));
    std::string total, hex;
    out >> total >> hex;
    char state[KM_META_V4_LEN + 1];
    km_format_v4(state, 4, kSerial, 0, 2, 0, 1);
    // With a local length of zero the total follows at once, at offset 47. It arrives as plain
    // decimal and is filled up to eight digits, 4669 to "00004669".
    std::string text = std::string(state) + "00000000" + std::string(8 - total.size(), '0') + total + hex +
                       std::string(64, '\0');

    km_restore_text_t t;
    char ertxt[MC_ERTXT_LEN] = "";
    // The three restore steps depend on each other through t: reading the state fills it, finding
    // the local backup goes on from there, and opening the external part takes t instead of the
    // text. Each is therefore fatal on failure.
    ASSERT_EQ(km_restore_read_state(text.data(), text.size(), get_sernum(), &t, ertxt), 0) << ertxt;
    EXPECT_EQ(t.flags, 4u);
    EXPECT_EQ(t.seq[0], 0u);
    EXPECT_EQ(t.seq[1], 1u);
    ASSERT_EQ(km_restore_find_local(text.data(), text.size(), &t, ertxt), 0) << ertxt;
    EXPECT_EQ(t.local_length, 0u);
    km_restore_ext_t ext;
    ASSERT_EQ(km_restore_open_external(&t, "pass word", get_sernum(), &ext, ertxt), 0) << ertxt;
    for (int i = 0; i < KM_EXT_PARTS; i++)
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(ext.part[i]), ext.lengths[i]), parts[i]) << i;
    km_restore_ext_free(&ext);
    // Freeing also has to clear the pointer to the deciphered record, so that nothing is left
    // pointing at released memory.
    EXPECT_EQ(ext.plain, nullptr);
}

// One text and what the restore must answer to it. The message is compared exactly and is empty
// for a text that passes; the stage tells which step has to refuse, so a refusal in the wrong
// place fails too.
struct restore_case {
    const char *what;
    std::string text;
    status_t status;
    std::string message;
    int stage; // 0 state text, 1 local backup, 2 external part; -1 all pass
};

// Fields are joined without any padding, so callers must pass them at full width: 4 characters of
// flags, 11 of serial and 4 of count. Together with the fixed fields that makes 39.
std::string state_v4(const char *flags, const char *serial, const char *count)
{
    return std::string("0004") + flags + serial + "00000812" + count + "00040005";
}

TEST_F(KmBackup, RestoreRefusesTruncatedAndHostileTexts)
{
    std::vector<std::string> parts = sample_parts();
    std::string good = write_backup("secret", "LOCAL", &parts);
    // Ends just before the total: 39 of state, 8 of local length and the 5 bytes of "LOCAL", so 52
    // bytes that are valid up to there.
    std::string tail_at_t = good.substr(0, 39 + 8 + 5);
    std::string hex_of_good = good.substr(39 + 8 + 5 + 8);
    std::string ok_state = state_v4("0001", "    1234567", "0002");

    std::string hostile_hex = good;
    // Damages one digit inside the hex text, which starts at offset 60; everything before it stays
    // valid, so the refusal has to come from the external step.
    hostile_hex[39 + 8 + 5 + 8 + 10] = 'z';
    std::string huge_t = tail_at_t + "99999999" + hex_of_good;
    // Keeps 64 hex digits, which are 32 bytes or two whole cipher blocks, so the text is valid
    // hexadecimal but far shorter than its total demands.
    std::string short_hex = good.substr(0, 39 + 8 + 5 + 8 + 64) + std::string(32, '\0');

    // A version 3 text has no local length field: its state is 37 characters and the blob runs up
    // to a NUL. The passing case gives its size, 43, to keep that NUL; the refused one is 42 bytes
    // and lacks it.
    const restore_case cases[] = {
        {"empty", "", TE_INVALID, "Cannot restore - incorrect metadata version 0\n", 0},
        {"version 5", "0005" + ok_state.substr(4), TE_INVALID,
         "Cannot restore - incorrect metadata version 5\n", 0},
        {"signed version", "+004" + ok_state.substr(4), TE_INVALID,
         "Cannot restore - incorrect metadata version 0\n", 0},
        {"truncated state", ok_state.substr(0, 30), TE_INVALID, kInconsistent, 0},
        {"blank in a length", state_v4("0001", "    1234567", " 002"), TE_INVALID, kInconsistent, 0},
        {"other serial", state_v4("0001", "    7654321", "0002") + "00000000", TE_INVALID,
         "Cannot restore - serial number     7654321 in restore buffer does not match system serial number "
         "    1234567\n",
         0},
        {"three keys", state_v4("0001", "    1234567", "0003") + "00000000", TE_INVALID,
         "Cannot restore - backup needs to have 2 keys but has only 3\n", 0},
        {"no local length", ok_state, 1, kInconsistent, 1},
        {"local length not digits", ok_state + "-0000001", 1, kInconsistent, 1},
        {"local beyond the request", ok_state + "00000100LOCAL", 1, kInconsistent, 1},
        {"local length 99999999", ok_state + "99999999", 1, kInconsistent, 1},
        {"version 3 without its NUL",
         "00030001001234567000008120002"
         "00040005LOCAL",
         1, kInconsistent, 1},
        {"version 3",
         std::string("00030001001234567000008120002"
                     "00040005LOCAL\0",
                     43),
         0, "", -1},
        {"version 4 local only", ok_state + "00000005LOCAL" + std::string(1, '\0'), 0, "", -1},
        {"no T", tail_at_t, 1, kInconsistent, 2},
        {"T not digits", tail_at_t + "0000x123" + hex_of_good, 1, kInconsistent, 2},
        {"T beyond the cipher text", huge_t, 1, kWrong, 2},
        {"not hexadecimal", hostile_hex, 1, kWrong, 2},
        {"cipher text cut short", short_hex, 1, kWrong, 2},
        {"whole", good, 0, "", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each text in a buffer of its own size, so that ASan sees a read
        // past its end.
        std::vector<char> buf(c.text.begin(), c.text.end());
        km_restore_text_t t;
        km_restore_ext_t ext{};
        // Starts empty because passing cases are compared with an empty message.
        char ertxt[MC_ERTXT_LEN] = "";
        status_t s = km_restore_read_state(buf.data(), buf.size(), kSerial, &t, ertxt);
        int stage = 0;
        // Each step runs only if the one before it succeeded, and stage keeps the number of the
        // last one started. After a refusal t may be incomplete, so its flags are read only while
        // s is 0.
        if (s == 0) {
            stage = 1;
            s = km_restore_find_local(buf.data(), buf.size(), &t, ertxt);
        }
        if (s == 0 && (t.flags & 12) != 0) {
            stage = 2;
            s = km_restore_open_external(&t, "secret", kSerial, &ext, ertxt);
            km_restore_ext_free(&ext);
        }
        EXPECT_EQ(s, c.status);
        EXPECT_STREQ(ertxt, c.message.c_str());
        if (c.status != 0) {
            EXPECT_EQ(stage, c.stage);
        }
        // The nine-digit serial "001234567" must come out in the 11-column form with blanks, so
        // later comparisons need not know the version. The blob must exclude its closing NUL.
        if (std::string(c.what) == "version 3") {
            EXPECT_STREQ(t.serial, "    1234567");
            EXPECT_EQ(std::string(t.local, t.local_length), "LOCAL");
        }
    }
}

TEST_F(KmBackup, RecordChecksRefuseWhatTheWrongPasswordOrAForgeryGives)
{
    std::vector<std::string> parts = sample_parts();
    struct {
        const char *what;
        std::string text;
        const char *password;
        const char *message;
    } cases[] = {
        {"wrong password", write_backup("secret", "", &parts), "Secret", kWrong},
        {"other serial inside", write_backup("secret", "", &parts, "7654321"), "secret", kWrong},
        {"configuration above 5633", write_backup("secret", "", &parts, kSerial, 5634), "secret", kWrong},
        {"right password", write_backup("secret", "", &parts), "secret", ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        km_restore_text_t t;
        // Left without initial values, and freed below even when opening is refused, so
        // km_restore_open_external has to leave it in a state that can be freed on every path.
        km_restore_ext_t ext;
        char ertxt[MC_ERTXT_LEN] = "";
        ASSERT_EQ(km_restore_read_state(c.text.data(), c.text.size(), kSerial, &t, ertxt), 0);
        ASSERT_EQ(km_restore_find_local(c.text.data(), c.text.size(), &t, ertxt), 0);
        EXPECT_EQ(km_restore_open_external(&t, c.password, kSerial, &ext, ertxt), *c.message ? 1 : 0);
        EXPECT_STREQ(ertxt, c.message);
        km_restore_ext_free(&ext);
    }

    // The lengths not adding up to T, and parts beyond the bytes actually
    // deciphered (the CRC holds over the zeroed rest of the buffer).
    qor_u64 lens[KM_EXT_PARTS] = {4613, 3, 3, 3, 0};
    size_t len = 0;
    unsigned char *rec = km_ext_record_alloc(lens, kSerial, &len);
    km_ext_record_seal(rec, len);
    km_restore_ext_t ext{};
    // From here ext owns the record: km_restore_ext_free releases it at the end, and freeing rec
    // as well would release it twice.
    ext.plain = rec;
    ext.plain_size = len;
    ext.plain_length = len;
    ext.total = 4622;
    char ertxt[MC_ERTXT_LEN] = "";
    EXPECT_EQ(km_restore_check_record(&ext, kSerial, ertxt), 0) << ertxt;
    // One more than the sum of the lengths, with the record itself untouched, so the checksum
    // still holds and the mismatch alone causes the refusal.
    ext.total = 4623;
    EXPECT_EQ(km_restore_check_record(&ext, kSerial, ertxt), 1);
    EXPECT_STREQ(ertxt, kWrong);
    // The correct total is put back first, so that the one missing deciphered byte is the single
    // thing wrong and its own message appears.
    ext.total = 4622;
    ext.plain_length = len - 1;
    EXPECT_EQ(km_restore_check_record(&ext, kSerial, ertxt), 1);
    EXPECT_STREQ(ertxt, "Internal error during restore - filesizes inconsistent.");
    km_restore_ext_free(&ext);
}

TEST(KmBackupFields, EightDigitFieldsRefuseAnythingButDigits)
{
    // The accepted range is 0 to 99999999, with -1 for a refusal. Blanks, signs and a 0x prefix
    // are listed because number parsers such as strtol would take them.
    const struct {
        const char *text;
        int64_t value;
    } cases[] = {{"00000000", 0},  {"00004613", 4613}, {"99999999", 99999999}, {" 0000001", -1},
                 {"-0000001", -1}, {"+0000001", -1},   {"0000001x", -1},       {"0x000010", -1}};
    for (const auto &c : cases) {
        const char *p = c.text;
        EXPECT_EQ(read_filesize(&p), c.value) << c.text;
        // The pointer moves past the eight digits on success and stays put on a refusal.
        EXPECT_EQ(p - c.text, c.value < 0 ? 0 : 8) << c.text;
    }
    // 100000000 needs nine digits and cannot be written into a length field, so the size is 0, for
    // the local blob as well as for the external total.
    EXPECT_EQ(km_backup_area_size(100000000, 0, 0), 0u);
    EXPECT_EQ(km_backup_area_size(10, 100000000, 1), 0u);
    EXPECT_EQ(km_backup_area_size(10, 20, 1), 10u + 48 + 3 * (59 + 20) + 8);
}

} // namespace
