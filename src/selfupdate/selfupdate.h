// The server's self-updater: asks the release service for the newest signed
// release of the console program for this platform, records the outcome,
// and stages a newer binary beside the running executable.
//
// A manifest is trusted only after its signature verified against the
// built-in key (or the one in Options); a download is kept only when its
// SHA-256 equals the signed digest and it reports the offered version when
// run with "--version". Every request and every redirect must be https to
// an allowed host; at most five requests make one chain.
//
// Module selfupdate (src/selfupdate): Options, Updater (New, Configured, Current, Supported, Check,
// CheckWith, LastStatus, Stage), Offer, Staged, Status, the skip file (ReadSkip, WriteSkip), UpdateClient, the error kinds
// kErrNotConfigured .. kErrUnhealthy, the built-in key kBuiltInKey (key.pem, or the build option
// ORIM_RELEASE_KEY_FILE). Uses: base, release, outbound, netproxy, winproc, Boost.URL, OpenSSL.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "netproxy/netproxy.h"
#include "outbound/outbound.h"
#include "release/release.h"

namespace orim::selfupdate {

inline constexpr ErrorKind kErrNotConfigured{"update: updates aren't configured in this build"};
inline constexpr ErrorKind kErrNotSupported{"update: automatic updates are not supported on this platform"};
inline constexpr ErrorKind kErrNotHTTPS{"update: update downloads must use https"};
inline constexpr ErrorKind kErrHostNotAllowed{"update: host is not on the update allow-list"};
inline constexpr ErrorKind kErrChecksum{"update: download checksum mismatch"};
inline constexpr ErrorKind kErrNoServerBinary{"update: no server binary for this platform in the release"};
inline constexpr ErrorKind kErrBinaryDoesNotRun{"update: the downloaded binary does not run"};
inline constexpr ErrorKind kErrRestarting{"update: restarting into the new version"};
inline constexpr ErrorKind kErrUnhealthy{"update: the new version did not become healthy; the previous one was restored"};

// The built-in release verification key (PEM).
extern const std::string_view kBuiltInKey;

// The prefix of every file the updater writes beside the executable.
inline constexpr std::string_view kTempPrefix = ".orim-agent-update-";

using Clock = std::chrono::system_clock;

using ProxyFunc = std::function<Result<netproxy::Settings>(const base::Context&)>;

// The client of update requests (this updater's and the desktop
// program's): the owner's proxy (none: direct), the TLS settings, no
// redirects (the callers follow them hop by hop) and no caps of its own
// (each request's context carries its limits).
Result<outbound::Client> UpdateClient(const base::Context& ctx, const ProxyFunc& proxy,
                                      const std::optional<outbound::TLSConfig>& tls);

struct Options {
  std::string Current;
  std::optional<std::string> PublicKey;  // nullopt: the built-in key
  std::string OS, Arch;                  // empty: this build's
  std::optional<std::string> BinaryPath;  // nullopt: the running executable
  std::string StateDir;
  std::string BackendURL;
  std::vector<std::string> AllowHosts;
  std::function<Result<netproxy::Settings>(const base::Context&)> Proxy;
  std::optional<outbound::TLSConfig> TLS;
  std::chrono::nanoseconds MetaTimeout{0};      // 30 s
  std::chrono::nanoseconds DownloadTimeout{0};  // 20 min
  int64_t MaxDownload = 0;                      // 300 MiB
  base::LogFunc Logf;                           // empty: discarded
  std::function<Clock::time_point()> Now;
};

struct Offer {
  release::Version Version;
  release::Version Current;
  release::Artifact Artifact;
  std::vector<std::string> URLs;
};

struct Staged {
  selfupdate::Offer Offer;
  std::string Path;
  // Deletes the staged file; errors are ignored.
  void Remove() const;
};

struct Status {
  std::string Current;
  std::string Latest;
  bool Newer = false;
  bool Configured = false;
  std::string Staged;
  Clock::time_point Checked{};
  std::string Error;
};

class Updater {
 public:
  bool Configured() const { return static_cast<bool>(key_); }
  std::string Current() const { return opts_.Current.empty() ? "dev" : opts_.Current; }
  bool Supported() const { return opts_.OS == "linux" || opts_.OS == "darwin"; }
  const Options& Opts() const { return opts_; }

  // An offer when a newer release may be installed; records the outcome.
  Result<std::optional<Offer>> Check(const base::Context& ctx) { return CheckWith(ctx, false); }
  // manual: a version named in the skip file is offered all the same.
  Result<std::optional<Offer>> CheckWith(const base::Context& ctx, bool manual);
  Status LastStatus() const;
  // Downloads, verifies and test-runs the offered binary beside the
  // executable.
  Result<Staged> Stage(const base::Context& ctx, const Offer& offer) const;

  // Sets or clears the staged update the status reports.
  void SetStaged(std::optional<Staged> staged);

 private:
  friend std::unique_ptr<Updater> New(Options opts);
  Result<std::optional<Offer>> check(const base::Context& ctx, std::string& latest) const;
  Result<release::Manifest> fetchManifest(const base::Context& ctx) const;
  Result<outbound::Client> client(const base::Context& ctx) const;
  Result<outbound::Response> get(const base::Context& ctx, const std::string& url) const;
  Result<std::string> getSmall(const base::Context& ctx, const std::string& url, int64_t cap) const;
  Result<std::string> download(const base::Context& ctx, const Offer& offer, const std::string& url,
                               const std::string& dir) const;
  Result<void> checkURL(const std::string& url) const;

  Options opts_;
  std::vector<std::string> allowed_;
  release::PublicKey key_;
  mutable std::mutex mu_;
  Status status_;
  std::optional<Staged> staged_;
};

std::unique_ptr<Updater> New(Options opts);

// The skip file "skip-version" in the state folder: trimmed text, empty
// when missing or unreadable; written as one line, mode 0600.
std::string ReadSkip(const std::string& state_dir);
Result<void> WriteSkip(const std::string& state_dir, std::string_view version);

// The last path segment of a URL (the text after its last "/").
std::string LastSegment(std::string_view url);

}  // namespace orim::selfupdate
