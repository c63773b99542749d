/*
 * Wraps one OpenSSL EC key, owned from construction to destruction, to sign messages with SHA-256
 * and export the public half as PEM. The hash helper stands apart and needs no key.
 */
#include "fakes/release/signer.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

namespace orim::fakes {

Signer::Signer(const char* curve) : key_(EVP_EC_gen(curve)) {}
Signer::~Signer() { EVP_PKEY_free(key_); }

std::string Signer::PublicPEM() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key_);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The pointer leads into the BIO's own buffer, so the text is copied before the BIO is freed.
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

std::string Signer::Sign(std::string_view msg) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t n = 0;
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_);
  // With no output buffer, this call only reports the largest size a signature can have.
  EVP_DigestSign(md, nullptr, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  std::string sig(n, '\0');
  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n,
                 reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  // DER-encoded ECDSA signatures vary in length, so the unused tail is cut off.
  sig.resize(n);
  EVP_MD_CTX_free(md);
  return sig;
}

std::string SHA256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : d) {
    // High half first: byte 0x0a becomes "0a".
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

}  // namespace orim::fakes
