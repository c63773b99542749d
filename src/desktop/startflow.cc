// The window application's start over the existing-agent flow: the server
// run with the system service as a bridge peer, the flow's questions and
// notices through this app's dialogs, and the service notice.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "desktop/app.h"
#include "desktop/existing.h"
#include "paths/paths.h"

namespace orim::desktop {

namespace {

constexpr auto kNoticeWait = std::chrono::seconds(60);
constexpr auto kNoticeTick = std::chrono::milliseconds(250);

// The flow's error dialogs still on screen: a start that ends in a quit
// waits until the owner has closed them.
struct OpenDialogs : std::enable_shared_from_this<OpenDialogs> {
  std::mutex mu;
  std::condition_variable_any cv;
  int open = 0;

  // Counts one dialog open; the function returned is its button handler
  // (a dialog left open past the start keeps the count alive).
  std::function<void(int)> Opened() {
    {
      std::lock_guard lock(mu);
      ++open;
    }
    auto once = std::make_shared<std::atomic<bool>>(false);
    return [self = shared_from_this(), once](int) {
      if (once->exchange(true)) return;
      {
        std::lock_guard lock(self->mu);
        --self->open;
      }
      self->cv.notify_all();
    };
  }
  void WaitClosed(const base::Context& ctx) {
    std::unique_lock lock(mu);
    cv.wait(lock, ctx.StopToken(), [&] { return open == 0; });
  }
};

FlowUI AppUI(App& app, Shell& shell, std::shared_ptr<OpenDialogs> dialogs) {
  FlowUI ui;
  ui.Ask = [&app](const base::Context& ctx, const std::string& title, const std::string& message,
                  const std::vector<Choice>& choices) {
    std::vector<std::string> labels;
    int cancel = -1;
    for (size_t i = 0; i < choices.size(); ++i) {
      labels.push_back(Label(choices[i]));
      if (choices[i] == Choice::kQuit) cancel = static_cast<int>(i);
    }
    const int pressed = app.ask(ctx, title, message, cancel, labels);
    if (pressed < 0 || static_cast<size_t>(pressed) >= choices.size()) return Choice::kQuit;
    return choices[static_cast<size_t>(pressed)];
  };
  ui.Browser = [&app](const std::string& url) { app.openSystem(url); };
  ui.Error = [&shell, dialogs](const std::string& title, const std::string& message) {
    shell.Dialog(DialogKind::kError, title, message, {"OK"}, 0, 0, dialogs->Opened());
  };
  ui.ServiceFound = [&app](const Target& t) { app.serviceNotice(t); };
  return ui;
}

}  // namespace

std::pair<int, bool> App::runAgent(const base::Context& ctx, const config::Config& cfg) {
  if (!Server) return {1, false};
  base::LogFunc logf = [this](std::string_view line) { log_.Print(line); };
  Flow flow;
  if (DetectService) {
    flow.Found = DetectService(ctx);
  } else {
    Probes probes = defaultProbes(logf);
    flow.Found = Detect(ctx, probes);
    flow.Takeover.Launchd = probes.Launchd;
  }
  AgentHooks hooks;
  hooks.Ready = [this](std::shared_ptr<PageServer> srv) { onReady(std::move(srv)); };
  hooks.Serving = [this] { nap_.Begin(); };
  hooks.Stopped = [this] {
    stopped();
    nap_.End();
  };
  // The service's own bots stay with it.
  if (flow.Found.SystemService && flow.Found.Port > 0) {
    hooks.BridgePeers = {fmt::format("http://127.0.0.1:{}", flow.Found.Port)};
  }
  flow.OS = paths::RunningOS();
  flow.DataDir = cfg.DataDir;
  flow.Port = cfg.APIPort;
  flow.RunServer = [this, &cfg, &hooks](const base::Context& c) { return Server(c, cfg, hooks); };
  auto dialogs = std::make_shared<OpenDialogs>();
  flow.UI = AppUI(*this, shell_, dialogs);
  flow.Logf = logf;
  auto [code, outcome] = flow.Start(ctx);
  log_.Print("desktop: start: " + Name(outcome));
  switch (outcome) {
    case Outcome::kServed: return {code, true};
    case Outcome::kAttached:
    case Outcome::kQuit:
      // The dialog that ends the start stays until the owner closes it.
      dialogs->WaitClosed(ctx);
      Quit();
      return {code, false};
    case Outcome::kFailed: return {code, false};
  }
  return {code, false};
}

void App::serviceNotice(const Target& t) {
  if (state_.load().ServiceNoticeShown) return;
  tasks_.Go("service notice", [this, t](const base::Context& ctx) {
    const auto ticks = kNoticeWait / kNoticeTick;
    for (int64_t i = 0;; ++i) {
      if (life_.state() != State::kRunning) return;
      uint64_t w;
      {
        std::lock_guard lock(mu_);
        w = win_;
      }
      if (w != 0 && shell_.Visible(w)) break;
      if (i >= ticks || !base::Sleep(ctx, kNoticeTick)) return;
    }
    if (auto r = state_.update([](UIState& s) { s.ServiceNoticeShown = true; }); !r) {
      log_.Print("desktop: state: " + r.error().What());
    }
    const int pressed =
        ask(ctx, "An Orim AI service also runs here",
            "This computer also runs Orim AI as a system service (" + t.URL +
                "). This app runs its own agent next to it, with its own data and port; a bot the service already "
                "uses stays with the service.\n\nThe service belongs to the system, so the app can't show it in its "
                "window. Open it in your browser and sign in there.",
            1, {"Open in Browser", "Not Now"});
    if (pressed != 0) return;
    if (auto r = shell_.Browse(t.URL); !r) log_.Print("desktop: open in browser: " + r.error().What());
  });
}

}  // namespace orim::desktop
