/*
 * Sealing of the key-manager stand-in's blobs: "QIK1", a 16-byte salt, a
 * 12-byte nonce, AES-256-GCM ciphertext and its 16-byte tag, under
 * PBKDF2-HMAC-SHA256 of password over salt and context.
 */
#pragma once

#include <string>
#include <vector>

namespace qorsim {

bool seal(const std::string &password, const std::string &context, const std::vector<unsigned char> &plain,
          std::vector<unsigned char> &out);
/* false when the blob is malformed or the password does not open it. */
bool unseal(const std::string &password, const std::string &context, const std::vector<unsigned char> &blob,
            std::vector<unsigned char> &plain);

} // namespace qorsim
