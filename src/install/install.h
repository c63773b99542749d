// Installing orim-agent as a background service and removing it again: a
// systemd system service run by root on Linux, a LaunchAgent of the user
// on macOS; Windows refuses (the desktop installer sets the app up).
//
// Run and Uninstall (run.cc) go through prepare's refusals before any
// change, then print each step and make every change through service::Ops
// (real, dry run or sandbox); Options, the layout and the bootstrap file are
// options.cc.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/clocks.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "bundle/bundle.h"
#include "config/config.h"
#include "engine/engine.h"
#include "service/service.h"

namespace orim::install {

// Every refusal has this kind; its text ends with ". Nothing was changed."
// and the Refusal record is its detail.
inline constexpr ErrorKind kErrRefusal{"install refused"};
struct Refusal {
  std::string Msg;
};
Error Refuse(std::string msg);

// A data folder that a sync service or a network file system holds.
inline constexpr ErrorKind kErrSyncedPath{"synced data path"};
struct SyncedPathError {
  std::string Path;
  std::string Reason;
};
Error SyncedPath(std::string path, std::string reason);

// FreePort found none.
inline constexpr ErrorKind kErrNoFreePort{"no free port"};

// The engine installer: which version a channel or version stands for on
// this platform (version, platform), and installing it at a path.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual Result<std::pair<std::string, std::string>> Check(const base::Context& ctx, const std::string& request) = 0;
  virtual Result<engine::InstallResult> Install(const base::Context& ctx, const std::string& version,
                                                const std::string& target) = 0;
};

// FetcherEngine installs from the vendor's signed release manifests.
class FetcherEngine : public Engine {
 public:
  explicit FetcherEngine(engine::Fetcher f) : F(std::move(f)) {}
  // Resolves the request, fetches and verifies that version's manifest and
  // requires its entry for the host platform.
  Result<std::pair<std::string, std::string>> Check(const base::Context& ctx, const std::string& request) override;
  Result<engine::InstallResult> Install(const base::Context& ctx, const std::string& version,
                                        const std::string& target) override;
  engine::Fetcher F;
};

using BundleFunc = std::function<std::vector<bundle::Status>(const base::Context&, const bundle::Options&)>;

// What the network file-system probe reports.
struct FSKind {
  bool Network = false;
  std::string Name;
};
using NetFSFunc = std::function<Result<FSKind>(const std::string& path)>;

struct Options {
  std::string OS;  // default: the running system
  std::string Root;
  bool DryRun = false;
  bool AllowNonRoot = false;
  int EUID = -1;
  int UID = -1;
  std::string SudoUser;
  std::string Home;
  int64_t WantAPI = 0;  // 0: 8770
  int64_t WantMCP = 0;  // 0: 8771
  std::string EngineVersion;
  bool SkipEngine = false;
  bool SkipBundle = false;
  std::string Version;
  int64_t HealthTries = 0;  // <= 0: 30
  bool HealthSet = false;
  std::string Exe;
  std::ostream* Out = nullptr;  // none: discarded
  std::shared_ptr<install::Engine> Engine;
  BundleFunc Bundle;
  std::shared_ptr<service::Ops> Ops;
  std::function<bool(int port)> Free;
  NetFSFunc NetFS;
  std::function<bool(const base::Context&, int port)> Health;
  std::function<void(const base::Context&, std::chrono::nanoseconds)> Sleep;
  std::function<bool()> HasSystemd;
  base::Clocks* Clocks = &base::RealClocks();
  // This program's version; empty: the build's.
  std::string BuildVersion;
};

// FromEnv fills the options from the environment (absent lookup: the
// process's), with the KELMO_AGENT_ names as fallback for unset ones.
Result<Options> FromEnv(const base::LookupEnv& lookup = {});

struct Layout {
  std::string OS, Home, ConfigDir, Config, DataDir, DBPath, KeyFile, LogDir, BinDir, Binary, Claude, ServiceFile;

  // Takes the data folder, database and key file of an existing
  // configuration (inside the sandbox root, when there is one).
  Result<void> applyConfig(const config::Config& c, const std::string& root);
};

Layout LayoutFor(const std::string& os, const std::string& root, const std::string& home);

// One install or uninstall.
struct run {
  Options o;
  Layout l;
  std::shared_ptr<service::Ops> ops;
  std::ostream* out = nullptr;
  bool sandbox = false;
  bool dry = false;
};
Result<run> prepare(const Options& o);
// The folder /run/systemd/system exists and systemctl is on PATH.
bool systemdRunning();

// Whether the path lies under the root (lexically).
bool under(const std::string& path, const std::string& root);

struct Bootstrap {
  std::string APIHost;
  int64_t APIPort = 0;
  int64_t MCPPort = 0;
  std::optional<std::vector<std::string>> AllowedHosts;
  std::string DataDir, KeyFile, DBPath;
};
Result<std::string> RenderTOML(const Bootstrap& b);
Result<config::Config> ReadTOML(const std::string& path, const std::string& os, const std::string& home);

Result<void> CheckDataPath(const std::string& os, const std::string& folder, const std::string& home,
                           const NetFSFunc& probe);
Result<FSKind> NetworkFS(const std::string& path);

// Listen opens a TCP listener on host:port and closes it at once; the
// failure is the system's own message ("address already in use").
Result<void> Listen(const std::string& host, int64_t port);
bool PortFree(const std::string& host, int port);
Result<int> FreePort(int64_t start, const std::function<bool(int)>& free, const std::vector<int>& skip);
Result<std::pair<int, int>> PickPorts(int64_t api, int64_t mcp, const std::function<bool(int)>& free);

Result<std::string> Executable();
bool SameFile(const std::string& a, const std::string& b);
Result<void> CopyExecutable(const std::string& src, const std::string& dst);
Result<std::string> existingAncestor(const std::string& path);

// Run installs or upgrades; a Refusal when it stopped before any change.
Result<void> Run(const base::Context& ctx, const Options& o);
Result<void> Uninstall(const base::Context& ctx, bool purge, const Options& o);
// GET http://127.0.0.1:<port>/health within 2 s, no proxy: status 200.
bool HealthProbe(const base::Context& ctx, int port);

}  // namespace orim::install
