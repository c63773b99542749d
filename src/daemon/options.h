// How a front end asks for a server (Options, its defaults and shutdown
// budget), the long-running components a server runs, and the helpers the
// wiring installs as hooks: the redacting log function, the cached doctor
// and the check of other agents' chat bots.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clocks.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "daemon/autoinstall.h"
#include "daemon/instance.h"
#include "json/json.h"

namespace orim::auth {
class Handoff;
}
namespace orim::selfupdate {
struct Options;
}

namespace orim::daemon {

class Daemon;

// A long-running part of the server. Run lasts until ctx ends; an error
// while the server is not stopping ends the server.
struct Component {
  std::string Name;
  std::function<Result<void>(const base::Context&, Daemon&)> Run;
  std::function<Result<void>(const base::Context&, Daemon&)> Shutdown;  // optional
};

struct Options {
  config::Config* Config = nullptr;  // required; the daemon writes the bound ports into it
  // Listening TCP sockets made by the caller (TCP mode only): when both are
  // given the server serves them instead of binding the configured
  // addresses, and owns them once Listen took them over. -1: none.
  int APIListener = -1;
  int MCPListener = -1;
  // Bound TCP sockets for the built-in HTTPS and its challenge and redirect
  // port (TCP mode only), served instead of ORIM_AGENT_HTTPS_ADDR and
  // ORIM_AGENT_ACME_HTTP_ADDR; the server owns them once Build succeeded (see
  // daemon::TLSDeps). -1: none.
  int HTTPSListener = -1;
  int ACMEHTTPListener = -1;
  base::LogFunc Logf;                // default: standard error with date and time
  bool Desktop = false;
  // The desktop sign-in hand-off (desktop mode); none: a new one on
  // Clocks.
  std::shared_ptr<auth::Handoff> Handoff;
  std::string HelperPath;  // the helper program of engine runs; empty: this executable
  std::function<void(int api_port, int mcp_port)> OnBound;
  std::optional<std::vector<Component>> Components;  // unset: DefaultComponents()
  std::chrono::nanoseconds ComponentShutdown{0};     // <= 0: 15 s
  std::chrono::nanoseconds ShutdownRuns{0};          // <= 0: 30 s
  std::chrono::nanoseconds ShutdownHTTP{0};          // <= 0: 10 s
  std::string BinDir;                                // empty: the layout's bin folder
  std::vector<std::string> BridgePeers;              // other agents' base URLs
  bool NoTCP = false;
  std::function<bool(const std::string& window)> IsMainWindow;
  std::function<std::string(const std::string& window)> WindowToken;
  std::function<bool(const std::string& addr)> ConfirmRemote;
  std::function<bool()> ConfirmOwnChrome;
  bool SelfUpdate = false;
  // Changes the self-updater's options before it is made (tests: the
  // release service, its key, the executable, the tickers).
  std::function<void(selfupdate::Options&)> UpdaterOptions;
  std::optional<daemon::Installers> Installers;
  // The one clock of the process: handed to every service the daemon
  // builds (tests: a manual one).
  base::Clocks* Clocks = &base::RealClocks();

  // The copy with every default filled.
  Options defaults() const;
  // The longest an orderly shutdown may take: max(ShutdownRuns,
  // ShutdownHTTP) + ComponentShutdown per component with a Shutdown + 5 s,
  // over the defaulted copy.
  std::chrono::nanoseconds ShutdownBudget() const;
};

// The default components, in order: "bridges", "connectors", "kelmo"; each
// runs its service when the daemon has one.
std::vector<Component> DefaultComponents();

// logFunc: the log function seen as a byte writer (the API server's error
// log): each write is one line, every byte counted as written.
class logFunc {
 public:
  explicit logFunc(base::LogFunc f) : f_(std::move(f)) {}
  size_t Write(std::string_view bytes) const;

 private:
  base::LogFunc f_;
};

// The doctor behind the core's DoctorFunc hook: one lock held for the whole
// call, so concurrent callers wait for a running check; a list younger than
// 60 s is handed out again unless a fresh run is asked for.
class CachedDoctor {
 public:
  // A list's age is measured on the clocks' monotonic clock.
  explicit CachedDoctor(base::Clocks* clocks = &base::RealClocks()) : clocks_(clocks) {}

  // Collects the options and runs every check; an error keeps the old list.
  std::function<Result<json::Value>(const base::Context&)> RunAll;

  Result<json::Value> operator()(const base::Context& ctx, bool fresh);

 private:
  base::Clocks* clocks_;
  std::mutex mu_;
  std::optional<json::Value> last_;
  base::Clock::time_point at_{};
};

// A chat bot that another agent on this computer polls.
struct PeerBot {
  std::string Name;
  std::string TokenFingerprint;
  std::string Where;  // the peer's host, or its whole base URL when it has none
};

// peerBridges probes each peer's /health: bots of a peer with another
// instance id are collected; a peer that refuses connections is skipped
// silently; every other failure is joined (one per line) into the error.
// `probe` replaces ProbeHealth (tests).
struct PeerBridges {
  std::vector<PeerBot> Bots;
  std::optional<Error> Err;
};
PeerBridges peerBridges(const base::Context& ctx, const std::vector<std::string>& peers, const std::string& self_id,
                        const std::function<Result<void>(const base::Context&, const std::string&, Probe&)>& probe = {});

}  // namespace orim::daemon
