// Detached OpenPGP signatures of engine release manifests, checked against
// one key pinned by its fingerprint (librnp does the OpenPGP work).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orim::engine {

inline constexpr ErrorKind kErrSignature{"engine manifest signature does not verify"};

class Verifier {
 public:
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  // Verify succeeds when signature is a good detached signature over data
  // by the pinned key (or one of its subkeys).
  orim::Result<void> Verify(std::string_view data, std::string_view signature) const;
  // The pinned fingerprint: 40 upper-case hex digits.
  const std::string& Fingerprint() const { return fingerprint_; }

 private:
  friend orim::Result<std::shared_ptr<Verifier>> NewVerifier(std::string_view key, std::string_view fingerprint);
  Verifier() = default;
  void* ffi_ = nullptr;  // rnp_ffi_t holding the one key
  std::string fingerprint_;
  // librnp does not promise that one ffi object serves threads at once.
  mutable std::mutex mu_;
};

// NewVerifier reads an armored or binary public key block holding exactly
// one key, whose fingerprint must be the given one.
orim::Result<std::shared_ptr<Verifier>> NewVerifier(std::string_view key, std::string_view fingerprint);

// normFingerprint: trimmed, blanks removed, upper case.
std::string NormFingerprint(std::string_view fp);
// isArmored: at least 14 bytes after trimming, beginning "-----BEGIN PGP".
bool IsArmored(std::string_view data);

}  // namespace orim::engine
