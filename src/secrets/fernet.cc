#include "secrets/fernet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <ctime>
#include <memory>

namespace orim::secrets {
namespace {

constexpr unsigned char kVersion = 0x80;
constexpr size_t kHeader = 1 + 8 + 16;  // version, time, IV
constexpr size_t kMAC = 32;
constexpr size_t kBlock = 16;

constexpr char kURLAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-' || c == '+') return 62;
  if (c == '_' || c == '/') return 63;
  return -1;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

bool Sign(const SecretKey& key, const unsigned char* data, size_t len,
          unsigned char out[kMAC]) {
  unsigned int out_len = 0;
  if (HMAC(EVP_sha256(), key.data(), 16, data, len, out, &out_len) == nullptr) return false;
  return out_len == kMAC;
}

}  // namespace

std::string Base64URLEncode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kURLAlphabet[(v >> 18) & 63];
    out += kURLAlphabet[(v >> 12) & 63];
    out += kURLAlphabet[(v >> 6) & 63];
    out += kURLAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += kURLAlphabet[(v >> 18) & 63];
    out += kURLAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kURLAlphabet[(v >> 18) & 63];
    out += kURLAlphabet[(v >> 12) & 63];
    out += kURLAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  std::string out;
  out.reserve(body.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    int v = DecodeChar(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // A final group of a single character cannot carry a byte.
  if (body.size() % 4 == 1) return std::nullopt;
  return out;
}

Result<std::string> FernetEncryptAt(const SecretKey& key, std::string_view plaintext,
                                    uint64_t unix_seconds, const FernetIV& iv) {
  std::string raw;
  raw.reserve(kHeader + plaintext.size() + kBlock + kMAC);
  raw += static_cast<char>(kVersion);
  for (int shift = 56; shift >= 0; shift -= 8) {
    raw += static_cast<char>((unix_seconds >> shift) & 0xff);
  }
  raw.append(reinterpret_cast<const char*>(iv.data()), iv.size());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data() + 16, iv.data()) != 1) {
    return Errorf("fernet: cannot start the cipher");
  }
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
  if (!Sign(key, reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), mac)) {
    return Errorf("fernet: signing failed");
  }
  raw.append(reinterpret_cast<const char*>(mac), kMAC);
  return Base64URLEncode(raw);
}

Result<std::string> FernetEncrypt(const SecretKey& key, std::string_view plaintext) {
  FernetIV iv;
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
    return Errorf("fernet: no random bytes for the IV");
  }
  std::time_t now = std::time(nullptr);
  return FernetEncryptAt(key, plaintext, static_cast<uint64_t>(now < 0 ? 0 : now), iv);
}

std::optional<std::string> FernetDecrypt(const SecretKey& key, std::string_view token) {
  std::optional<std::string> raw = Base64Decode(token);
  if (!raw) return std::nullopt;
  const std::string& d = *raw;
  if (d.size() < kHeader + kBlock + kMAC) return std::nullopt;
  if (static_cast<unsigned char>(d[0]) != kVersion) return std::nullopt;
  size_t body = d.size() - kMAC;
  unsigned char mac[kMAC];
  const auto* bytes = reinterpret_cast<const unsigned char*>(d.data());
  if (!Sign(key, bytes, body, mac)) return std::nullopt;
  if (CRYPTO_memcmp(mac, bytes + body, kMAC) != 0) return std::nullopt;

  size_t ct_len = body - kHeader;
  if (ct_len % kBlock != 0) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data() + 16, bytes + 9) != 1) {
    return std::nullopt;
  }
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
