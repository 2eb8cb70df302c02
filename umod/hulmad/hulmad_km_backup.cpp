// The key backup text: the password-derived AES-256-CBC cipher, the
// external record, the writer of a backup and the reader of a text given
// back for a restore (layout and invariants R1-R4 in hulmad_km_backup.h).
#include "hulmad_km_backup.h"

#include "hulmad_km.h"

#include <openssl/crypto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "qor_platform.h"
#include "qor_toc.h"
#include "qor_util.h"

namespace {

constexpr int kKeyLen = 32;
constexpr int kIvLen = 16;
// Room for the longest accepted password followed by the serial number, with one byte to spare.
constexpr size_t kMaterialMax = KM_PASSWORD_LEN + KM_SERNUM_FIELD + 1;

const char kBadVersion[] = "Cannot restore - incorrect metadata version %u\n";
const char kBadSerial[] =
    "Cannot restore - serial number %s in restore buffer does not match system serial number %s\n";
const char kBadCount[] = "Cannot restore - backup needs to have %u keys but has only %u\n";
const char kInconsistent[] = "Supplied backup file inconsistent - unable to restore.";
// Shared by a failed decryption and by most of the record checks, because a wrong password usually
// shows up as a garbled record.
const char kWrongPassword[] = "Failed to restore keys. The most common reason is an incorrect password.";
const char kSizesInconsistent[] = "Internal error during restore - filesizes inconsistent.";

// Lets ctx_ptr release the cipher context on every return path.
struct ctx_free {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, ctx_free>;

// The salt, built here so that it lies in no constant table.
void backup_salt(unsigned char salt[8])
{
    const char parts[2][5] = {{'Q', 'K', 'M', '-'}, {'B', 'K', 'P', '1'}};
    memcpy(salt, parts[0], 4);
    memcpy(salt + 4, parts[1], 4);
}

// Accepts the ten digits alone, so signs and blanks, which the strtol family would take, are
// refused. With n of 0 it returns true.
bool is_digits(const char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] < '0' || p[i] > '9')
            return false;
    return true;
}

// n decimal digits (n <= 9) at p, -1 when one is not a digit.
int64_t read_digits(const char *p, size_t n)
{
    if (!is_digits(p, n))
        return -1;
    int64_t v = 0;
    for (size_t i = 0; i < n; i++)
        v = v * 10 + (p[i] - '0');
    return v;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// n hexadecimal digits (n <= 8) at p, -1 when one is not.
int64_t read_hex(const char *p, size_t n)
{
    // Eight digits fit an int64_t with room to spare, so "ffffffff" gives 4294967295 and stays
    // distinct from the error value -1.
    int64_t v = 0;
    for (size_t i = 0; i < n; i++) {
        int d = hex_value(p[i]);
        if (d < 0)
            return -1;
        v = v * 16 + d;
    }
    return v;
}

// Writes v as exactly n digits without the terminating NUL.
void put_digits(char *p, size_t n, qor_u64 v)
{
    // Fills from the last digit backwards, giving leading zeros: 123 in five places is "00123".
    // Higher digits that do not fit are lost, so callers have to bound v beforehand.
    for (size_t i = n; i-- > 0; v /= 10)
        p[i] = static_cast<char>('0' + v % 10);
}

// The system's serial number in its 11-character form.
void serial_field(char out[KM_SERNUM_FIELD + 1], const char *serial)
{
    // Pads on the left with blanks and cuts at 11 characters: "12345" becomes six blanks and
    // 12345. Both sides of a comparison must use this form.
    snprintf(out, KM_SERNUM_FIELD + 1, "%11.11s", serial);
}

// Sets the error text and hands back the status, so that a check can return in one statement.
status_t fail(char *ertxt, status_t s, const char *text)
{
    snprintf(ertxt, MC_ERTXT_LEN, "%s", text);
    return s;
}

} // namespace

extern "C" {

// Sets up whichever contexts are given with a key and IV derived from the password and this
// system's serial number; a null context is skipped. The same two inputs give the same key again,
// which is what makes a restore possible. Returns 0 on success and 1 otherwise.
int generate_key_from_password(const char *password, EVP_CIPHER_CTX *encrypt_context,
                               EVP_CIPHER_CTX *decrypt_context)
{
    // Looking one byte past the limit tells a password of exactly KM_PASSWORD_LEN from one that is
    // too long.
    size_t plen = strnlen(password, KM_PASSWORD_LEN + 1);
    if (plen > KM_PASSWORD_LEN)
        return 1;
    char serial[KM_SERNUM_FIELD + 1];
    // The serial number goes in without the blank padding of serial_field. Changing its form here
    // would change the derived key.
    snprintf(serial, sizeof(serial), "%s", get_sernum());
    unsigned char material[kMaterialMax];
    size_t mlen = plen + strlen(serial);
    // Password and serial number are joined without a separator or NUL: "abc" and "123" make the
    // six bytes "abc123".
    memcpy(material, password, plen);
    memcpy(material + plen, serial, strlen(serial));

    unsigned char salt[8], key[kKeyLen], iv[kIvLen];
    backup_salt(salt);
    int rc = 1;
    // Cipher, digest, salt, the count of 2 and the material together fix the key. A change to one
    // of them makes existing backups undecryptable.
    int klen =
        EVP_BytesToKey(EVP_aes_256_cbc(), EVP_sha1(), salt, material, static_cast<int>(mlen), 2, key, iv);
    if (klen == kKeyLen &&
        (encrypt_context == nullptr ||
         EVP_EncryptInit_ex(encrypt_context, EVP_aes_256_cbc(), nullptr, key, iv) == 1) &&
        (decrypt_context == nullptr ||
         EVP_DecryptInit_ex(decrypt_context, EVP_aes_256_cbc(), nullptr, key, iv) == 1))
        rc = 0;
    // The password copy, key and IV are wiped on success and failure alike; the contexts hold what
    // they need by now.
    OPENSSL_cleanse(material, sizeof(material));
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(iv, sizeof(iv));
    return rc;
}

unsigned char *encrypt_buffer(EVP_CIPHER_CTX *context, int *out_length, const unsigned char *data, int length)
{
    // Padding rounds the output up to the next multiple of 16, adding a full block when the input
    // already is one: 100 bytes become 112, and 112 become 128. The caller frees the returned
    // buffer.
    auto *out = static_cast<unsigned char *>(malloc(static_cast<size_t>(length) + KM_BKP_CIPHER_EXTRA));
    if (out == nullptr)
        return nullptr;
    int n = 0, fin = 0;
    if (EVP_EncryptUpdate(context, out, &n, data, length) != 1 ||
        EVP_EncryptFinal_ex(context, out + n, &fin) != 1) {
        free(out);
        return nullptr;
    }
    *out_length = n + fin;
    return out;
}

int decrypt_buffer(EVP_CIPHER_CTX *context, int *out_length, const unsigned char *data, int length,
                   unsigned char *out)
{
    // Returns 1 only when the update fails. When the final step fails, the last block is missing
    // from out_length: 112 bytes of ciphertext then report 96. km_restore_check_record later
    // compares that length with the record's size.
    int n = 0, fin = 0;
    *out_length = 0;
    if (EVP_DecryptUpdate(context, out, &n, data, length) != 1)
        return 1;
    // A wrong password mostly fails here; the record's checks decide.
    if (EVP_DecryptFinal_ex(context, out + n, &fin) != 1)
        fin = 0;
    *out_length = n + fin;
    return 0;
}

// Encrypts the record and writes it as hexadecimal at *text_position. The position moves past the
// digits on success and is left alone on failure; the terminating NUL is the caller's to place.
int encrypt_buffer_using_password(const char *password, const unsigned char *record, size_t length,
                                  char **text_position, const char *text_end)
{
    if (length > KM_BKP_FIELD_MAX)
        return 1;
    ctx_ptr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || generate_key_from_password(password, ctx.get(), nullptr) != 0)
        return 1;
    int clen = 0;
    unsigned char *cipher = encrypt_buffer(ctx.get(), &clen, record, static_cast<int>(length));
    if (cipher == nullptr)
        return 1;
    int rc = 1;
    size_t room = static_cast<size_t>(text_end - *text_position);
    // Two digits per byte and a NUL must fit: 112 bytes of ciphertext need 225 characters.
    if (2 * static_cast<size_t>(clen) + 1 <= room) {
        hexify_ascii(cipher, *text_position, static_cast<size_t>(clen));
        *text_position += 2 * static_cast<size_t>(clen);
        rc = 0;
    }
    free(cipher);
    return rc;
}

int decrypt_buffer_using_password(const char *password, const char *hex_text, size_t hex_length,
                                  unsigned char *out, size_t *out_length)
{
    *out_length = 0;
    size_t cap = hex_length / 2 + KM_BKP_CIPHER_EXTRA;
    // The caller's buffer must hold cap bytes. All of them are cleared, so whatever decryption
    // does not fill reads as zero.
    memset(out, 0, cap);
    if (hex_length / 2 > 0x7fffffff - KM_BKP_CIPHER_EXTRA)
        return 1;
    // The extra byte keeps the request above zero for an empty text, where a null result need not
    // mean a lack of memory.
    auto *cipher = static_cast<unsigned char *>(malloc(hex_length / 2 + 1));
    if (cipher == nullptr)
        return KM_BKP_NO_MEMORY;
    size_t n = 0;
    int rc = 0;
    for (size_t i = 0; i < hex_length && rc == 0; i += 2) {
        // A pair that begins with a NUL is passed over, so the zero fill behind the text adds no
        // bytes.
        if (hex_text[i] == '\0')
            continue;
        int hi = hex_value(hex_text[i]);
        // An odd last digit has no partner and makes the text invalid.
        int lo = i + 1 < hex_length ? hex_value(hex_text[i + 1]) : -1;
        if (hi < 0 || lo < 0)
            rc = 1;
        else
            cipher[n++] = static_cast<unsigned char>(hi << 4 | lo);
    }
    ctx_ptr ctx(EVP_CIPHER_CTX_new());
    if (rc == 0 && (!ctx || generate_key_from_password(password, nullptr, ctx.get()) != 0))
        rc = 1;
    int plain = 0;
    if (rc == 0 && decrypt_buffer(ctx.get(), &plain, cipher, static_cast<int>(n), out) != 0)
        rc = 1;
    free(cipher);
    *out_length = static_cast<size_t>(plain);
    return rc;
}

// Moves the position on only when the field is all digits. The caller must have checked that
// KM_BKP_FIELD_LEN bytes are there.
int64_t read_filesize(const char **position)
{
    int64_t v = read_digits(*position, KM_BKP_FIELD_LEN);
    if (v >= 0)
        *position += KM_BKP_FIELD_LEN;
    return v;
}

// Returns the space km_backup_write_text may use, or 0 when a length does not fit its decimal
// field.
size_t km_backup_area_size(qor_u64 local_length, qor_u64 external_total, int with_external)
{
    if (local_length > KM_BKP_FIELD_MAX || external_total > KM_BKP_FIELD_MAX)
        return 0;
    // The 48 bytes are for the state text, the length field and the NUL.
    qor_u64 size = local_length + 48;
    // Hexadecimal takes two characters per byte, and the third share leaves room for cipher
    // padding. A record of 1000 bytes encrypts to 1008, or 2016 characters, within the 3000
    // reserved.
    if (with_external)
        size += 3 * (KM_EXT_HEADER_LEN + external_total) + KM_BKP_FIELD_LEN;
    return static_cast<size_t>(size);
}

// Allocates a record with its lengths and serial number filled in. The checksum and the parts are
// still zero: the caller copies the parts to where km_ext_record_part points, then calls
// km_ext_record_seal, and releases the record with km_ext_record_free.
unsigned char *km_ext_record_alloc(const qor_u64 lengths[KM_EXT_PARTS], const char *serial,
                                   size_t *record_length)
{
    qor_u64 total = 0;
    for (int i = 0; i < KM_EXT_PARTS; i++) {
        // Checking each length before adding it keeps the sum from wrapping.
        if (lengths[i] > KM_BKP_FIELD_MAX)
            return nullptr;
        total += lengths[i];
    }
    if (total > KM_BKP_FIELD_MAX)
        return nullptr;
    size_t len = KM_EXT_HEADER_LEN + static_cast<size_t>(total);
    auto *rec = static_cast<unsigned char *>(calloc(1, len));
    if (rec == nullptr)
        return nullptr;
    char *p = reinterpret_cast<char *>(rec);
    for (int i = 0; i < KM_EXT_PARTS; i++)
        put_digits(p + KM_EXT_CRC_LEN + i * KM_BKP_FIELD_LEN, KM_BKP_FIELD_LEN, lengths[i]);
    char sn[KM_SERNUM_FIELD + 1];
    serial_field(sn, serial);
    memcpy(p + KM_EXT_SERIAL_OFF, sn, KM_SERNUM_FIELD);
    *record_length = len;
    return rec;
}

// A part starts after the header and the parts before it: with lengths 100, 20 and 30, part 2 lies
// 120 bytes past the header. The lengths must be those given to km_ext_record_alloc.
unsigned char *km_ext_record_part(unsigned char *record, const qor_u64 lengths[KM_EXT_PARTS], int part)
{
    size_t off = KM_EXT_HEADER_LEN;
    for (int i = 0; i < part; i++)
        off += static_cast<size_t>(lengths[i]);
    return record + off;
}

// Must come after the last change to the record, because the checksum covers everything behind its
// own field, lengths and serial number included.
void km_ext_record_seal(unsigned char *record, size_t record_length)
{
    char crc[KM_EXT_CRC_LEN + 1];
    snprintf(crc, sizeof(crc), "%08x", build_crc32(record + KM_EXT_CRC_LEN, record_length - KM_EXT_CRC_LEN));
    // Copies the digits without the NUL, which would overwrite the first length digit.
    memcpy(record, crc, KM_EXT_CRC_LEN);
}

// Wipes before freeing, so record_length must be the length set at allocation. A null record is
// accepted.
void km_ext_record_free(unsigned char *record, size_t record_length)
{
    if (record == nullptr)
        return;
    OPENSSL_cleanse(record, record_length);
    free(record);
}

// Writes the state text, the local length and the local bytes, then, if there is a record, the
// total of its parts and its encrypted hexadecimal form, and last a NUL. On failure the area may
// be partly written and the caller has to discard it.
int km_backup_write_text(char *area, size_t area_length, const char *state_text, const void *local,
                         size_t local_length, const unsigned char *record, size_t record_length,
                         const char *password)
{
    size_t need = KM_META_V4_LEN + KM_BKP_FIELD_LEN + local_length + 1;
    if (local_length > KM_BKP_FIELD_MAX || need > area_length)
        return 1;
    char *p = area;
    const char *end = area + area_length;
    memcpy(p, state_text, KM_META_V4_LEN);
    p += KM_META_V4_LEN;
    put_digits(p, KM_BKP_FIELD_LEN, local_length);
    p += KM_BKP_FIELD_LEN;
    if (local_length > 0)
        memcpy(p, local, local_length);
    p += local_length;
    if (record != nullptr) {
        // The first test keeps the subtraction below from wrapping.
        if (record_length < KM_EXT_HEADER_LEN || static_cast<size_t>(end - p) < KM_BKP_FIELD_LEN + 1)
            return 1;
        // Stored in the clear without the header's size; km_restore_check_record compares it with
        // the sum of the decrypted lengths.
        put_digits(p, KM_BKP_FIELD_LEN, record_length - KM_EXT_HEADER_LEN);
        p += KM_BKP_FIELD_LEN;
        if (encrypt_buffer_using_password(password, record, record_length, &p, end) != 0)
            return 1;
    }
    *p = '\0';
    return 0;
}

// Parses the state at the head of the text and checks it in order: version, consistency, serial
// number, key count. On success the fields of text that describe the state are filled;
// km_restore_find_local adds the pointers.
status_t km_restore_read_state(const char *data, size_t data_length, const char *system_serial,
                               km_restore_text_t *text, char ertxt[MC_ERTXT_LEN])
{
    memset(text, 0, sizeof(*text));
    km_metadata_t m;
    // The starting value shows whether the parser got as far as a version. If not, the message
    // reports version 0.
    m.version = -1;
    int bad = data_length > 0 ? km_parse_v4(data, data_length, &m) : 1;
    if (m.version != 3 && m.version != 4) {
        snprintf(ertxt, MC_ERTXT_LEN, kBadVersion, m.version < 0 ? 0u : static_cast<unsigned>(m.version));
        return TE_INVALID;
    }
    // Version 3 has its own reader, whose result replaces that of the first parse.
    if (m.version == 3)
        bad = read_v3_metadata_value(data, data_length, &m);
    if (bad != 0)
        return fail(ertxt, TE_INVALID, kInconsistent);
    text->version = static_cast<unsigned>(m.version);
    text->flags = m.flags;
    memcpy(text->serial, m.sernum, sizeof(text->serial));
    text->keystore_length = m.keystore_len;
    text->key_count = m.key_count;
    text->seq[0] = m.seq[0];
    text->seq[1] = m.seq[1];

    char sn[KM_SERNUM_FIELD + 1];
    serial_field(sn, system_serial);
    if (memcmp(sn, text->serial, KM_SERNUM_FIELD) != 0) {
        snprintf(ertxt, MC_ERTXT_LEN, kBadSerial, text->serial, sn);
        return TE_INVALID;
    }
    if (text->key_count != KM_BKP_KEY_COUNT) {
        snprintf(ertxt, MC_ERTXT_LEN, kBadCount, KM_BKP_KEY_COUNT, text->key_count);
        return TE_INVALID;
    }
    return 0;
}

// Locates the local backup and whatever follows it. The pointers lead into data and nothing is
// copied, so data must outlive text.
status_t km_restore_find_local(const char *data, size_t data_length, km_restore_text_t *text,
                               char ertxt[MC_ERTXT_LEN])
{
    // Version 3 has no length field: the local part runs to the first NUL, and nothing after it is
    // used.
    if (text->version == 3) {
        const char *start = data + KM_META_V3_LEN;
        const char *nul = static_cast<const char *>(memchr(start, '\0', data_length - KM_META_V3_LEN));
        if (nul == nullptr)
            return fail(ertxt, 1, kInconsistent);
        text->local = start;
        text->local_length = static_cast<size_t>(nul - start);
        text->rest = nul;
        text->rest_length = 0;
        return 0;
    }
    size_t off = KM_META_V4_LEN;
    if (data_length - off < KM_BKP_FIELD_LEN)
        return fail(ertxt, 1, kInconsistent);
    const char *p = data + off;
    int64_t len = read_filesize(&p);
    off += KM_BKP_FIELD_LEN;
    // Comparing with what remains avoids adding an unchecked length to the offset. With 300 bytes
    // left, a length of 301 is refused.
    if (len < 0 || static_cast<qor_u64>(len) > data_length - off)
        return fail(ertxt, 1, kInconsistent);
    text->local = p;
    text->local_length = static_cast<size_t>(len);
    text->rest = p + len;
    text->rest_length = data_length - off - static_cast<size_t>(len);
    return 0;
}

status_t km_restore_open_external(const km_restore_text_t *text, const char *password,
                                  const char *system_serial, km_restore_ext_t *ext, char ertxt[MC_ERTXT_LEN])
{
    // Clearing first lets the caller pass ext to km_restore_ext_free after a failure too, which it
    // must do because a failed check leaves the decrypted buffer attached.
    memset(ext, 0, sizeof(*ext));
    if (text->rest_length < KM_BKP_FIELD_LEN)
        return fail(ertxt, 1, kInconsistent);
    const char *p = text->rest;
    int64_t total = read_filesize(&p);
    if (total < 0)
        return fail(ertxt, 1, kInconsistent);
    ext->total = static_cast<qor_u64>(total);
    // The rest of the request is the hex text; the zeroes after its NUL
    // are pairs that are skipped.
    size_t hex_length = text->rest_length - KM_BKP_FIELD_LEN;
    // Must agree with the size that decrypt_buffer_using_password clears and writes within.
    ext->plain_size = hex_length / 2 + KM_BKP_CIPHER_EXTRA;
    ext->plain = static_cast<unsigned char *>(malloc(ext->plain_size));
    if (ext->plain == nullptr) {
        ext->plain_size = 0;
        return fail(ertxt, 1, kSizesInconsistent);
    }
    if (decrypt_buffer_using_password(password, p, hex_length, ext->plain, &ext->plain_length) != 0)
        return fail(ertxt, 1, kWrongPassword);
    return km_restore_check_record(ext, system_serial, ertxt);
}

// Checks the decrypted record and, once all checks have passed, points ext->part into the plain
// buffer. Those pointers end with km_restore_ext_free.
status_t km_restore_check_record(km_restore_ext_t *ext, const char *system_serial, char ertxt[MC_ERTXT_LEN])
{
    if (ext->plain_size < KM_EXT_HEADER_LEN)
        return fail(ertxt, 1, kWrongPassword);
    const char *rec = reinterpret_cast<const char *>(ext->plain);
    qor_u64 sum = 0;
    for (int i = 0; i < KM_EXT_PARTS; i++) {
        int64_t v = read_digits(rec + KM_EXT_CRC_LEN + i * KM_BKP_FIELD_LEN, KM_BKP_FIELD_LEN);
        if (v < 0)
            return fail(ertxt, 1, kWrongPassword);
        ext->lengths[i] = static_cast<qor_u64>(v);
        sum += ext->lengths[i];
    }
    // The sum must match the total stored outside the encryption, and it must fit the buffer
    // before the checksum below reads that many bytes.
    if (sum != ext->total || sum + KM_EXT_HEADER_LEN > ext->plain_size)
        return fail(ertxt, 1, kWrongPassword);
    int64_t crc = read_hex(rec, KM_EXT_CRC_LEN);
    char sn[KM_SERNUM_FIELD + 1];
    serial_field(sn, system_serial);
    // The 51 bytes are the header behind the checksum field, that is the length fields and the
    // serial number, so this covers the same range as km_ext_record_seal. The limit on the
    // configuration length protects the later copy into a fixed structure.
    if (crc < 0 || static_cast<uint32_t>(crc) != build_crc32(rec + KM_EXT_CRC_LEN, 51 + sum) ||
        memcmp(rec + KM_EXT_SERIAL_OFF, sn, KM_SERNUM_FIELD) != 0 ||
        ext->lengths[KM_EXT_CONFIG] > KM_EKMCONFIG_SIZE)
        return fail(ertxt, 1, kWrongPassword);
    // The buffer was cleared to its full size, so the earlier checks can pass on a record whose
    // decrypted length falls short; this compares with the bytes decryption really delivered.
    if (sum + KM_EXT_HEADER_LEN > ext->plain_length)
        return fail(ertxt, 1, kSizesInconsistent);
    size_t off = KM_EXT_HEADER_LEN;
    for (int i = 0; i < KM_EXT_PARTS; i++) {
        ext->part[i] = ext->plain + off;
        off += static_cast<size_t>(ext->lengths[i]);
    }
    return 0;
}

void km_restore_ext_free(km_restore_ext_t *ext)
{
    if (ext->plain != nullptr) {
        OPENSSL_cleanse(ext->plain, ext->plain_size);
        free(ext->plain);
    }
    // Leaves no stale pointers, so a second call does nothing more.
    memset(ext, 0, sizeof(*ext));
}

} // extern "C"
