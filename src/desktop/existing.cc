/*
 * Decides what a start does when another agent may already be on this computer. Detect fills the
 * Detection that Flow::Start goes by. Start then loops: it asks when there are choices, runs the
 * server, and after a failure prepares the choices and error text for the next round. Verifier
 * stands before the browser, which opens only on a verified agent. Start changes its own Found, so
 * a Flow remembers a finished move.
 */
#include "desktop/existing.h"

#include <unistd.h>

#include <algorithm>

#include "config/config.h"
#include "paths/paths.h"

namespace orim::desktop {
namespace {

constexpr int kDefaultServicePort = 8770;

std::string Verdict(const Target& t) { return t.Verified ? "verified" : "not verified: " + t.Why; }

}  // namespace

std::string Label(Choice c) {
  switch (c) {
    case Choice::kQuit:
      return "Quit";
    case Choice::kMove:
      return "Move into the App";
    case Choice::kOpen:
      return "Open in Browser";
  }
  return "Quit";
}

std::string Name(Outcome o) {
  switch (o) {
    case Outcome::kServed:
      return "served";
    case Outcome::kAttached:
      return "attached";
    case Outcome::kQuit:
      return "quit";
    case Outcome::kFailed:
      return "failed";
  }
  return "failed";
}

std::pair<int, std::optional<Error>> systemServicePort() {
  config::LoadOptions o;
  o.OS = "linux";
  o.Layout = paths::kSystem;
  // An empty environment, so this user's variables do not shift where the system service's
  // configuration is looked for.
  o.Lookup = base::MapEnv({});
  auto cfg = config::Load(o);
  if (!cfg) return {kDefaultServicePort, cfg.error()};
  // A configured port of 0 or less becomes 8770, with no error.
  return {cfg->APIPort > 0 ? cfg->APIPort : kDefaultServicePort, std::nullopt};
}

Probes defaultProbes(const base::LogFunc& log) {
  (void)log;  // the backends' queries print nothing here
  Probes p;
  p.OS = paths::RunningOS();
  auto ops = service::NewOps(service::ModeReal, nullptr);
  const std::string home = paths::UserHome();
  p.Launchd = service::NewLaunchd(ops, home, static_cast<int>(::getuid()), "");
  const paths::Folders sys = paths::For("linux", paths::kSystem, home, base::MapEnv({}));
  p.Systemd = service::NewSystemd(ops, sys.ServiceFile);
  p.Port = systemServicePort;
  return p;
}

// On Linux the installed check comes first and State is asked only when it finds nothing, so a
// unit that is active without its file still counts. A failed State query counts as not found, and
// the Detection then stays empty.
Detection Detect(const base::Context& ctx, const Probes& p) {
  Detection d;
  if (p.OS == "linux" && p.Systemd) {
    bool found = service::Installed(*p.Systemd);
    if (!found) {
      auto st = p.Systemd->State(ctx);
      found = st && (st->Running || st->Word == "active");
    }
    if (!found) return d;
    d.SystemService = true;
    d.DataDir = paths::For("linux", paths::kSystem, paths::UserHome(), base::MapEnv({})).DataDir;
    // The load error is dropped, since the port that comes with it is already the default.
    if (p.Port) d.Port = p.Port().first;
    return d;
  }
  if (p.OS == "darwin") d.LaunchAgent = p.Launchd && service::Installed(*p.Launchd);
  return d;
}

// Goes from the record to the process to the network and stops at the first check that fails,
// leaving its reason in Why. The port argument only fills the URL until the record is read; after
// that the record's own port counts. With port 8770 and a record naming 9000, 9000 is probed and
// put in the URL.
Target Verifier::Verify(const base::Context& ctx, const std::string& data_dir, int port) const {
  auto read = Read ? Read : daemon::ReadInstance;
  auto alive = Alive ? Alive : daemon::ProcessAlive;
  auto probe = Probe ? Probe : daemon::ProbeHealth;
  Target t;
  t.URL = fmt::format("http://127.0.0.1:{}/", port);
  daemon::Instance inst;
  if (auto r = read(data_dir, inst); !r) {
    t.Why = "its daemon.json can't be read (" + r.error().What() + ")";
    return t;
  }
  const daemon::Liveness live = alive(inst.PID);
  // Has to come before the liveness checks: this process is alive and has the same user, so it
  // would pass them.
  if (inst.PID == static_cast<int64_t>(::getpid())) {
    t.Why = "its daemon.json names this app";
  } else if (!live.Alive) {
    t.Why = fmt::format("the process its daemon.json names (pid {}) is not running", inst.PID);
  } else if (!live.SameUser) {
    t.Why = fmt::format("the process its daemon.json names (pid {}) belongs to another user", inst.PID);
  } else if (inst.NoTCP()) {
    // No address exists to probe or open, so the URL is emptied and NoTCP lets Start tell this
    // case from the other unverified ones.
    t.URL.clear();
    t.NoTCP = true;
    t.Why = "it is another Orim AI app, which opens no port";
  } else {
    t.URL = fmt::format("http://127.0.0.1:{}/", inst.APIPort);
    daemon::Probe h;
    if (auto r = probe(ctx, fmt::format("http://127.0.0.1:{}", inst.APIPort), h); !r) {
      t.Why = fmt::format("port {} did not answer as Orim AI ({})", inst.APIPort, r.error().What());
    } else if (h.Instance.empty() || h.Instance != inst.ID) {
      // An empty id in the answer fails even when the recorded id is empty too, so two blanks
      // never count as a match.
      t.Why = fmt::format("the program on port {} is not the agent its daemon.json names", inst.APIPort);
    } else {
      t.Verified = true;
    }
  }
  return t;
}

// Stops the service before removing it, and leaves the LaunchAgent in place when the stop fails.
Result<void> Takeover::Move(const base::Context& ctx) const {
  if (!Launchd) return Error("no LaunchAgent");
  auto st = Launchd->State(ctx);
  // A service that is not loaded needs no stop, and kErrNotRun from the query is taken the same
  // way. After another query error the stop is still tried, so a service that may be running is
  // not skipped.
  const bool not_loaded =
      (st && st->Word == "not loaded") || (!st && Is(st.error(), service::kErrNotRun));
  if (!not_loaded) {
    if (auto r = Launchd->Stop(ctx); !r) return Wrap(r.error(), "the background service could not be stopped");
  }
  if (auto r = Launchd->Uninstall(ctx); !r) {
    return Wrap(r.error(), fmt::format("the background service stopped, but its LaunchAgent file could not be "
                                       "removed ({}), so it starts again at the next login",
                                       Launchd->File()));
  }
  return Ok();
}

std::pair<std::string, std::string> question(bool launch_agent, const std::optional<StartError>& err) {
  std::pair<std::string, std::string> q;
  if (launch_agent) {
    q = {"Orim AI is already set up on this Mac",
         "Orim AI already runs on this Mac as a background service (set up with `orim-agent install`).\n\nMove "
         "into the App: the app stops and removes that service and runs the agent itself, with the same data, "
         "settings and bridges. Nothing is deleted."};
  } else {
    q = {"Orim AI is already running",
         "Another Orim AI is already running with this data (for example `orim-agent serve` in a terminal, or a "
         "--headless run).\n\nOpen in Browser shows its page in your web browser, where you sign in with your "
         "password. Or quit, stop the other one, and open Orim AI again."};
  }
  // The last start error goes below the text in parentheses; the first question has none.
  if (err) q.second += "\n\n(" + err->What() + ")";
  return q;
}

void Flow::log(const std::string& line) const {
  if (Logf) Logf(line);
}

// Tries again only after a move, because the stopped service may hold the data or the port for a
// moment longer. Without a move, or with another kind of error, the first result stands.
std::pair<int, std::optional<StartError>> Flow::run(const base::Context& ctx, bool moved) {
  const auto first = std::chrono::steady_clock::now();
  const auto limit = RetryFor > std::chrono::nanoseconds::zero() ? RetryFor : std::chrono::seconds(60);
  for (;;) {
    auto r = RunServer(ctx);
    if (!r.second || !moved) return r;
    const StartKind k = r.second->Kind;
    if (k != StartKind::kInUse && k != StartKind::kAddressInUse) return r;
    // Checked before the wait, so one last try can start just past the limit: at 59.9 s of 60 it
    // still waits 250 ms and runs once more.
    if (std::chrono::steady_clock::now() - first >= limit) return r;
    const bool waited = Sleep ? Sleep(ctx, std::chrono::milliseconds(250))
                              : static_cast<bool>(base::Sleep(ctx, std::chrono::milliseconds(250)));
    // A start cancelled while waiting is no failure: code 0 without an error, which Start reports
    // as served.
    if (!waited || ctx.Done()) return {0, std::nullopt};
  }
}

Outcome Flow::openBrowser(const base::Context& ctx) {
  // Verifies again although Start has just done so, because the other agent may have ended or
  // changed while the question was open.
  Target t = Verifier.Verify(ctx, DataDir, Port);
  log(fmt::format("desktop: open the running agent {}: {}", t.URL, Verdict(t)));
  if (t.Verified) {
    if (UI.Browser) UI.Browser(t.URL);
    return Outcome::kAttached;
  }
  if (UI.Error) {
    UI.Error("Orim AI couldn't open the running agent",
             "Orim AI couldn't confirm that the agent already running on this computer is yours (" + t.Why +
                 "), so it won't open it.\n\nQuit the other Orim AI (or `orim-agent uninstall` for a background "
                 "service) and open Orim AI again.");
  }
  return Outcome::kQuit;
}

// Each round asks if there are choices, then runs the server. A round ends the start unless the
// move failed or the data is in use by an agent that may have a page to open.
std::pair<int, Outcome> Flow::Start(const base::Context& ctx) {
  if (Found.SystemService) {
    Target t = Verifier.Verify(ctx, Found.DataDir, Found.Port);
    log(fmt::format("desktop: an Orim AI system service runs on this computer ({}); running a separate agent ({})",
                    t.URL, Verdict(t)));
    // A notice only: a system service does not stop this start, which goes on to run its own
    // agent.
    if (UI.ServiceFound) UI.ServiceFound(t);
  }
  std::vector<Choice> choices;
  if (OS == "darwin" && Found.LaunchAgent) choices = {Choice::kMove, Choice::kQuit};
  bool moved = false;
  std::optional<StartError> last;
  for (;;) {
    if (!choices.empty()) {
      auto [title, message] = question(Found.LaunchAgent, last);
      // Without an Ask function the answer is Quit, so the loop cannot go round unanswered.
      const Choice c = UI.Ask ? UI.Ask(ctx, title, message, choices) : Choice::kQuit;
      if (c == Choice::kQuit) return {0, Outcome::kQuit};
      if (c == Choice::kOpen) return {0, openBrowser(ctx)};
      if (c == Choice::kMove) {
        if (auto r = Takeover.Move(ctx); !r) {
          log(fmt::format("desktop: move into the app: {}", r.error().What()));
          if (UI.Error) {
            UI.Error("Orim AI couldn't move the service",
                     "Orim AI couldn't take over the background service, so nothing was changed:\n\n" +
                         r.error().What());
          }
          // Leaves Quit as the one choice, so the next round shows the question again but offers
          // no second move.
          choices = {Choice::kQuit};
          continue;
        }
        log("desktop: the LaunchAgent service was moved into the app");
        // Makes a later question use the "already running" text instead of offering the move
        // again.
        Found.LaunchAgent = false;
        moved = true;
      }
    }
    auto [code, err] = run(ctx, moved);
    if (!err) return {code, Outcome::kServed};
    log(fmt::format("desktop: the agent did not start: {}", err->What()));
    // Drops the choices of the round before; a leftover Move would otherwise be offered after any
    // start error.
    choices.clear();
    // Only data in use leads to another question. An address in use, or any error on another
    // system, ends below with code 1.
    if (err->Kind == StartKind::kInUse && (OS == "linux" || OS == "darwin")) {
      choices = {Choice::kOpen, Choice::kQuit};
    }
    if (choices.empty()) {
      if (UI.Error) UI.Error("Orim AI couldn't start", err->Message());
      return {1, Outcome::kFailed};
    }
    Target t = Verifier.Verify(ctx, DataDir, Port);
    // An app without a port has no page to open, so the question is skipped and the user is sent
    // to that copy, with code 0.
    if (t.NoTCP) {
      log(fmt::format("desktop: another Orim AI app holds the data ({})", t.Why));
      if (UI.Error) {
        UI.Error("Orim AI is already open",
                 "Another copy of the Orim AI app is already running with this data. Switch to it, or quit it and "
                 "open Orim AI again.");
      }
      return {0, Outcome::kQuit};
    }
    last = err;
  }
}

}  // namespace orim::desktop
