/*
 * Builds and opens Fernet tokens, laid out as version, time, IV, ciphertext and MAC, then
 * base64-encoded. FernetEncrypt picks the time and IV and leaves the rest to FernetEncryptAt,
 * which encrypts first and signs the result. FernetDecrypt goes the opposite way and checks the
 * MAC before it touches the cipher. Both directions share Sign and the two algorithm objects,
 * which are fetched once and never freed.
 */
#include "secrets/fernet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <ctime>
#include <memory>

#include "base/base64.h"

namespace orim::secrets {
namespace {

constexpr unsigned char kVersion = 0x80;
constexpr size_t kHeader = 1 + 8 + 16;  // version, time, IV
constexpr size_t kMAC = 32;
constexpr size_t kBlock = 16;

// Owning the OpenSSL contexts through unique_ptr frees them on each early return.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The algorithms are fetched once for the life of the process: fetching
// them on every call (what EVP_sha256() and the one-shot HMAC() do) costs
// more than signing and decrypting the short texts kept here.
const EVP_MD* Sha256() {
  // A function-level static is initialised once even when several threads arrive together. A
  // failed fetch is kept as null too, and Sign then returns false.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
const EVP_CIPHER* Aes128Cbc() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  return cipher;
}

// HMAC-SHA256 (RFC 2104) under the key's signing half.
bool Sign(const SecretKey& key, const unsigned char* data, size_t len,
          unsigned char out[kMAC]) {
  constexpr size_t kBlockSize = 64;  // of SHA-256
  const EVP_MD* md = Sha256();
  if (md == nullptr) return false;
  unsigned char ipad[kBlockSize], opad[kBlockSize];
  for (size_t i = 0; i < kBlockSize; ++i) {
    // The 16-byte signing half is padded with zeros to the hash's block size. From index 16 on,
    // the pads are therefore plain 0x36 and 0x5c; a key byte of 0x01 gives 0x37 and 0x5d.
    const unsigned char k = i < 16 ? key[i] : 0;
    ipad[i] = k ^ 0x36;
    opad[i] = k ^ 0x5c;
  }
  unsigned char inner[kMAC];
  unsigned int n = 0;
  MdCtx ctx(EVP_MD_CTX_new());
  // Two hashes run through one context: first ipad and the data, then, after a new init, opad and
  // the first digest. The && chain stops at the first failure but still falls through to the
  // wiping below.
  bool ok = ctx && EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1 &&
            EVP_DigestUpdate(ctx.get(), ipad, kBlockSize) == 1 &&
            EVP_DigestUpdate(ctx.get(), data, len) == 1 &&
            EVP_DigestFinal_ex(ctx.get(), inner, &n) == 1 && n == kMAC &&
            EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1 &&
            EVP_DigestUpdate(ctx.get(), opad, kBlockSize) == 1 &&
            EVP_DigestUpdate(ctx.get(), inner, kMAC) == 1 &&
            EVP_DigestFinal_ex(ctx.get(), out, &n) == 1 && n == kMAC;
  // Each pad is the key XORed with a known constant, so it reveals the key. OPENSSL_cleanse is not
  // optimised away as a plain memset on a dying buffer may be.
  OPENSSL_cleanse(ipad, sizeof ipad);
  OPENSSL_cleanse(opad, sizeof opad);
  return ok;
}

}  // namespace

Result<std::string> FernetEncryptAt(const SecretKey& key, std::string_view plaintext,
                                    uint64_t unix_seconds, const FernetIV& iv) {
  std::string raw;
  raw.reserve(kHeader + plaintext.size() + kBlock + kMAC);
  raw += static_cast<char>(kVersion);
  // The time is written most significant byte first: 0x01020304 becomes 00 00 00 00 01 02 03 04.
  for (int shift = 56; shift >= 0; shift -= 8) {
    raw += static_cast<char>((unix_seconds >> shift) & 0xff);
  }
  raw.append(reinterpret_cast<const char*>(iv.data()), iv.size());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), Aes128Cbc(), nullptr, key.data() + 16, iv.data()) != 1) {
    return Errorf("fernet: cannot start the cipher");
  }
  // Padding adds 1 to 16 bytes, so one extra block is enough. A text of 5 bytes gets a 21-byte
  // buffer and yields 16; a text of 16 bytes yields 32. The resize below cuts off the unused rest.
  std::string ct(plaintext.size() + kBlock, '\0');
  int n1 = 0, n2 = 0;
  auto* out = reinterpret_cast<unsigned char*>(ct.data());
  if (EVP_EncryptUpdate(ctx.get(), out, &n1, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + n1, &n2) != 1) {
    return Errorf("fernet: encryption failed");
  }
  ct.resize(static_cast<size_t>(n1 + n2));
  raw += ct;

  unsigned char mac[kMAC];
  // The MAC covers version, time, IV and ciphertext, so it is computed once raw holds all of them
  // and before the MAC itself is appended.
  if (!Sign(key, reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), mac)) {
    return Errorf("fernet: signing failed");
  }
  raw.append(reinterpret_cast<const char*>(mac), kMAC);
  return base::Base64URLEncode(raw);
}

Result<std::string> FernetEncrypt(const SecretKey& key, std::string_view plaintext) {
  FernetIV iv;
  // CBC needs an unpredictable IV for each token; with it, equal texts give different tokens.
  // Without random bytes the call fails and does not go on with an unset IV.
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
    return Errorf("fernet: no random bytes for the IV");
  }
  std::time_t now = std::time(nullptr);
  // std::time returns -1 on failure, which as an unsigned number would be a huge time; negative
  // times become 0.
  return FernetEncryptAt(key, plaintext, static_cast<uint64_t>(now < 0 ? 0 : now), iv);
}

std::optional<std::string> FernetDecrypt(const SecretKey& key, std::string_view token) {
  std::optional<std::string> raw = base::Base64Decode(token);
  if (!raw) return std::nullopt;
  const std::string& d = *raw;
  // The shortest token has 25 + 16 + 32 = 73 bytes, because even an empty text is padded to one
  // block. This check also keeps the unsigned subtractions below from wrapping round.
  if (d.size() < kHeader + kBlock + kMAC) return std::nullopt;
  if (static_cast<unsigned char>(d[0]) != kVersion) return std::nullopt;
  size_t body = d.size() - kMAC;
  unsigned char mac[kMAC];
  const auto* bytes = reinterpret_cast<const unsigned char*>(d.data());
  if (!Sign(key, bytes, body, mac)) return std::nullopt;
  // Compared in constant time, so the duration does not tell how many leading bytes matched. A
  // token that fails here never reaches the padding check.
  if (CRYPTO_memcmp(mac, bytes + body, kMAC) != 0) return std::nullopt;

  // For a 73-byte token, body is 41 and ct_len is 16.
  size_t ct_len = body - kHeader;
  if (ct_len % kBlock != 0) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The IV starts at offset 9, after the version byte and the 8-byte time. The time is signed but
  // not read.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), Aes128Cbc(), nullptr, key.data() + 16, bytes + 9) != 1) {
    return std::nullopt;
  }
  // OpenSSL asks for room for one block beyond the input when decrypting with padding.
  std::string plain(ct_len + kBlock, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int n1 = 0, n2 = 0;
  if (EVP_DecryptUpdate(ctx.get(), out, &n1, bytes + kHeader, static_cast<int>(ct_len)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + n1, &n2) != 1) {
    return std::nullopt;
  }
  plain.resize(static_cast<size_t>(n1 + n2));
  return plain;
}

}  // namespace orim::secrets
