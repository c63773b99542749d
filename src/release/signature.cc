#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "release/release.h"

namespace orim::release {
namespace {

std::string OpenSSLError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "malformed key";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

Result<PublicKey> ParsePublicKey(std::string_view pem) {
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return Error("release: public key: out of memory");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio, &name, &header, &data, &len);
  BIO_free(bio);
  ERR_clear_error();
  std::string type = ok == 1 && name ? name : "";
  std::string der = ok == 1 && data ? std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len)) : "";
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (ok != 1 || type != "PUBLIC KEY") return Error("release: public key is not a PEM PUBLIC KEY block");

  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* raw = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!raw) return Errorf("release: public key: {}", OpenSSLError());
  PublicKey key(raw, EVP_PKEY_free);
  if (EVP_PKEY_get_base_id(raw) != EVP_PKEY_EC) return Error("release: public key is not ECDSA P-256");
  char group[64] = {};
  size_t group_len = 0;
  if (EVP_PKEY_get_utf8_string_param(raw, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_len) != 1 ||
      std::string_view(group, group_len) != "prime256v1") {
    ERR_clear_error();
    return Error("release: public key is not ECDSA P-256");
  }
  return key;
}

Result<void> VerifySignature(std::string_view manifest, std::string_view signature, const PublicKey& key) {
  if (!key) return Error("release: no public key");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(), digest);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            digest, sizeof digest) == 1;
  EVP_PKEY_CTX_free(ctx);
  ERR_clear_error();
  if (!ok) return Error(kErrBadSignature, kErrBadSignature.name);
  return Ok();
}

Result<Manifest> VerifyWithKey(std::string_view manifest, std::string_view signature, const PublicKey& key) {
  TRY(VerifySignature(manifest, signature, key));
  return Parse(manifest);
}

}  // namespace orim::release
