// A release signing key pair made at run time, for the manifest and updater
// tests (see release.h).
#pragma once

#include <string>
#include <string_view>

struct evp_pkey_st;

namespace orim::fakes {

class Signer {
 public:
  explicit Signer(const char* curve = "P-256");
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;
  std::string PublicPEM() const;
  std::string Sign(std::string_view msg) const;

 private:
  evp_pkey_st* key_;
};

// The lower-case hexadecimal SHA-256 of the bytes.
std::string SHA256Hex(std::string_view data);

}  // namespace orim::fakes
