// The browser live-view endpoints: which browser a request means (the shared
// one, or an agent's own), its tabs, the browser instances, tab favicons and
// the live view /ws/browser.
#include <condition_variable>
#include <map>
#include <mutex>

#include "api/errors.h"
#include "api/middleware.h"
#include "api/web.h"
#include "base/wait.h"
#include "browserharness/browserharness.h"
#include "netproxy/netproxy.h"
#include "outbound/outbound.h"
#include "registry/registry.h"
#include "store/store.h"

namespace orim::api {

namespace {


orim::Error BadAgent() { return orim::Error(kErrBadAgent, "bad agent"); }
orim::Error UnknownAgent() { return orim::Error(kErrUnknownAgent, "no such agent"); }

// The API error of an agent-selection failure.
Error browserAgentErr(const orim::Error& err) {
  if (Is(err, kErrBadAgent)) return errDetail(400, "bad agent");
  if (Is(err, kErrUnknownAgent)) return errDetail(404, "no such agent");
  return errDetail(503, "browser not running");
}

Result<std::string> browserCDP(Server& s, const base::Context& ctx, const httpd::Request& r) {
  const auto agent = r.QueryValue("agent");
  return cdpForAgent(s, ctx, agent.value_or(""), agent.has_value());
}

}  // namespace

std::optional<int64_t> parseAgentID(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  int64_t id = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + (c - '0');
  }
  return id;
}

bool validTabID(std::string_view id) { return browser::ValidTabID(id); }

bool perAgentBrowsers(Server& s, const base::Context& ctx) {
  if (s.Cfg.DataDir.empty() || !s.Registry) return false;
  auto vals = s.Registry->Values(ctx, {"browser.mode", "browser.cdp_url"});
  if (!vals) return false;
  const json::Value* m = vals->Get("browser.mode");
  const json::Value* u = vals->Get("browser.cdp_url");
  std::string mode = m && m->IfString() ? *m->IfString() : "";
  std::string url = u && u->IfString() ? *u->IfString() : "";
  auto blank = [](std::string_view t) { return t.find_first_not_of(" \t\r\n") == std::string_view::npos; };
  if (mode.empty() || (mode == "cdp_url" && blank(url))) mode = "agent_chrome";
  return mode == "agent_chrome";
}

std::string cdpURL(Server& s, const base::Context& ctx) {
  if (s.Registry) {
    if (auto u = s.Registry->Str(ctx, "browser.cdp_url"); u && !u->empty()) return *u;
  }
  return s.Cfg.CDPURL;
}

Result<std::string> cdpForAgent(Server& s, const base::Context& ctx, std::string_view agent, bool given) {
  const std::string shared = cdpURL(s, ctx);
  const auto id = parseAgentID(given ? agent : "0");
  if (!id) return BadAgent();
  if (!perAgentBrowsers(s, ctx)) return shared;
  if (*id > 0) {
    if (!s.Store) return UnknownAgent();
    auto a = s.Store->Agent(ctx, *id);
    if (!a || !*a) return UnknownAgent();
  }
  std::string live = browserharness::LiveEndpoint(browserharness::AgentProfileDirFor(s.Cfg.DataDir, *id));
  if (!live.empty()) return live;
  return browser::MakeDown("the agent's browser is not running");
}

json::Obj BrowserInstance::ToJSON() const {
  json::Obj o{{"agent", Agent}, {"name", Name}};
  if (!Slug.empty()) o.Add("slug", Slug);
  o.Add("reachable", Reachable);
  return o;
}

namespace {

bool probe(const base::Context& ctx, const std::string& base) {
  auto [pctx, cancel] = ctx.WithTimeout(kProbeTimeout);
  const bool ok = browser::Tabs(pctx, base).has_value();
  cancel.Cancel();
  return ok;
}

}  // namespace

std::vector<BrowserInstance> browserInstances(Server& s, const base::Context& ctx) {
  std::vector<BrowserInstance> out;
  auto main = cdpForAgent(s, ctx, "0", true);
  out.push_back({0, "مدیر", "", probe(ctx, main ? *main : std::string())});
  if (!perAgentBrowsers(s, ctx) || !s.Store) return out;
  auto agents = s.Store->Agents(ctx, {}, true);
  if (!agents) return out;
  for (const auto& a : *agents) {
    const std::string live = browserharness::LiveEndpoint(browserharness::AgentProfileDirFor(s.Cfg.DataDir, a.ID));
    if (live.empty()) continue;
    out.push_back({a.ID, a.Name, a.Slug, probe(ctx, live)});
  }
  return out;
}

void annotateTabs(Server& s, const base::Context& ctx, std::vector<browser::Tab>& tabs) {
  if (s.Cfg.DataDir.empty() || !s.Store || tabs.empty()) return;
  auto owners = browserharness::TabOwners(s.Cfg.DataDir, *s.Clocks);
  if (!owners) return;
  std::map<int64_t, std::string> titles;
  for (auto& t : tabs) {
    auto it = owners->find(t.id);
    if (it == owners->end()) continue;
    auto [ti, fresh] = titles.try_emplace(it->second);
    if (fresh) {
      if (auto task = s.Store->Task(ctx, it->second); task && *task) ti->second = (*task)->Title;
    }
    if (!ti->second.empty()) {
      t.task_id = it->second;
      t.task_title = ti->second;
    }
  }
}

Result<void> sendJSON(liveConn& conn, const json::Obj& v) {
  const std::string text = TRY(encodeJSON(json::Value(v)));
  auto [ctx, cancel] = base::Context::Background().WithTimeout(liveTimes().limit);
  auto r = conn.Send(ctx, text);
  cancel.Cancel();
  return r;
}

namespace {

Result<void> sendError(liveConn& conn, std::string_view msg) {
  return sendJSON(conn, json::Obj{{"type", "error"}, {"error", std::string(msg)}});
}

// Every exit of browserView: the code, or 0 when its error message does not go out.
int failWith(liveConn& conn, std::string_view msg, int code) { return sendError(conn, msg) ? code : 0; }

}  // namespace

void readCommands(liveConn& conn, browser::Commands& input) {
  while (true) {
    auto m = conn.Read();
    if (!m) return;
    if (!m->text || m->data.empty() || m->data.size() > kMaxCommand) continue;
    auto v = json::ParseJSON(m->data);
    if (!v) continue;
    (void)input.TrySend(std::move(*v));  // a full queue drops it: the reader never waits
  }
}

int browserView(Server& s, const base::Context& ctx, liveConn& conn, const browserReq& req) {
  auto base = cdpForAgent(s, ctx, req.Agent, req.AgentSet);
  if (!base) {
    if (Is(base.error(), kErrBadAgent) || Is(base.error(), kErrUnknownAgent)) return kCloseBadRequest;
    return failWith(conn, "browser not running", kCloseBrowserDown);
  }
  std::string tab = req.Tab;
  if (tab.empty()) {
    auto tabs = browser::Tabs(ctx, *base);
    if (!tabs) return failWith(conn, "browser not running", kCloseBrowserDown);
    if (tabs->empty()) return failWith(conn, "no open tabs", kCloseNoTab);
    tab = tabs->front().id;
  }
  if (!validTabID(tab)) return kCloseBadRequest;
  if (!sendJSON(conn, json::Obj{{"type", "tab"}, {"id", tab}})) return 0;

  auto [vctx, vcancel] = ctx.WithCancel();
  auto input = std::make_shared<browser::Commands>(kCommandQueue);
  const browser::Send send = [&conn](const base::Context&, const json::Obj& v) { return sendJSON(conn, v); };

  // What the view shares with its threads; the reader may outlive the view.
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    bool gone = false, ended = false;
    Result<void> stream_result = Ok();
  };
  auto st = std::make_shared<State>();

  // The reader ends when reading fails: at the latest when the connection's
  // owner drops the connection after the view; the owner then joins it.
  // Without it nothing would see the client leave: the view does not start.
  const bool reading = conn.Adopt("browser view reader", [&conn, input, st](const base::Context&) {
    atScopeEnd gone{[&st] {
      std::lock_guard lock(st->mu);
      st->gone = true;
      st->cv.notify_all();
    }};
    readCommands(conn, *input);
  });
  if (!reading) return kCloseTryAgain;

  // Both run under vctx: the stream is joined first, then the watcher.
  base::TaskGroup watcher(s.Logf);
  base::TaskGroup stream(s.Logf);
  const bool watching = !req.Tabs || watcher.Go(vctx, "browser tab watcher", [&, b = *base](const base::Context& wctx) {
    (void)browser::WatchTabsWith(wctx, b, send,
                                 [&s](const base::Context& c, std::vector<browser::Tab>& t) { annotateTabs(s, c, t); });
  });
  const bool streaming = watching && stream.Go(vctx, "browser stream", [&, b = *base](const base::Context& sctx) {
    atScopeEnd ended{[&] {
      std::lock_guard lock(st->mu);
      st->ended = true;
      st->cv.notify_all();
    }};
    // The stream paces its probes and mouse moves on the server's clocks.
    browser::StreamClocks clocks;
    clocks.Clocks = s.Clocks;
    auto r = browser::StreamWith(sctx, b, tab, req.Opts, send, input.get(), clocks);
    std::lock_guard lock(st->mu);
    st->stream_result = std::move(r);
  });
  if (!streaming) {
    vcancel.Cancel();
    watcher.Join();
    return kCloseTryAgain;
  }

  int code = 0;
  {
    std::unique_lock lock(st->mu);
    st->cv.wait(lock, [&] { return st->gone || st->ended; });
    const bool stream_ended = st->ended;
    vcancel.Cancel();
    if (!stream_ended) {
      st->cv.wait(lock, [&] { return st->ended; });
    } else if (st->stream_result) {
      code = kCloseTabEnded;
    } else if (browser::IsDown(st->stream_result.error())) {
      code = kCloseBrowserDown;
    }
  }
  stream.Join();
  watcher.Join();
  if (code == kCloseBrowserDown) return failWith(conn, "browser not running", kCloseBrowserDown);
  return code;
}

namespace {

// The browser live-view routes.
class BrowserRoutes final : public GroupHandlers {
 public:
  using GroupHandlers::GroupHandlers;

  void Mount() override {
    const auto log = [this](std::string_view line) {
      if (s_.Logf) s_.Logf(line);
    };
    s_.Register("GET /api/browser/tabs", Access::kSession,
                handler(
                    [this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                      auto base = browserCDP(s_, r.Ctx(), r);
                      if (!base) return browserAgentErr(base.error()).Err();
                      auto tabs = browser::Tabs(r.Ctx(), *base);
                      if (!tabs) {
                        if (browser::IsDown(tabs.error())) return errDetail(503, "browser not running").Err();
                        return tabs.error();
                      }
                      annotateTabs(s_, r.Ctx(), *tabs);
                      json::List l;
                      for (const auto& t : *tabs) l.emplace_back(t.ToJSON());
                      return json::Value(std::move(l));
                    },
                    log));
    s_.Register("GET /api/browser/instances", Access::kSession,
                handler(
                    [this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                      json::List l;
                      for (const auto& i : browserInstances(s_, r.Ctx())) l.emplace_back(i.ToJSON());
                      return json::Value(std::move(l));
                    },
                    log));
    s_.Register("GET /api/browser/favicon", Access::kSession, [this, log](httpd::Request& r, httpd::ResponseWriter& w) {
      const std::string tab = r.QueryValue("tab").value_or("");
      if (!validTabID(tab)) return writeJSON(w, 400, json::Obj{{"detail", "bad tab id"}}, log);
      netproxy::Settings proxy;
      if (s_.Registry) {
        registry::ProxyReader reader(s_.Registry);
        auto p = netproxy::Load(r.Ctx(), &reader);
        if (!p) return writeJSON(w, 503, json::Obj{{"detail", "proxy settings unreadable"}}, log);
        proxy = *p;
      }
      auto base = browserCDP(s_, r.Ctx(), r);
      if (!base) {
        const Error e = browserAgentErr(base.error());
        return writeJSON(w, e.Status, e.Body, log);
      }
      outbound::Options o;
      o.Timeout = std::chrono::seconds(5);
      o.MaxResponse = 131072;
      o.FollowRedirects = true;
      o.SSRFGuard = true;
      outbound::HeaderSet(o.Header, "Accept", "image/*");
      const outbound::Client client = outbound::New(o.Via(proxy));
      auto img = browser::Favicon(r.Ctx(), *base, tab, client, *s_.Clocks);
      if (!img) {
        if (browser::IsDown(img.error())) return writeJSON(w, 503, json::Obj{{"detail", "browser not running"}}, log);
        return writeJSON(w, 404, json::Obj{{"detail", "Not Found"}}, log);
      }
      auto& h = w.Header();
      h.Set("Content-Type", img->Type);
      h.Set("Content-Security-Policy", "default-src 'none'; sandbox");
      h.Set("X-Content-Type-Options", "nosniff");
      h.Set("Cache-Control", "private, max-age=86400");
      (void)w.Reply(200, img->Data ? std::string_view(*img->Data) : std::string_view());
    });
    s_.Register("GET /ws/browser", Access::kSession, [this](httpd::Request& r, httpd::ResponseWriter& w) {
      if (!isWebSocket(r)) return notUpgrade(s_, w, r);
      browserReq req;
      req.Tab = r.QueryValue("tab").value_or("");
      auto dim = [&](std::string_view k) -> int64_t {
        auto v = r.QueryValue(k);
        if (!v || v->empty() || v->size() > 9) return 0;
        int64_t n = 0;
        for (char c : *v) {
          if (c < '0' || c > '9') return 0;
          n = n * 10 + (c - '0');
        }
        return n;
      };
      req.Opts.Width = dim("w");
      req.Opts.Height = dim("h");
      req.Tabs = r.QueryValue("tabs").value_or("") == "1";
      const auto agent = r.QueryValue("agent");
      req.Agent = agent.value_or("");
      req.AgentSet = agent.has_value();
      wsBrowserSession(s_, w, r, req);
    });
  }
};

}  // namespace

std::unique_ptr<GroupHandlers> browserRoutes(Server& s) { return std::make_unique<BrowserRoutes>(s); }

}  // namespace orim::api
