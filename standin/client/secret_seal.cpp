/*
 * Encrypts a byte buffer under a password into one self-contained blob and opens it again. Both
 * directions get the AES key from the same helper, which stretches the password with the salt kept
 * in the blob and a context string that is not kept there, so a caller has to pass the same
 * context again to open it. Sealing draws a new salt and nonce for each blob. Opening checks
 * length and magic first and then lets the GCM tag decide whether the plaintext is handed out.
 */
#include "secret_seal.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace qorsim {

namespace {

constexpr unsigned char magic[4] = {'Q', 'I', 'K', '1'};
constexpr size_t salt_len = 16, nonce_len = 12, tag_len = 16, key_len = 32;
// 4 + 16 + 12 = 32 bytes stand before the ciphertext, so an empty plaintext seals to 48 bytes with
// its tag.
constexpr size_t head_len = sizeof(magic) + salt_len + nonce_len;
constexpr int rounds = 20000;

using ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

bool derive(const std::string &password, const std::string &context, const unsigned char *salt,
            unsigned char *key)
{
    std::vector<unsigned char> s(salt, salt + salt_len);
    s.insert(s.end(), context.begin(), context.end());
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), s.data(),
                             static_cast<int>(s.size()), rounds, EVP_sha256(), key_len, key) == 1;
}

} // namespace

bool seal(const std::string &password, const std::string &context, const std::vector<unsigned char> &plain,
          std::vector<unsigned char> &out)
{
    out.assign(head_len + plain.size() + tag_len, 0);
    memcpy(out.data(), magic, sizeof(magic));
    unsigned char *salt = out.data() + sizeof(magic);
    unsigned char *nonce = salt + salt_len;
    unsigned char key[key_len];
    // Salt and nonce are neighbours in the blob, so one call fills all 28 bytes.
    if (RAND_bytes(salt, salt_len + nonce_len) != 1 || !derive(password, context, salt, key))
        return false;
    ctx_ptr c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0, fin = 0;
    // GCM ciphertext is as long as the plaintext, so the tag goes to head_len + plain.size().
    bool ok = c && EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
              EVP_EncryptUpdate(c.get(), out.data() + head_len, &n, plain.data(),
                                static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(c.get(), out.data() + head_len + n, &fin) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, tag_len,
                                  out.data() + head_len + plain.size()) == 1;
    OPENSSL_cleanse(key, sizeof(key));
    return ok;
}

bool unseal(const std::string &password, const std::string &context, const std::vector<unsigned char> &blob,
            std::vector<unsigned char> &plain)
{
    plain.clear();
    if (blob.size() < head_len + tag_len || memcmp(blob.data(), magic, sizeof(magic)) != 0)
        return false;
    const unsigned char *salt = blob.data() + sizeof(magic);
    const unsigned char *nonce = salt + salt_len;
    // Cannot wrap, as the size check has made sure of head and tag.
    size_t len = blob.size() - head_len - tag_len;
    unsigned char key[key_len];
    if (!derive(password, context, salt, key))
        return false;
    plain.assign(len, 0);
    ctx_ptr c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0, fin = 0;
    std::vector<unsigned char> tag(blob.end() - tag_len, blob.end());
    // The tag must be set before the final call, which is the one that verifies it.
    bool ok =
        c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
        EVP_DecryptUpdate(c.get(), plain.data(), &n, blob.data() + head_len, static_cast<int>(len)) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, tag_len, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(c.get(), plain.data() + n, &fin) == 1;
    OPENSSL_cleanse(key, sizeof(key));
    // The update step has already written unverified plaintext, so a failure wipes it and leaves
    // plain empty.
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        plain.clear();
    }
    return ok;
}

} // namespace qorsim
