// Another agent on this computer: a background service of the console
// program, a terminal `serve`, a headless run or another copy of the app.
// Detect looks for a service; Verify checks that the agent a data folder's
// daemon.json names really runs, belongs to this user and answers with the
// recorded instance id; Flow is the start: ask about a LaunchAgent (move it
// into the app, or quit), run the own server, and when the data is in use
// offer to open the running agent in the browser.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/instance.h"
#include "desktop/app.h"
#include "service/service.h"

namespace orim::desktop {

struct Probes {
  std::string OS;
  std::shared_ptr<service::Manager> Launchd;  // the console program's LaunchAgent, or none
  std::shared_ptr<service::Manager> Systemd;  // its systemd service, or none
  // The system service's API port; the error when the configuration did
  // not load (the port is then the default).
  std::function<std::pair<int, std::optional<Error>>()> Port;
};

struct Detection {
  bool LaunchAgent = false;    // macOS: the LaunchAgent file exists
  bool SystemService = false;  // Linux: the unit file exists or the unit is active
  int Port = 0;
  std::string DataDir;
};

Detection Detect(const base::Context& ctx, const Probes& p);
// The probes of this program (its commands' output to `log`).
Probes defaultProbes(const base::LogFunc& log);
// The API port of the Linux system service: its configuration's, else 8770.
std::pair<int, std::optional<Error>> systemServicePort();

struct Target {
  std::string URL;  // "http://127.0.0.1:<port>/"; empty for an agent without a port
  bool Verified = false;
  bool NoTCP = false;  // another desktop app holds the data
  std::string Why;     // why it is not verified
};

struct Verifier {
  std::function<Result<void>(const std::string& data_dir, daemon::Instance& out)> Read;
  std::function<daemon::Liveness(int64_t pid)> Alive;
  std::function<Result<void>(const base::Context&, const std::string& base_url, daemon::Probe& out)> Probe;

  Target Verify(const base::Context& ctx, const std::string& data_dir, int port) const;
};

struct Takeover {
  std::shared_ptr<service::Manager> Launchd;
  // Stops and removes the LaunchAgent.
  Result<void> Move(const base::Context& ctx) const;
};

enum class Choice { kQuit = 0, kMove = 1, kOpen = 2 };
std::string Label(Choice c);

enum class Outcome { kServed = 0, kAttached = 1, kQuit = 2, kFailed = 3 };
std::string Name(Outcome o);

struct FlowUI {
  std::function<Choice(const base::Context&, const std::string& title, const std::string& message,
                       const std::vector<Choice>& choices)>
      Ask;
  std::function<void(const std::string& url)> Browser;
  std::function<void(const std::string& title, const std::string& message)> Error;
  std::function<void(const Target&)> ServiceFound;
};

// The question's title and message for the last start error (or none).
std::pair<std::string, std::string> question(bool launch_agent, const std::optional<StartError>& err);

struct Flow {
  std::string OS;
  Detection Found;
  std::string DataDir;
  int Port = 0;
  std::function<std::pair<int, std::optional<StartError>>(const base::Context&)> RunServer;
  desktop::Takeover Takeover;
  desktop::Verifier Verifier;
  FlowUI UI;
  std::chrono::nanoseconds RetryFor{0};  // 0: 60 s
  // Waits; false when the context ended first (empty: a timer).
  std::function<bool(const base::Context&, std::chrono::nanoseconds)> Sleep;
  base::LogFunc Logf;

  // The exit code and what came of the start.
  std::pair<int, Outcome> Start(const base::Context& ctx);

 private:
  std::pair<int, std::optional<StartError>> run(const base::Context& ctx, bool moved);
  Outcome openBrowser(const base::Context& ctx);
  void log(const std::string& line) const;
};

}  // namespace orim::desktop
