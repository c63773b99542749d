// The agent engine's releases: version texts, the platform names of this
// system, the vendor's signed release manifests and the installer that puts
// a verified executable at a path the caller names.
//
// Every download goes through outbound's verified fetch (https only on
// every hop, at most four redirects), capped reads, and the executable
// streamed to a temporary file beside the destination while it is hashed;
// the destination is replaced only by a rename of a fully verified file.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "engine/verify.h"
#include "outbound/outbound.h"
#include "winacl/winacl.h"

namespace orim::engine {

inline constexpr ErrorKind kErrNotVersion{"not an engine version"};
inline constexpr ErrorKind kErrHTTPS{"engine downloads must use https"};
inline constexpr ErrorKind kErrNoPlatform{"platform not in the engine manifest"};
inline constexpr ErrorKind kErrChecksum{"engine checksum mismatch"};
// Releases below the minimum signed version carry no manifest signature.
inline constexpr ErrorKind kErrTooOld{"engine version is older than 2.1.89 (no manifest signature)"};

struct Version {
  int64_t Major = 0, Minor = 0, Patch = 0;
  std::string Pre;  // without its "-"; empty when none
  std::string String() const;
  // Less orders by the three numbers only; Pre takes no part.
  bool Less(const Version& o) const;
};

// The oldest release whose manifest is signed.
inline const Version kMinSigned{2, 1, 89, ""};

orim::Result<Version> ParseVersion(std::string_view text);

// The platform to install for.
struct Host {
  std::string GOOS;    // "windows", "darwin", "linux"
  std::string GOARCH;  // "amd64", "arm64"
  bool Translated = false;  // an x86-64 process translated on Arm macOS
  bool Musl = false;        // the Linux C library is musl
  // The platform name ("linux-x64", "win32-arm64", ...).
  orim::Result<std::string> Platform() const;
};

// DetectHost: the system this program was built for and runs on.
Host DetectHost();

// BinaryName: "claude.exe" on win32-* platforms, else "claude".
std::string BinaryName(std::string_view platform);

struct PlatformEntry {
  std::string Binary;
  std::string Checksum;
  int64_t Size = 0;  // 0: no length given
};

struct Manifest {
  std::string Version;
  std::string Commit;
  std::string BuildDate;
  std::map<std::string, PlatformEntry> Platforms;
  // Entry checks and returns one platform's executable, Binary filled in.
  orim::Result<PlatformEntry> Entry(std::string_view platform) const;
};

// ParseManifest verifies the signature over the manifest bytes and reads
// the manifest of version v.
orim::Result<Manifest> ParseManifest(const Verifier& verifier, const Version& v, std::string_view manifest,
                                     std::string_view signature);

// What Install did. (Result in the earlier implementation's words.)
struct InstallResult {
  std::string Version;
  std::string Platform;
  std::string Path;
  std::string SHA256;
  int64_t Size = 0;
  bool Unchanged = false;
};

struct Fetcher {
  std::string BaseURL;  // empty: the vendor's release endpoint
  // Transport for every request; unset: an outbound client's, built with TLS.
  std::optional<outbound::Transport> Transport;
  std::optional<outbound::TLSConfig> TLS;
  std::shared_ptr<const engine::Verifier> Verifier;  // unset: every manifest refused
  std::shared_ptr<const engine::Host> Host;          // unset: DetectHost
  std::chrono::nanoseconds MetaTimeout{0};           // <= 0: 30 s
  std::chrono::nanoseconds DownloadTimeout{0};       // <= 0: 30 minutes
  std::string UserAgent;                             // empty: "orim-agent/<version>"

  orim::Result<engine::Version> Resolve(const base::Context& ctx, std::string_view channel) const;
  orim::Result<engine::Manifest> Manifest(const base::Context& ctx, const engine::Version& v) const;
  orim::Result<InstallResult> Install(const base::Context& ctx, std::string_view channel,
                                      const std::string& dest) const;
};

// New: a fetcher with the built-in base URL and a verifier of the built-in
// release key.
orim::Result<Fetcher> New();

// The built-in release base URL.
inline constexpr std::string_view kDefaultBaseURL = "https://downloads.claude.ai/claude-code-releases";

// ---- shared with the tool installer -----------------------------------

// The words of a download's refusals: a first URL or a redirect to another
// scheme than https is refused with "<https_text>: <url>" or
// "<https_text>: redirect to <scheme>://<host>" (of the kind `https`), the
// fifth redirect answer with `stopped` ("... stopped after 5 redirects").
struct RedirectRule {
  const ErrorKind* https = &kErrHTTPS;
  std::string https_text = "engine downloads must use https";
  std::string stopped = "engine download: stopped after 5 redirects";
};

// GetFollowing: outbound::Fetch (any https host, four redirects) with its
// refusals in the rule's words. Failures of a request come back in the form
// "Get \"<url>\": <cause>".
orim::Result<outbound::Response> GetFollowing(const base::Context& ctx, const outbound::Transport& transport,
                                              const std::string& url, const outbound::Header& header,
                                              const RedirectRule& rule);

// RandomSuffix: a collision-free suffix for temporary names (16 hex digits).
std::string RandomSuffix();

// A running SHA-256.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void Update(std::string_view data);
  // Hex ends the computation: 64 lower-case hex digits.
  std::string Hex();

 private:
  void* ctx_;
};

// SHA256Hex of a text, and of a file streamed from disk.
std::string SHA256Hex(std::string_view data);
orim::Result<std::string> SHA256File(const std::string& path);

// The "orim-agent/<version>" user agent of downloads.
std::string DefaultUserAgent();

}  // namespace orim::engine
