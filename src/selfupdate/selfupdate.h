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
// A swap keeps the executable as ".prev", writes the update marker
// (update/pending.json) and renames the staged binary over the executable;
// the next start counts itself in the marker (Boot: the fourth start of a
// version that never became healthy puts ".prev" back), and the loop's
// trial watches the server's health for up to five minutes and rolls back
// on failure; the restored version writes the skip file and tells the owner.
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

#include "base/clocks.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/ticker.h"
#include "json/json.h"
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

// What an end-to-end build may point elsewhere; a normal build has none of
// it (build_policy.cc, which the end-to-end program replaces).
struct BuildOverrides {
  std::string BackendURL;          // the release service
  std::vector<std::string> Hosts;  // more hosts downloads may come from
  std::string CAFile;              // the release service's certificate
  std::string KeyPEM;              // the key manifests are signed with
  // A fault the end-to-end tests switch on in one version: "exit:VERSION"
  // ends serve of that version with 1 right after the start check.
  std::string Fault;
};
BuildOverrides BuildPolicy();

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

// The loop's and the trial's timing; a zero or negative field takes its
// default.
struct Timing {
  std::chrono::nanoseconds FirstMin{0};      // 2 min: earliest first check
  std::chrono::nanoseconds FirstMax{0};      // 10 min: latest first check
  std::chrono::nanoseconds Every{0};         // 6 h between checks, +-10 %
  std::chrono::nanoseconds Retry{0};         // 1 h after a failure, +-10 %
  std::chrono::nanoseconds IdlePoll{0};      // 30 s: looks for an idle moment
  std::chrono::nanoseconds IdleCap{0};       // 24 h before the owner is told
  std::chrono::nanoseconds HealthPoll{0};    // 2 s between trial probes
  std::chrono::nanoseconds StableFor{0};     // 10 s healthy without a break
  std::chrono::nanoseconds HealthWindow{0};  // 5 min for a trial to succeed

  // The copy with every default filled.
  Timing WithDefaults() const;
};

// The server's side of the loop and the trial; each may be absent.
struct Hooks {
  std::function<bool(const base::Context&)> Enabled;
  std::function<bool()> Idle;
  std::function<Result<void>(const base::Context&)> Healthy;
  std::function<Result<void>(const base::Context&)> BeforeSwap;
  std::function<void(const base::Context&, const std::string& title, const std::string& body)> Notify;
  // Called with true once the loop is about to swap (from the second idle
  // answer on) and with false when the swap failed, so that the server
  // holds new runs back in between (queued work waits, nothing is stopped).
  std::function<void(bool)> Hold;
};

struct Options {
  std::string Current;
  std::optional<std::string> PublicKey;  // nullopt: the built-in key
  std::string OS, Arch;                  // empty: this build's
  std::optional<std::string> BinaryPath;  // nullopt: the running executable
  std::string StateDir;
  std::string BackendURL;
  std::vector<std::string> AllowHosts;  // "host" (port 443) or "host:port"; empty: the built-in origins
  std::function<Result<netproxy::Settings>(const base::Context&)> Proxy;
  std::optional<outbound::TLSConfig> TLS;
  std::chrono::nanoseconds MetaTimeout{0};      // 30 s
  std::chrono::nanoseconds DownloadTimeout{0};  // 20 min
  int64_t MaxDownload = 0;                      // 300 MiB
  selfupdate::Timing Timing;
  base::LogFunc Logf;                           // empty: discarded
  base::Clocks* Clocks = &base::RealClocks();  // the wall clock paces the loop
  // The loop's and the trial's tickers (empty: real periods) and the
  // uniform source in [0, 1) of the first check and the jitter.
  base::TickerFactory Tickers;
  std::function<double()> Rand;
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

  // current, latest (left out when empty), newer, configured, staged (left
  // out when empty), checked, error (left out when empty).
  json::Obj JSON() const;
  static Status FromJSON(const json::Value& v);
};

// The update marker "pending.json" in the state folder.
struct Marker {
  std::string State;  // "pending" or "rolledback"
  std::string From, To, Prev, Binary;
  Clock::time_point Swapped{};
  int64_t Starts = 0;
  std::string Reason;  // left out when empty

  json::Obj JSON() const;
};

enum class BootResult { kNone = 0, kTrial = 1, kRolledBack = 2, kRolledBackEarlier = 3 };

// RFC 3339 in local time with its offset ("Z" for UTC) and up to nine
// fractional digits, trailing zeros dropped.
std::string TimeText(Clock::time_point t);

class Updater {
 public:
  // Whether the release key parses (parsed on the first call: OpenSSL's
  // set-up waits until something needs the key).
  bool Configured() const { return static_cast<bool>(key()); }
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

  // ---- swap, boot check and rollback (swap.cc)
  Result<std::optional<Marker>> ReadMarker() const;
  Result<void> ClearMarker() const;
  // Keeps the executable as ".prev", writes the marker and renames the
  // staged binary over the executable; every failure deletes the staged
  // file and leaves the executable whole.
  Result<void> Swap(const std::optional<Staged>& staged);
  Result<void> Rollback(const std::optional<Marker>& m, const std::string& reason);
  // Counts a start of a new version in the marker; after the third counted
  // start it restores the previous executable (kRolledBack).
  std::tuple<BootResult, std::optional<Marker>, std::optional<Error>> Boot();

  // ---- the loop (loop.cc)
  // The updater component's thread: the start-up step (trial or rollback
  // report), then checks on a jittered schedule and a swap at an idle
  // moment (kErrRestarting).
  Result<void> Run(const base::Context& ctx, const Hooks& hooks);
  // One check cycle and one idle pass, for a caller without a loop.
  Result<void> RunOnce(const base::Context& ctx, const Hooks& hooks);
  // Installs the newest release as soon as nothing runs, whether or not
  // automatic updates are on; none when the running version is the newest.
  Result<std::optional<Offer>> ApplyNow(const base::Context& ctx);

  // Replaces the rename of the swap and the rollback (tests).
  std::function<int(const char* from, const char* to)> Rename;
  // Replaces the hard link of the swap (tests).
  std::function<int(const char* from, const char* to)> Link;

 private:
  struct StagedUpdate {
    selfupdate::Staged Staged;
    bool Forced = false;
    Clock::time_point Since{};
    bool Warned = false;
  };
  Result<void> writeMarker(const Marker& m) const;
  Result<void> startup(const base::Context& ctx, const Hooks& hooks);
  Result<void> offUnconfigured(const base::Context& ctx);
  Result<void> trial(const base::Context& ctx, const Hooks& hooks, const Marker& m);
  bool checkCycle(const base::Context& ctx, const Hooks& hooks);
  Result<void> waitIdle(const base::Context& ctx, const Hooks& hooks);
  void reportFailure(const base::Context& ctx, const Hooks& hooks, const std::string& version,
                     const std::string& err);
  void dropStaged();
  void wake();
  std::chrono::nanoseconds jitter(std::chrono::nanoseconds d) const;
  std::unique_ptr<base::Ticker> ticker(std::chrono::nanoseconds period) const;
  bool waitTick(const base::Context& ctx, base::Ticker& t);


  friend std::unique_ptr<Updater> New(Options opts);
  Result<std::optional<Offer>> check(const base::Context& ctx, std::string& latest) const;
  Result<release::Manifest> fetchManifest(const base::Context& ctx) const;
  Result<outbound::Client> client(const base::Context& ctx) const;
  Result<outbound::Response> get(const base::Context& ctx, const std::string& url) const;
  Result<std::string> getSmall(const base::Context& ctx, const std::string& url, int64_t cap) const;
  Result<std::string> download(const base::Context& ctx, const Offer& offer, const std::string& url,
                               const std::string& dir) const;
  static Error refused(const outbound::Refused& r);

  Options opts_;
  outbound::AllowList allow_;
  // The release key's PEM text, parsed once by key().
  const release::PublicKey& key() const;
  std::string key_pem_;
  mutable std::once_flag key_once_;
  mutable release::PublicKey key_;
  mutable std::mutex mu_;
  Status status_;
  std::optional<StagedUpdate> staged_;
  std::string last_failure_;
  // The one-slot wake-up signal: set, or the waiting loop's tick cancelled.
  bool wake_pending_ = false;
  std::optional<base::Canceller> waiting_;
};

// LoopbackHealth: a Healthy probe of the server at the base URL (plain
// HTTP, 3 s a request, no redirects): GET /health must answer 200, then,
// when check_root, GET / below 400.
std::function<Result<void>(const base::Context&)> LoopbackHealth(const std::string& base_url,
                                                                 bool check_root = true);

std::unique_ptr<Updater> New(Options opts);

// The skip file "skip-version" in the state folder: trimmed text, empty
// when missing or unreadable; written as one line, mode 0600.
std::string ReadSkip(const std::string& state_dir);
Result<void> WriteSkip(const std::string& state_dir, std::string_view version);

// The last path segment of a URL (the text after its last "/").
std::string LastSegment(std::string_view url);

}  // namespace orim::selfupdate
