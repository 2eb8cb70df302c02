/*
 * The stand-in of the local key manager's client library (qorsim/icapi.h).
 * A sealed blob is "QIK1", a 16-byte salt, a 12-byte nonce, the AES-256-GCM
 * ciphertext and its 16-byte tag; the key is PBKDF2-HMAC-SHA256 of the
 * password over the salt (and, for a keystore, the user name).  The plain
 * text is a list of keys: name length (1 byte), name, 32 key bytes.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qorsim/icapi.h"
#include "secret_seal.h"

// Keeps the password because each change to the keys seals the whole keystore again. Password and
// keys are in the clear here, so I_C_CloseSession() wipes them before the memory is freed.
struct icapi_session {
    std::string user;
    std::string password;
    std::map<std::string, std::vector<unsigned char>> keys;
};

// A token for I_C_CreateKey(), which only checks that it is there; the size of a new key comes
// from key_bytes.
struct icapi_keyinfo {
    unsigned bits;
};

namespace {

// Guards the state below and the keys of open sessions. It is held while the keystore callbacks
// run and is not recursive, so a callback must not call a function here that takes it.
std::mutex lib_mutex;
I_T_KeystoreSize cb_size;
I_T_KeystoreWrite cb_write;
I_T_KeystoreRead cb_read;
bool initialized;
// Handed to the callbacks as the name of the keystore. It keeps its value after I_C_Fini().
std::string keystore_name;

constexpr size_t key_bytes = 32;

// With QOR_DEVICE=/tmp/s/sock/node1, "icapi.log" gives /tmp/s/svc/icapi.log. Without a
// "/sock/node" part the result is empty, which turns off both the injected failures and the
// journal.
std::string svc_file(const char *leaf)
{
    const char *env = getenv("QOR_DEVICE");
    std::string dev = env != nullptr && *env != '\0' ? env : "/dev/qor";
    size_t at = dev.rfind("/sock/node");
    return at == std::string::npos ? std::string() : dev.substr(0, at) + "/svc/" + leaf;
}

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    // Blank text must leave here, since substr() throws when it starts at npos.
    if (b == std::string::npos)
        return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

/* The value of "key = value" in file, or "". */
std::string conf_value(const std::string &file, const std::string &key)
{
    std::ifstream f(file);
    for (std::string line; std::getline(f, line);) {
        size_t eq = line.find('=');
        // Splits at the first '=', so a value may contain more of them. The first matching line
        // wins.
        if (eq != std::string::npos && trim(line.substr(0, eq)) == key)
            return trim(line.substr(eq + 1));
    }
    return {};
}

/* fail_<call> of STATE/svc/icapi.conf, or 0. */
int injected(const char *call)
{
    std::string f = svc_file("icapi.conf");
    if (f.empty())
        return 0;
    std::string v = conf_value(f, std::string("fail_") + call);
    // Text that is not a number reads as 0 and so injects nothing.
    return v.empty() ? 0 : atoi(v.c_str());
}

std::string json_escape(const std::string &s)
{
    std::string out;
    for (char ch : s) {
        if (ch == '"' || ch == '\\')
            out += '\\';
        // Control bytes are dropped, which keeps each journal record on one line. Without the
        // cast, bytes from 0x80 up would be negative where char is signed and would be lost from
        // UTF-8 names.
        if (static_cast<unsigned char>(ch) >= 0x20)
            out += ch;
    }
    return out;
}

// Hands rc back unchanged, so a call can log and return in one statement.
I_T_RETURN journal(const char *call, const std::string &name, I_T_RETURN rc)
{
    std::string f = svc_file("icapi.log");
    if (!f.empty()) {
        std::ofstream out(f, std::ios::app);
        out << "{\"call\":\"" << call << "\"";
        if (!name.empty())
            out << ",\"name\":\"" << json_escape(name) << "\"";
        out << ",\"rc\":" << rc << "}\n";
    }
    return rc;
}

std::vector<unsigned char> serialize(const std::map<std::string, std::vector<unsigned char>> &keys)
{
    std::vector<unsigned char> out;
    for (const auto &[name, key] : keys) {
        // One byte holds the length, which is why I_C_CreateKey() refuses names over 255 bytes. A
        // key named "db" takes 1 + 2 + 32 = 35 bytes.
        out.push_back(static_cast<unsigned char>(name.size()));
        out.insert(out.end(), name.begin(), name.end());
        out.insert(out.end(), key.begin(), key.end());
    }
    return out;
}

// Empty input is a valid empty list. On false, keys may already hold the entries read before the
// bad one.
bool deserialize(const std::vector<unsigned char> &in,
                 std::map<std::string, std::vector<unsigned char>> &keys)
{
    keys.clear();
    size_t at = 0;
    while (at < in.size()) {
        size_t n = in[at++];
        // Checks the whole entry before touching it: for "db" at is 1 and n is 2, so 35 bytes of
        // input just suffice and 34 are refused.
        if (n == 0 || at + n + key_bytes > in.size())
            return false;
        std::string name(reinterpret_cast<const char *>(&in[at]), n);
        at += n;
        // A name that occurs twice keeps the later key.
        keys[name].assign(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + key_bytes));
        at += key_bytes;
    }
    return true;
}

void wipe(std::vector<unsigned char> &v)
{
    // clear() alone would leave the bytes in memory, and a plain memset() there could be optimized
    // away. The cleanse must come first, while size() still covers the data.
    if (!v.empty())
        OPENSSL_cleanse(v.data(), v.size());
    v.clear();
}

void wipe_keys(std::map<std::string, std::vector<unsigned char>> &keys)
{
    for (auto &kv : keys)
        wipe(kv.second);
    keys.clear();
}

/* Seals the session's keys and hands them to the write callback. */
I_T_RETURN store(icapi_session *s)
{
    // Any change to the keys rewrites the keystore as one blob, sealed under the session's own
    // password and user name.
    std::vector<unsigned char> plain = serialize(s->keys);
    std::vector<unsigned char> blob;
    bool ok = qorsim::seal(s->password, s->user, plain, blob);
    // Wiped before the result is tested, so the failure path leaves no plain keys behind either.
    wipe(plain);
    if (!ok)
        return I_E_NO_MEMORY;
    // A missing write callback counts as a failed one.
    int rc = cb_write != nullptr ? cb_write(keystore_name.c_str(), blob.data(), blob.size()) : 1;
    wipe(blob);
    return rc == 0 ? I_E_OK : I_E_KEYSTORE_IO;
}

I_T_RETURN load(icapi_session *s)
{
    size_t size = 0;
    if (cb_size == nullptr || cb_size(keystore_name.c_str(), &size) != 0)
        return I_E_KEYSTORE_IO;
    // An empty keystore opens with no keys and whatever password was given; the first store() then
    // seals it with that password.
    if (size == 0)
        return I_E_OK;
    std::vector<unsigned char> blob(size);
    if (cb_read(keystore_name.c_str(), blob.data(), size) != 0)
        return I_E_KEYSTORE_IO;
    std::vector<unsigned char> plain;
    // Only an opened blob is parsed. A wrong password, a wrong user name and a malformed key list
    // all end as I_E_AUTH_FAILED.
    bool ok = qorsim::unseal(s->password, s->user, blob, plain) && deserialize(plain, s->keys);
    wipe(plain);
    wipe(blob);
    return ok ? I_E_OK : I_E_AUTH_FAILED;
}

// Sits just before the data handed to callers, so that I_C_Free() knows how much to wipe. With
// 8-byte size_t the pad makes it 16 bytes, which keeps the data on a 16-byte boundary when
// malloc() returns one.
struct free_header {
    size_t length;
    size_t pad;
};

// The caller owns the result and must release it with I_C_Free(); plain free() would get a pointer
// into the middle of the block.
unsigned char *new_buffer(const std::vector<unsigned char> &from)
{
    auto *h = static_cast<free_header *>(malloc(sizeof(free_header) + from.size()));
    if (h == nullptr)
        return nullptr;
    h->length = from.size();
    auto *data = reinterpret_cast<unsigned char *>(h + 1);
    memcpy(data, from.data(), from.size());
    return data;
}

} // namespace

extern "C" {

I_T_RETURN I_C_RegisterCallbackFunctions(I_T_KeystoreSize size, I_T_KeystoreWrite write,
                                         I_T_KeystoreRead read)
{
    std::lock_guard<std::mutex> g(lib_mutex);
    // The pattern of the calls here: an injected code comes first, and each later step runs only
    // while rc is 0, so the first failure is the one reported.
    I_T_RETURN rc = injected("RegisterCallbackFunctions");
    if (rc == 0 && (size == nullptr || write == nullptr || read == nullptr))
        rc = I_E_BAD_ARG;
    if (rc == 0) {
        // All three are replaced together or none is, so load() may test cb_size alone.
        cb_size = size;
        cb_write = write;
        cb_read = read;
    }
    return journal("RegisterCallbackFunctions", "", rc);
}

I_T_RETURN I_C_Initialize(I_T_InitType type, const char *file)
{
    std::lock_guard<std::mutex> g(lib_mutex);
    I_T_RETURN rc = injected("Initialize");
    if (rc == 0 && (type != I_T_Init_File || file == nullptr))
        rc = I_E_BAD_ARG;
    std::string name;
    if (rc == 0) {
        name = conf_value(file, "keystore");
        // A file that cannot be read gives an empty value too, so both cases report I_E_NO_CONFIG.
        if (name.empty())
            rc = I_E_NO_CONFIG;
    }
    if (rc == 0) {
        // A repeated call reports I_E_ALREADY_INITIALIZED but still switches to the new keystore
        // name.
        rc = initialized ? I_E_ALREADY_INITIALIZED : I_E_OK;
        initialized = true;
        keystore_name = name;
    }
    return journal("Initialize", name, rc);
}

I_T_RETURN I_C_Fini(void)
{
    std::lock_guard<std::mutex> g(lib_mutex);
    I_T_RETURN rc = injected("Fini");
    if (rc == 0 && !initialized)
        rc = I_E_NOT_INITIALIZED;
    // Only the flag is reset. The callbacks stay registered and open sessions stay allocated.
    if (rc == 0)
        initialized = false;
    return journal("Fini", "", rc);
}

I_T_RETURN I_C_OpenSession(I_O_Session *session, I_T_AuthType type, const char *user, const char *password)
{
    std::lock_guard<std::mutex> g(lib_mutex);
    I_T_RETURN rc = injected("OpenSession");
    if (rc == 0 &&
        (session == nullptr || type != I_T_Auth_Password || user == nullptr || password == nullptr))
        rc = I_E_BAD_ARG;
    if (rc == 0 && !initialized)
        rc = I_E_NOT_INITIALIZED;
    if (rc == 0) {
        auto *s = new icapi_session{user, password, {}};
        // *session is set only when the keystore could be loaded; on failure the new session is
        // freed here and the caller's handle is left as it was.
        rc = load(s);
        if (rc != 0) {
            OPENSSL_cleanse(s->password.data(), s->password.size());
            delete s;
        } else {
            *session = s;
        }
    }
    return journal("OpenSession", keystore_name, rc);
}

I_T_RETURN I_C_CloseSession(I_O_Session session)
{
    std::lock_guard<std::mutex> g(lib_mutex);
    // An injected code is returned, but the session is freed all the same, so the handle must not
    // be used again.
    I_T_RETURN rc = injected("CloseSession");
    if (session == nullptr)
        return journal("CloseSession", "", I_E_BAD_ARG);
    wipe_keys(session->keys);
    OPENSSL_cleanse(session->password.data(), session->password.size());
    delete session;
    return journal("CloseSession", "", rc);
}

I_T_RETURN I_C_CreateKeyInfo(const char *algorithm, unsigned bits, int, int, I_O_KeyInfo *info)
{
    I_T_RETURN rc = injected("CreateKeyInfo");
    // Only 256-bit AES is accepted, which matches key_bytes: 32 * 8 = 256.
    if (rc == 0 && (algorithm == nullptr || strcmp(algorithm, "AES") != 0 || bits != 256 || info == nullptr))
        rc = I_E_BAD_ARG;
    if (rc == 0)
        *info = new icapi_keyinfo{bits};
    return journal("CreateKeyInfo", "", rc);
}

I_T_RETURN I_C_DeleteKeyInfo(I_O_KeyInfo info)
{
    I_T_RETURN rc = injected("DeleteKeyInfo");
    // Runs even under an injected failure; deleting null does nothing.
    delete info;
    return journal("DeleteKeyInfo", "", rc);
}

I_T_RETURN I_C_CreateKey(I_O_Session session, const char *name, I_O_KeyInfo info, int)
{
    std::lock_guard<std::mutex> g(lib_mutex);
    std::string n = name != nullptr ? name : "";
    I_T_RETURN rc = injected("CreateKey");
    if (rc == 0 && (session == nullptr || info == nullptr || n.empty() || n.size() > 255))
        rc = I_E_BAD_ARG;
    if (rc == 0 && session->keys.count(n) != 0)
        rc = I_E_KEY_EXISTS;
    if (rc == 0) {
        std::vector<unsigned char> key(key_bytes);
        // RAND_bytes() returns 1 on success. Its failure is reported as I_E_NO_MEMORY.
        if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
            rc = I_E_NO_MEMORY;
        } else {
            session->keys[n] = key;
            wipe(key);
            rc = store(session);
            // Takes the key back when the keystore could not be written, so the session does not
            // offer a key that was never saved.
            if (rc != 0) {
                wipe(session->keys[n]);
                session->keys.erase(n);
            }
        }
    }
    return journal("CreateKey", n, rc);
}

I_T_RETURN I_C_DestroyKey(I_O_Session session, const char *name)
{
    std::lock_guard<std::mutex> g(lib_mutex);
    // A null name becomes "", which no key can have, so the call ends in I_E_KEY_NOT_FOUND.
    std::string n = name != nullptr ? name : "";
    I_T_RETURN rc = injected("DestroyKey");
    if (rc == 0 && session == nullptr)
        rc = I_E_BAD_ARG;
    if (rc == 0 && session->keys.count(n) == 0)
        rc = I_E_KEY_NOT_FOUND;
    if (rc == 0) {
        // The copy lets the key return to the session if the keystore cannot be written. Both it
        // and the map's bytes are wiped, as erase() would only free them.
        std::vector<unsigned char> old = session->keys[n];
        wipe(session->keys[n]);
        session->keys.erase(n);
        rc = store(session);
        if (rc != 0)
            session->keys[n] = old;
        wipe(old);
    }
    return journal("DestroyKey", n, rc);
}

I_T_RETURN I_C_ExportSymmetricKey(I_O_Session session, const char *name, unsigned char **data, size_t *length)
{
    std::lock_guard<std::mutex> g(lib_mutex);
    std::string n = name != nullptr ? name : "";
    I_T_RETURN rc = injected("ExportSymmetricKey");
    if (rc == 0 && (session == nullptr || data == nullptr || length == nullptr))
        rc = I_E_BAD_ARG;
    // count() comes first because operator[] below would add an empty key under an unknown name.
    if (rc == 0 && session->keys.count(n) == 0)
        rc = I_E_KEY_NOT_FOUND;
    if (rc == 0) {
        *data = new_buffer(session->keys[n]);
        *length = key_bytes;
        if (*data == nullptr)
            rc = I_E_NO_MEMORY;
    }
    return journal("ExportSymmetricKey", n, rc);
}

I_T_RETURN I_C_BackupAllKeys(I_O_Session session, const char *password, unsigned char **blob, size_t *length)
{
    std::lock_guard<std::mutex> g(lib_mutex);
    I_T_RETURN rc = injected("BackupAllKeys");
    if (rc == 0 && (session == nullptr || password == nullptr || blob == nullptr || length == nullptr))
        rc = I_E_BAD_ARG;
    if (rc == 0) {
        std::vector<unsigned char> plain = serialize(session->keys);
        std::vector<unsigned char> sealed;
        // The fixed word "backup" stands where store() passes the user name, so a backup can be
        // opened by a session of another user who knows its password.
        bool ok = qorsim::seal(password, "backup", plain, sealed);
        wipe(plain);
        *blob = ok ? new_buffer(sealed) : nullptr;
        *length = sealed.size();
        if (*blob == nullptr)
            rc = I_E_NO_MEMORY;
    }
    return journal("BackupAllKeys", "", rc);
}

I_T_RETURN I_C_RestoreAllKeys(I_O_Session session, const char *password, const unsigned char *blob,
                              size_t length)
{
    std::lock_guard<std::mutex> g(lib_mutex);
    I_T_RETURN rc = injected("RestoreAllKeys");
    if (rc == 0 && (session == nullptr || password == nullptr || blob == nullptr))
        rc = I_E_BAD_ARG;
    if (rc == 0) {
        std::vector<unsigned char> sealed(blob, blob + length);
        std::vector<unsigned char> plain;
        std::map<std::string, std::vector<unsigned char>> keys;
        // Unpacks into a local map first, so a wrong password or a malformed blob leaves the
        // session's keys as they were.
        if (!qorsim::unseal(password, "backup", sealed, plain) || !deserialize(plain, keys)) {
            rc = I_E_BACKUP_PASSWORD;
        } else {
            // The backup replaces the keys and is not merged: those missing from it are gone from
            // the session.
            wipe_keys(session->keys);
            session->keys = keys;
            rc = store(session);
        }
        wipe_keys(keys);
        wipe(plain);
    }
    return journal("RestoreAllKeys", "", rc);
}

void I_C_Free(void *data)
{
    if (data == nullptr)
        return;
    // Steps back over the header that new_buffer() put before the data, so only pointers from this
    // library may come here.
    auto *h = static_cast<free_header *>(data) - 1;
    // The wipe needs the length from the header and so must precede free().
    OPENSSL_cleanse(data, h->length);
    free(h);
}

// Returns string literals, which the caller must not free. Codes not listed, such as an arbitrary
// injected number, give "Unknown error".
const char *I_C_GetErrorString(I_T_RETURN rc)
{
    switch (rc) {
    case I_E_OK: return "Success";
    case I_E_NO_CONFIG: return "Configuration file missing or without keystore";
    case I_E_NOT_INITIALIZED: return "Library not initialized";
    case I_E_BAD_ARG: return "Invalid argument";
    case I_E_NO_MEMORY: return "Out of memory";
    case I_E_AUTH_FAILED: return "Authentication failed";
    case I_E_KEYSTORE_IO: return "Keystore callback failed";
    case I_E_KEY_EXISTS: return "Key already exists";
    case I_E_BACKUP_PASSWORD: return "Backup cannot be opened with this password";
    case I_E_KEY_NOT_FOUND: return "Key not found";
    case I_E_ALREADY_INITIALIZED: return "Library already initialized";
    default: return "Unknown error";
    }
}

} // extern "C"
