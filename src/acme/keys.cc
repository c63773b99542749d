/*
 * Wraps OpenSSL for the client's keys, signatures and certificates. Key holds a shared handle, so
 * copies of a Key refer to the same key pair. JWK text feeds both the request header and the
 * thumbprint, and Sign turns OpenSSL's signature form into the one JWS needs. CSR and
 * ALPNCertificate fill in an X.509 object, sign it last and return it encoded. OpenSSL failures
 * become Errors through sslError.
 */
#include "acme/keys.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "base/base64.h"

namespace orim::acme {

namespace {

// Makes an OpenSSL free function part of the pointer type, so the aliases below free their object
// on every return path.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using CtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// Reports the oldest queued OpenSSL error, then empties this thread's queue so that leftovers do
// not show up in a later message. With nothing queued the text is just what.
Error sslError(std::string_view what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256] = {0};
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  return Errorf("acme: {}{}{}", what, e != 0 ? ": " : "", buf);
}

std::string bioText(BIO* b) {
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  // Copied because the bytes belong to the BIO and go away with it.
  return std::string(p, static_cast<size_t>(n));
}

// Pads on the left with zeros to 32 bytes. A value that needs 31 bytes gets one leading zero;
// without it the JWK and the signature would now and then come out short.
std::string fixed32(const BIGNUM* bn) {
  std::string out(32, '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), 32);
  return out;
}

// A SAN extension for one DNS name.
X509_EXTENSION* sanFor(const std::string& name) {
  // The caller owns the returned extension and must free it; null means OpenSSL did not accept the
  // name.
  std::string v = "DNS:" + name;
  return X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, v.c_str());
}

}  // namespace

std::string B64(std::string_view data) {
  // JOSE fields carry no padding, so the one byte "a" gives "YQ", not "YQ==".
  std::string s = base::Base64URLEncode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Returns the 32 raw bytes, not hex text.
std::string SHA256(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

Result<Key> Key::Generate() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (k == nullptr) return sslError("cannot make a key");
  Key out;
  // From here the shared pointer frees the key once the last copy of the Key is gone.
  out.key_.reset(k, EVP_PKEY_free);
  return out;
}

Result<Key> Key::FromPEM(std::string_view pem) {
  // The BIO reads from pem in place, so pem must stay alive until the key is parsed.
  BIOPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr);
  if (k == nullptr) return sslError("cannot read the key");
  // The JWK and signature code reads EC values, so an RSA key is turned away here. No Key owns k
  // yet, hence the free by hand.
  if (EVP_PKEY_get_base_id(k) != EVP_PKEY_EC) {
    EVP_PKEY_free(k);
    return Errorf("acme: the key is not an EC key");
  }
  Key out;
  out.key_.reset(k, EVP_PKEY_free);
  return out;
}

// The private key is written without encryption, so whoever stores the text must restrict access
// to it.
Result<std::string> Key::PEM() const {
  BIOPtr b(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(b.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return sslError("cannot write the key");
  }
  return bioText(b.get());
}

// Member order and the lack of blanks matter: RFC 7638 hashes exactly this text, so a change here
// would change the thumbprint and make key authorizations fail.
Result<std::string> Key::JWK() const {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) != 1 ||
      EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) != 1) {
    // x may already be set when reading y fails; BN_free accepts null for the other case.
    BN_free(x);
    return sslError("cannot read the public key");
  }
  BNPtr xp(x), yp(y);
  return R"({"crv":"P-256","kty":"EC","x":")" + B64(fixed32(x)) + R"(","y":")" + B64(fixed32(y)) + R"("})";
}

Result<std::string> Key::Thumbprint() const { return B64(SHA256(TRY(JWK()))); }

Result<std::string> Key::Sign(std::string_view data) const {
  CtxPtr md(EVP_MD_CTX_new());
  size_t n = 0;
  // The call without a buffer yields the largest size a signature can have, 72 bytes for P-256.
  // The second call writes it and sets n to the real length, often 70 or 71.
  if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return sslError("cannot sign");
  }
  std::string der(n, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &n,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return sslError("cannot sign");
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // Uses n, not der.size(), since the buffer may be longer than the signature.
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n));
  if (sig == nullptr) return sslError("cannot read the signature");
  // JWS wants r and s side by side, 64 bytes for ES256, where OpenSSL gives a DER structure. Both
  // numbers belong to sig, so they are copied out before it is freed.
  std::string out = fixed32(ECDSA_SIG_get0_r(sig)) + fixed32(ECDSA_SIG_get0_s(sig));
  ECDSA_SIG_free(sig);
  return out;
}

Result<std::string> Key::CSR(const std::string& name) const {
  ReqPtr req(X509_REQ_new());
  // Points inside the request, so it is not freed here.
  X509_NAME* subj = X509_REQ_get_subject_name(req.get());
  X509_NAME_add_entry_by_txt(subj, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                             0);
  X509_REQ_set_pubkey(req.get(), key_.get());
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  X509_EXTENSION* san = sanFor(name);
  if (san == nullptr) {
    sk_X509_EXTENSION_free(exts);
    return sslError("cannot make the name extension");
  }
  sk_X509_EXTENSION_push(exts, san);
  X509_REQ_add_extensions(req.get(), exts);
  // The request has taken its own copy of the extensions, so the stack and its entry are both
  // freed.
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  // The signature covers the name, public key and extensions, so it comes after all of them.
  if (X509_REQ_sign(req.get(), key_.get(), EVP_sha256()) <= 0) return sslError("cannot sign the request");
  const int n = i2d_X509_REQ(req.get(), nullptr);
  std::string der(static_cast<size_t>(n), '\0');
  // i2d moves the pointer it is given past the written bytes, so it gets a separate one. The first
  // call only measures the length.
  unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_REQ(req.get(), &p);
  return der;
}

Result<std::string> Key::ALPNCertificate(const std::string& name, std::string_view key_auth) const {
  X509Ptr c(X509_new());
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit, so 0xff becomes 0x7f and the positive number needs no extra leading byte
  // in DER.
  serial[0] &= 0x7f;
  BNPtr sn(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(sn.get(), X509_get_serialNumber(c.get()));
  // Valid from an hour ago to seven days ahead (604800 s), so a validator whose clock runs up to
  // an hour behind still finds it valid.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 7 * 24 * 3600);
  X509_NAME* subj = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(subj, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                             0);
  // Issuer equals subject, as the certificate is self-signed; the name must be filled in before it
  // is copied.
  X509_set_issuer_name(c.get(), subj);
  X509_set_pubkey(c.get(), key_.get());
  X509_EXTENSION* san = sanFor(name);
  if (san == nullptr) return sslError("cannot make the name extension");
  X509_add_ext(c.get(), san, -1);
  X509_EXTENSION_free(san);
  // id-pe-acmeIdentifier, critical: an OCTET STRING holding the DER of the
  // OCTET STRING with the digest.
  const std::string digest = SHA256(key_auth);
  // Tag 0x04 and length 0x20 (32) before the digest make 34 bytes. The extension call below adds
  // the outer OCTET STRING itself.
  std::string inner = std::string("\x04\x20", 2) + digest;
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  ASN1_OCTET_STRING* val = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(val, reinterpret_cast<const unsigned char*>(inner.data()), static_cast<int>(inner.size()));
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, val);
  ASN1_OBJECT_free(oid);
  ASN1_OCTET_STRING_free(val);
  if (ext == nullptr) return sslError("cannot make the challenge extension");
  X509_add_ext(c.get(), ext, -1);
  X509_EXTENSION_free(ext);
  // Comes after the last extension, since a later change would not be covered by the signature.
  if (X509_sign(c.get(), key_.get(), EVP_sha256()) <= 0) return sslError("cannot sign the challenge certificate");
  BIOPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), c.get());
  // Certificate and key in one text, so the receiver can load both from the same string.
  return bioText(b.get()) + TRY(PEM());
}

}  // namespace orim::acme
