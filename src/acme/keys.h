// The keys and certificate requests of the ACME client, on OpenSSL: ECDSA
// P-256 keys, their JWK and thumbprint, ES256 signatures, a CSR for one
// name and the TLS-ALPN-01 challenge certificate.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

struct evp_pkey_st;

namespace orim::acme {

// Base64url without padding.
std::string B64(std::string_view data);
std::string SHA256(std::string_view data);

class Key {
 public:
  Key() = default;
  static Result<Key> Generate();
  static Result<Key> FromPEM(std::string_view pem);
  Result<std::string> PEM() const;
  // The public key as a JWK ({"crv","kty","x","y"}, the thumbprint's order).
  Result<std::string> JWK() const;
  // Base64url of the SHA-256 of the JWK (RFC 7638).
  Result<std::string> Thumbprint() const;
  // An ES256 signature (r and s, 32 bytes each).
  Result<std::string> Sign(std::string_view data) const;
  // A DER certificate request for name, signed with this key.
  Result<std::string> CSR(const std::string& name) const;
  // A self-signed PEM certificate for name carrying the acmeIdentifier
  // extension with the SHA-256 of key_auth (RFC 8737), then this key's PEM.
  Result<std::string> ALPNCertificate(const std::string& name, std::string_view key_auth) const;
  explicit operator bool() const { return key_ != nullptr; }

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace orim::acme
