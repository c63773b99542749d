// The desktop program's updates: it never replaces its own executable, it
// downloads the desktop installer of a newer signed release into a private
// staging folder and runs that installer once the in-process server has
// stopped.
//
// Releases come from the maker's release service (with its download bucket
// as a mirror, and a GitHub-style source as a fallback on Linux and macOS)
// or from a GitHub-style releases source alone. Either way the manifest is
// trusted only after its signature verified against the release key; an
// installer is kept only when its SHA-256 equals the signed digest. Every
// request and every redirect must be https; the service's requests must stay
// on its own hosts.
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
#include "base/env.h"
#include "base/error.h"
#include "base/log.h"
#include "netproxy/netproxy.h"
#include "outbound/outbound.h"
#include "release/release.h"

namespace orim::update {

// Recognised by identity through any wrapping.
inline constexpr ErrorKind kErrNotConfigured{"update: updates aren't configured in this build"};
inline constexpr ErrorKind kErrDevBuild{"update: this is a development build"};
inline constexpr ErrorKind kErrNoDesktopPackage{"update: no desktop package for this platform in the release"};
inline constexpr ErrorKind kErrNoSignature{"update: the release has no signature (release.json.sig not found)"};
inline constexpr ErrorKind kErrNotHTTPS{"update: update downloads must use https"};
inline constexpr ErrorKind kErrHostNotAllowed{"update: host is not on the update allow-list"};
inline constexpr ErrorKind kErrChecksum{"update: download checksum mismatch"};
inline constexpr ErrorKind kErrAutoOff{"update: automatic installs are off"};
inline constexpr ErrorKind kErrNotFound{"HTTP 404"};

// The platform and architecture this program was built for, in the
// manifest's spelling ("linux", "amd64").
std::string_view BuildOS();
std::string_view BuildArch();

using Duration = std::chrono::nanoseconds;

struct Options {
  std::string Current;         // "" counts as "dev"
  std::string Repo;            // owner/name of a GitHub-style repository
  std::string BaseURL;         // a GitHub-style releases source
  std::string BackendURL;      // the maker's release service
  std::string BucketURL;       // the service's download mirror
  std::string GitHubFallback;  // read when the service fails; "-": none
  base::LogFunc Logf;          // empty: discarded
  std::optional<std::string> PublicKey;  // nullopt: the built-in key
  std::string OS, Arch;                  // empty: "windows", "amd64"
  std::string StageRoot;                 // empty: <cache>/orim-agent-desktop/updates
  std::function<Result<netproxy::Settings>(const base::Context&)> Proxy;
  std::optional<outbound::TLSConfig> TLS;
  base::LookupEnv LookupEnv;  // empty: the process environment
  Duration MetaTimeout{0};      // 30 s
  Duration DownloadTimeout{0};  // 30 min
  int64_t MaxDownload = 0;      // 1 GiB
};

// Where an offer came from; a GitHub-style source's requests are never held
// against the service's hosts.
enum class Source { Service = 0, GitHub = 1 };

struct Offer {
  release::Version Version;
  release::Version Current;
  release::Artifact Artifact;
  std::string URL;
  std::vector<std::string> Mirrors;
  update::Source Source = Source::Service;
};

struct Staged {
  update::Offer Offer;
  std::string Dir;
  std::string Path;  // Dir + "/" + the artifact's name
  // Deletes Dir with everything in it; errors are ignored.
  void Remove() const;
};

// What the installer step needs of the running program.
struct Env {
  std::string Executable;
  int PID = 0;
  std::function<Result<std::string>(const base::Context&, const std::string&, const std::vector<std::string>&)> Run;
  std::function<bool()> Relaunch;  // may be empty
};

// Runs after the server has stopped.
using AfterStop = std::function<Result<void>()>;

class Updater {
 public:
  bool Configured() const { return static_cast<bool>(key_); }
  std::string Current() const { return opts_.Current.empty() ? "dev" : opts_.Current; }
  // The address shown when updates are not configured.
  std::string ReleasesURL() const;
  const Options& Opts() const { return opts_; }
  bool GitHubMode() const { return github_; }
  const std::string& Fallback() const { return fallback_; }

  // An offer of a newer release, or none when there is none.
  Result<std::optional<Offer>> Check(const base::Context& ctx) const;
  // Downloads and verifies the offer's installer into a new staging folder.
  Result<Staged> Stage(const base::Context& ctx, const Offer& offer) const;
  // Removes every earlier staging folder; errors are ignored.
  void CleanStage() const;

 private:
  friend std::unique_ptr<Updater> New(Options opts);
  struct Manifest;
  Result<std::optional<Offer>> readSource(const base::Context& ctx, Source kind, const std::string& base) const;
  Result<std::string> fetch(const base::Context& ctx, Source kind, const std::string& url, int64_t cap) const;
  Result<outbound::Response> get(const base::Context& ctx, Source kind, const std::string& url) const;
  static Error refused(const outbound::Refused& r);
  Result<void> download(const base::Context& ctx, const Offer& offer, const std::string& url,
                        const std::string& dir, const std::string& path) const;
  Result<std::string> stageRoot() const;

  Options opts_;
  release::PublicKey key_;
  bool github_ = false;
  std::string fallback_;
  outbound::AllowList allow_;  // the service's hosts (service mode)
};

// Never fails: a key that does not parse leaves the updater unconfigured.
std::unique_ptr<Updater> New(Options opts);

// Removes every "update-*" folder under the stage root; errors are ignored.
void CleanStaged(const std::string& stage_root);
// Beside a macOS application bundle holding the executable, removes the
// ".orim-agent-update-*" folders; any other path is left alone.
void CleanPrepared(const std::string& executable);

// The Windows installer's switches: "/S", "/UPDATE", and "/NORELAUNCH" when
// Relaunch is given and answers false.
std::vector<std::string> InstallerArgs(const Env& env);
// The step that starts the staged installer after the server stopped. Only
// the Windows program installs this way; elsewhere it is an error.
Result<AfterStop> Install(const Staged& staged, const Env& env);

// Whether ORIM_AGENT_AUTO_UPDATE forces automatic installs off ("0", "no",
// "off", "false" after trimming and lower-casing).
bool AutoForcedOff(const base::LookupEnv& lookup);

// The release versions, with this package's messages: a text that does not
// parse is "update: not a version: "<text>""; the running version "", "dev"
// or one containing "dirty" (or one that does not parse) is a development
// build.
Result<release::Version> ParseVersion(std::string_view text);
Result<release::Version> ParseRunning(std::string_view text);

// Periodic checks, each result handed to the hooks on the scheduler's task.
class Scheduler {
 public:
  std::function<Result<std::optional<Offer>>(const base::Context&)> Check;
  std::function<void(const Offer&)> Notify;
  std::function<Result<void>(const base::Context&, const Offer&)> Auto;
  base::LogFunc Logf;
  Duration First{0};     // 120 s
  Duration Interval{0};  // 24 h
  Duration Retry{0};     // 1 h
  // Waits the duration; false when the context ended first (base::Sleep by
  // default).
  std::function<bool(const base::Context&, Duration)> After;

  // Blocks until the context ends or a check says updates cannot work.
  void Run(const base::Context& ctx);
  // One check: the next delay, and whether to go on.
  std::pair<Duration, bool> Tick(const base::Context& ctx);
  void SetNotified(std::string version);
  std::string Notified() const;

 private:
  void log(const std::string& line) const;
  mutable std::mutex mu_;
  std::string notified_;
};

}  // namespace orim::update
