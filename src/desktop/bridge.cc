#include "desktop/bridge.h"

#include <mutex>

#include "httpd/server.h"

namespace orim::desktop {

// The shell's pages are served under the origin the server's window check
// accepts.
static_assert(kPageOrigin == api::kShellOrigin);

namespace {

// A window stream as the server's stream interface: its context ends when
// the server closes it or the page goes.
class StreamAdapter : public api::StreamConn {
 public:
  StreamAdapter(const base::Context& ctx, desktop::StreamConn& c) : c_(c) {
    auto [x, cancel] = ctx.WithCancel();
    ctx_ = std::move(x);
    cancel_ = std::move(cancel);
  }
  Result<void> Close() override {
    cancel_.Cancel();
    c_.Close();
    return Ok();
  }
  base::Context Ctx() override { return ctx_; }
  Result<std::string> Receive() override {
    auto m = c_.Receive(ctx_);
    if (!m) return Error("desktop: the stream is closed");
    return std::move(*m);
  }
  Result<void> Send(std::string_view msg) override {
    if (ctx_.Done()) return Error("desktop: the stream is closed");
    if (!c_.Send(msg)) {
      cancel_.Cancel();
      return Error("desktop: the page is gone");
    }
    return Ok();
  }
  Result<void> TrySend(std::string_view msg) override {
    if (ctx_.Done()) return Error("desktop: the stream is closed");
    if (!c_.TrySend(msg)) return Error("desktop: the page does not take the message now");
    return Ok();
  }

 private:
  desktop::StreamConn& c_;
  base::Context ctx_;
  base::Canceller cancel_;
};

// The running daemon, for the App's hooks that ask it between its start
// and its stop.
class DaemonLink {
 public:
  void Attach(daemon::Daemon* d) {
    std::lock_guard lock(mu_);
    d_ = d;
  }
  std::string RemoteURL() {
    std::lock_guard lock(mu_);
    return d_ != nullptr ? d_->RemoteURL() : std::string();
  }

 private:
  std::mutex mu_;
  daemon::Daemon* d_ = nullptr;
};

}  // namespace

DaemonPages::DaemonPages(std::shared_ptr<api::Desktop> handler, std::string start)
    : handler_(std::move(handler)), start_(std::move(start)) {}

PageResponse DaemonPages::Serve(const PageRequest& req) {
  if (!handler_) return NotFound();
  httpd::InProcessRequest in;
  in.method = req.Method;
  in.target = req.Target;
  for (const auto& [k, v] : req.Headers) in.headers.Add(k, v);
  // The window's number is the shell's word alone, never the page's.
  if (req.Window.empty()) {
    in.headers.Del(api::kWindowIDHeader);
  } else {
    in.headers.Set(api::kWindowIDHeader, req.Window);
  }
  in.body = req.Body;
  in.ctx = base::Context::Background();
  httpd::InProcessResponse out = httpd::ServeInProcess(handler_->Handler(), std::move(in));
  PageResponse resp;
  resp.Status = out.status;
  for (const auto& [k, v] : out.headers.All()) resp.Headers.emplace_back(k, v);
  resp.Body = std::move(out.body);
  return resp;
}

void DaemonPages::Stream(const base::Context& ctx, std::string_view kind, const std::string& window,
                         StreamConn& conn) {
  if (!handler_) return;
  StreamAdapter a(ctx, conn);
  handler_->ServeStream(kind, window, a);
}

RunServer WindowServer(App& app) {
  // The quit budget until the first run sets the real options' one.
  app.life().SetBudget(daemon::Options{}.ShutdownBudget());
  auto link = std::make_shared<DaemonLink>();
  app.RemoteURL = [link] { return link->RemoteURL(); };
  Bridge bridge = [link, &app](daemon::Daemon& d) -> std::shared_ptr<PageServer> {
    link->Attach(&d);
    if (app.ServerChanged) app.ServerChanged(&d);
    // The no-port hand-off redeems its nonce inside the server: the
    // address needs none.
    return std::make_shared<DaemonPages>(d.InProcessHandler(), d.HandoffURL(""));
  };
  RunServer inner = DaemonServer(app, std::move(bridge));
  return [inner, link, &app](const base::Context& ctx, const config::Config& cfg, AgentHooks& hooks) {
    AgentHooks h = hooks;
    h.Stopped = [link, &app, stopped = hooks.Stopped] {
      link->Attach(nullptr);
      if (app.ServerChanged) app.ServerChanged(nullptr);
      if (stopped) stopped();
    };
    return inner(ctx, cfg, h);
  };
}

}  // namespace orim::desktop
