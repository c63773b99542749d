// Fernet tokens (version 0x80): AES-128-CBC with PKCS7 padding, signed with
// HMAC-SHA256, carried as URL-safe base64 text with padding. Tokens carry
// their creation time but are never refused for their age.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orim::secrets {

// A Fernet key: the first 16 bytes sign, the last 16 encrypt.
using SecretKey = std::array<unsigned char, 32>;
using FernetIV = std::array<unsigned char, 16>;

// FernetEncryptAt builds the token for a given time and IV (deterministic;
// the tests use it with published vectors).
Result<std::string> FernetEncryptAt(const SecretKey& key, std::string_view plaintext,
                                    uint64_t unix_seconds, const FernetIV& iv);
// FernetEncrypt uses the current time and a fresh random IV.
Result<std::string> FernetEncrypt(const SecretKey& key, std::string_view plaintext);
// FernetDecrypt verifies and decrypts; no age limit. Nothing when the token
// is malformed, does not verify under the key or does not decrypt.
std::optional<std::string> FernetDecrypt(const SecretKey& key, std::string_view token);

}  // namespace orim::secrets
