// Signed release manifests and the version type of the updaters.
//
// The release service answers a request for the newest release with a
// manifest (a small JSON document naming a version and its downloadable
// artifacts with their SHA-256 digests) and a detached ECDSA P-256 signature
// over the exact manifest bytes. Nothing of a manifest is read before its
// signature has verified. Every operation here is a pure function of its
// arguments; nothing keeps state, so any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct evp_pkey_st;

namespace orim::release {

// Compared by identity through any wrapping.
inline constexpr ErrorKind kErrBadSignature{"release: signature does not verify"};
inline constexpr ErrorKind kErrDevBuild{"release: this is a development build"};

// The JSON keys of the release service's answer; `version` is informational,
// `manifest` and `manifest_sig` are standard base64 with padding.
inline constexpr std::string_view kAnswerVersion = "version";
inline constexpr std::string_view kAnswerManifest = "manifest";
inline constexpr std::string_view kAnswerSignature = "manifest_sig";

// An ECDSA P-256 verification key; empty when absent.
using PublicKey = std::shared_ptr<evp_pkey_st>;

// One downloadable file of a release.
struct Artifact {
  std::string Name;
  std::string SHA256;  // 64 lower-case hexadecimal digits
  std::string OS;
  std::string Arch;
  std::string Kind;  // "server", "desktop" or "installer"

  // Compares the digest of a downloaded file with the signed one.
  Result<void> CheckSHA256(const std::array<uint8_t, 32>& digest) const;

  bool operator==(const Artifact&) const = default;
};

struct Manifest {
  std::string Version;
  std::vector<Artifact> Artifacts;

  // The first problem found, in a fixed order (version, list, then each
  // artifact's name, uniqueness, digest, kind, os/arch).
  Result<void> Validate() const;
  // The artifact of the kind for the platform: an exact arch under the
  // current name first, then one under the legacy "kelmo-agent_" name, then
  // (for "darwin") the first "universal" one.
  std::optional<Artifact> Find(std::string_view kind, std::string_view os, std::string_view arch) const;
};

// Reads the first PEM block, which must be a PKIX "PUBLIC KEY" holding an
// ECDSA P-256 key.
Result<PublicKey> ParsePublicKey(std::string_view pem);
// Checks a DER signature over the SHA-256 digest of the manifest bytes; a
// signature that does not verify is kErrBadSignature itself.
Result<void> VerifySignature(std::string_view manifest, std::string_view signature, const PublicKey& key);
// VerifySignature, then Parse of the same bytes.
Result<Manifest> VerifyWithKey(std::string_view manifest, std::string_view signature, const PublicKey& key);
// Decodes one JSON object (unknown members ignored, nothing but white space
// after it) and validates it.
Result<Manifest> Parse(std::string_view manifest);

// A semantic version. Build metadata is accepted and ignored in comparisons.
class Version {
 public:
  int64_t Major = 0, Minor = 0, Patch = 0;
  std::vector<std::string> Pre;

  // The text it was parsed from (trimmed, without a leading "v"), or the
  // numbers and pre-release identifiers for a version built in code.
  std::string String() const;
  // -1, 0 or 1 under semantic-version precedence.
  int Compare(const Version& other) const;

 private:
  friend Result<Version> ParseVersion(std::string_view text);
  std::string text_;
};

Result<Version> ParseVersion(std::string_view text);
// The running program's version; empty, "dev", a text with "dirty", one
// with git describe's "-N-gHASH" suffix or an unparsable one is a
// development build (an error wrapping kErrDevBuild).
Result<Version> ParseRunning(std::string_view text);

}  // namespace orim::release
