// The agent browser's status, the desktop window's browser controls (the
// agent's Chrome, the owner's own Chrome, Chrome's inspect page) and the
// desktop sign-in hand-off.
#include <chrono>
#include <cstdlib>

#include "api/body.h"
#include "api/middleware.h"
#include "api/routes.h"
#include "api/server.h"
#include "api/web.h"
#include "auth/auth.h"
#include "auth/backoff.h"
#include "base/strings.h"
#include "browser/browser.h"
#include "browserharness/browserharness.h"
#include "paths/paths.h"
#include "registry/registry.h"
#include "runner/runenv.h"

namespace orim::api {

namespace bh = browserharness;

// Builds the agent browser's status from settings, disk and live probes, and lets the desktop
// program switch the agent to the owner's own Chrome or sign its window in. BrowserStatus collects
// the inputs and bh::State judges them; the routes and the short status block both go through it.
// EnableDesktopBrowser and EnableDesktopHandoff store a hook in the server and then register their
// routes. Those hooks, own_chrome_confirm_ and handoff_, also change what the status reports, so a
// server without them answers differently.
inline constexpr ErrorKind kErrNotConfirmed{"not confirmed"};

namespace {

bool agentMode(std::string_view mode, std::string_view cdp_url) {
  return mode.empty() || mode == "agent_chrome" || (mode == "cdp_url" && base::TrimSpace(cdp_url).empty());
}

const Model& ownChromeModel() {
  static const Model m = [] {
    Field f;
    f.name = "on";
    f.kind = Kind::kBool;
    f.required = true;
    return Model{{f}};
  }();
  return m;
}

}  // namespace

bh::Status Server::BrowserStatus(const base::Context& ctx, bool probe_tabs, bool kept) {
  bh::StateInput in;
  // Having a confirm hook is what marks the server as a desktop one here.
  in.Desktop = static_cast<bool>(own_chrome_confirm_);
  in.DataDir = Cfg.DataDir;
  // The status answer reads its settings and the browser found on the disk
  // from what the status route keeps between calls; the browser routes read
  // them afresh.
  StatusKeep* keep = kept ? statusKeep() : nullptr;
  if (Registry != nullptr) {
    std::function<Result<json::Obj>()> read = [&] {
      return Registry->Values(ctx, {"tools.browser_harness.enabled", "browser.mode", "browser.cdp_url"});
    };
    // If there is no registry or the read fails, in keeps its defaults and the status is still
    // built. An empty mode then counts as the agent's own Chrome in agentMode.
    if (auto v = keep != nullptr ? keep->browser_settings.Get(read) : read()) {
      const json::Value& en = v->Val("tools.browser_harness.enabled");
      in.Enabled = en.IsBool() && en.Bool();
      in.Mode = std::string(v->Val("browser.mode").Str());
      in.CDPURL = std::string(v->Val("browser.cdp_url").Str());
    }
  }
  const std::string os = bh::RunningOS();
  const std::string home = paths::UserHome();
  // getenv returns null when the variable is unset, as is usual outside Windows, so null is turned
  // into an empty string before it is passed on.
  const char* local = std::getenv("LOCALAPPDATA");
  in.ProfileDirs = bh::ProfileDirs(os, home, local ? local : "");
  const bool agent = agentMode(in.Mode, in.CDPURL);
  std::function<Result<BrowserFound>()> find = [&]() -> Result<BrowserFound> {
    // Only the agent's own Chrome has a start report; for other modes the report stays empty.
    if (agent) return BrowserFound{bh::FindAgentChrome(in.DataDir, os, home), bh::ReadStartReport(in.DataDir)};
    return BrowserFound{bh::FindChrome(os, home), std::nullopt};
  };
  BrowserFound found = keep != nullptr ? *keep->browser.Get(find) : *find();
  in.Browser = std::move(found.first);
  in.Report = std::move(found.second);
  in.ChromeInstalled = !in.Browser.empty();
  if (browser_install_) std::tie(in.InstallState, in.InstallDetail) = browser_install_();
  in.PortLive = bh::PortLive;
  if (probe_tabs) {
    // The check holds ctx by reference, so in and its copies must not outlive this call. Without
    // probe_tabs the check stays unset and no tabs are asked for.
    in.Check = [&ctx](const std::string& addr) -> Result<void> {
      TRY(browser::Tabs(ctx, addr));
      return Ok();
    };
  }
  in.Now = std::chrono::system_clock::now();
  return bh::State(in);
}

// Asks for kept inputs and no tab probe, which keeps this block cheap enough to be part of a
// larger status answer.
json::Obj Server::browserStatusBlock(const base::Context& ctx) {
  bh::Status st = BrowserStatus(ctx, false, true);
  // The console program has neither the desktop hand-off nor the desktop's
  // remote-access control: the live view is always offered there.
  const bool live = !handoff_ || st.Mode == "agent_chrome";
  return json::Obj{{"in_use", st.Enabled && st.InUse}, {"mode", st.Mode}, {"state", st.State},
                   {"view", live ? "live" : "none"}};
}

// Switching on goes confirm, consent, mode; switching off goes consent, mode, sessions. A failure
// in one of these steps returns before the audit and the persona update.
Result<void> Server::SetOwnChrome(const base::Context& ctx, bool on) {
  const auto now = std::chrono::system_clock::now();
  auto mode = [&](std::string_view m) -> Result<void> {
    if (Registry == nullptr) return Fail(orim::Error("browser: no settings registry"));
    TRY(Registry->Update(ctx, json::Obj{{"browser.mode", std::string(m)}}));
    return Ok();
  };
  if (on) {
    // A missing hook counts as a refusal, and testing it first matters because calling an empty
    // std::function throws. Nothing has been written yet, so a refusal leaves the state as it was.
    if (!own_chrome_confirm_ || !own_chrome_confirm_()) return Fail(orim::Error(kErrNotConfirmed, "not confirmed"));
    TRY(bh::SetConsent(Cfg.DataDir, true, now));
    if (auto u = mode("own_chrome"); !u) {
      // Consent without the mode would leave a consent on record the owner
      // never saw take effect: take it back before failing.
      if (auto back = bh::SetConsent(Cfg.DataDir, false, now); !back) {
        logLine("agent browser: cannot withdraw the consent: " + back.error().What());
      }
      return Fail(u.error());
    }
    bh::Audit(Cfg.DataDir, {.At = "", .Event = "connect", .Mode = "own_chrome", .Endpoint = "", .Command = "",
                            .Detail = "the owner allowed the agent to use their own Chrome"});
    logLine("agent browser: the owner connected their own Chrome");
  } else {
    // Consent goes first, so if the mode cannot be saved the function fails with the consent
    // already withdrawn.
    TRY(bh::SetConsent(Cfg.DataDir, false, now));
    // The mode falls back to the configured address. When browser.cdp_url is blank, agentMode
    // reads this as the agent's own Chrome.
    TRY(mode("cdp_url"));
    const int stopped = bh::StopSession(Cfg.DataDir);
    bh::Audit(Cfg.DataDir, {.At = "", .Event = "disconnect", .Mode = "own_chrome", .Endpoint = "", .Command = "",
                            .Detail = "the owner disconnected their own Chrome"});
    // The stop gets its own audit entry only if a session really ended; the log line below gives
    // the count even when it is 0.
    if (stopped > 0) {
      bh::Audit(Cfg.DataDir,
                {.At = "", .Event = "session_stop", .Mode = "own_chrome", .Endpoint = "", .Command = "", .Detail = ""});
    }
    logLine(fmt::format("agent browser: the owner disconnected their own Chrome ({} browser session(s) ended)",
                        stopped));
  }
  // The persona is rewritten after either switch. By now the switch has taken effect, so a failure
  // is only logged and the caller still gets success.
  if (auto p = runner::WritePersona(ctx, Cfg, Registry, [this](std::string_view l) { logLine(l); }); !p) {
    logLine("persona: " + p.error().What());
  }
  return Ok();
}

namespace {

// The agent browser's status route.
class BrowserToolsRoutes final : public GroupHandlers {
 public:
  using GroupHandlers::GroupHandlers;

  void Mount() override {
    s_.Register("GET /api/tools/browser-harness", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  return json::Value(s_.BrowserStatus(r.Ctx(), true).ToJSON());
                }));
  }
};

}  // namespace

std::unique_ptr<GroupHandlers> browserToolsRoutes(Server& s) { return std::make_unique<BrowserToolsRoutes>(s); }

void Server::EnableDesktopBrowser(std::function<bool()> confirm) {
  // Stored before the routes are registered, because SetOwnChrome calls it and BrowserStatus tests
  // it.
  own_chrome_confirm_ = std::move(confirm);
  Register("POST /api/desktop/browser/start", Access::kSession,
           desktopOnly(route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
             if (!perAgentBrowsers(*this, r.Ctx()) || !BrowserStatus(r.Ctx(), false).Enabled) {
               return Fail(errDetail(409, "the agent browser is disabled"));
             }
             auto ep = bh::StartAgentChrome(Cfg.DataDir, bh::RunningOS(), paths::UserHome(), bh::PortLive);
             if (!ep) return Fail(errDetail(503, ep.error().What()));
             return json::Value(json::Obj{{"started", true}});
           })));
  Register("PUT /api/desktop/own-chrome", Access::kSession,
           desktopOnly(route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
             json::Obj body = TRY(ownChromeModel().decode(r));
             if (auto s = SetOwnChrome(r.Ctx(), body.Val("on").Bool()); !s) {
               // A refusal by the owner is an expected answer and becomes a 409; other errors pass
               // on unchanged.
               if (Is(s.error(), kErrNotConfirmed)) return Fail(errDetail(409, "not confirmed"));
               return Fail(s.error());
             }
             // The status is built again after the switch, so the answer shows the new mode.
             return json::Value(BrowserStatus(r.Ctx(), false).ToJSON());
           })));
  Register("POST /api/desktop/own-chrome/open-inspect", Access::kSession,
           desktopOnly(route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
             // A failure to open the page is not an HTTP error: opened is false and the url is
             // still given.
             const bool opened = openInspect(r.Ctx());
             return json::Value(json::Obj{{"opened", opened}, {"url", kInspectURL}});
           })));
}

void Server::EnableDesktopHandoff(std::shared_ptr<auth::Handoff> nonces) {
  // Without nonces from the caller the server makes its own. The pointer must be set before the
  // route exists, since the handler reads it on each request.
  handoff_ = nonces ? std::move(nonces) : std::make_shared<auth::Handoff>();
  // Registered without the route wrapper because success is a redirect and not a JSON body, so
  // errors have to be written here.
  Register("GET /api/desktop/handoff", Access::kPublic, [this](httpd::Request& r, httpd::ResponseWriter& w) {
    if (auto h = handoff(w, r, handoff_.get()); !h) writeError(w, r, h.error(), [this](std::string_view l) { logLine(l); });
  });
}

Result<void> Server::handoff(httpd::ResponseWriter& w, httpd::Request& r, auth::Handoff* nonces) {
  // The address carries the nonce, so caches are told not to store the answer and the browser not
  // to pass the address on as a referrer. Both are set before the first check.
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Referrer-Policy", "no-referrer");
  const std::string n = r.QueryValue("n").value_or("");
  if (nonces == nullptr || !nonces->Redeem(n)) return ErrInvalidHandoff().Err();
  if (Auth == nullptr) return errDetail(503, "the store is not open").Err();
  // The owner has to exist before a session can be made for it, which lets the hand-off work on an
  // install that nobody owns yet.
  TRY(Auth->EnsureOwner(r.Ctx()));
  auth::NewSessionResult s = TRY(Auth->NewOwnerSession(r.Ctx(), clientIP(r), "desktop"));
  startSession(w, r, s.Token);
  // The session cookie and this header must be in place before WriteHeader sends the status. The
  // 303 makes the browser fetch "/" with a GET, leaving the nonce's address behind.
  w.Header().Set("Location", "/");
  (void)w.WriteHeader(303);
  return Ok();
}

}  // namespace orim::api
