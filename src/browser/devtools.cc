// The DevTools discovery requests, the tab list and its watcher, and
// one-shot browser-level calls.
#include <algorithm>

#include "base/strings.h"
#include "browser/browser.h"
#include "browser/internal.h"

namespace orim::browser {

// The text is copied before msg is moved into the detail, so both carry the same message. The
// DownError detail is what IsDown looks for.
Error MakeDown(std::string msg) {
  std::string text = msg;
  return Error(kErrDown, std::move(text)).WithDetail(DownError{std::move(msg)});
}

bool IsDown(const Error& err) { return As<DownError>(err) != nullptr; }

// One set of durations for the whole process, handed out by mutable reference: a change made
// through it is seen by later reads everywhere.
Durations& Times() {
  static Durations d;
  return d;
}

// Built once, on the first call, and shared by the discovery requests. Redirects are not followed,
// and an answer may be at most 8 << 20 = 8388608 bytes.
const outbound::Client& HTTP() {
  static const outbound::Client client = [] {
    outbound::Options o;
    o.Timeout = std::chrono::seconds(3);
    o.MaxResponse = 8 << 20;
    o.Proxy = "";
    o.FollowRedirects = false;
    o.SSRFGuard = false;
    return outbound::New(std::move(o));
  }();
  return client;
}

// Optional members are left out when empty or zero. WatchTabsWith compares the encoded text, so a
// member that appears or goes away counts as a change.
json::Obj Tab::ToJSON() const {
  json::Obj o{{"id", id}, {"title", title}, {"url", url}};
  if (!favicon.empty()) o.Add("favicon", favicon);
  if (task_id != 0) o.Add("task_id", task_id);
  if (!task_title.empty()) o.Add("task_title", task_title);
  return o;
}

std::string EncodeTabs(const std::vector<Tab>& tabs) {
  json::List l;
  l.reserve(tabs.size());
  for (const Tab& t : tabs) l.emplace_back(t.ToJSON());
  auto s = json::Marshal(json::Value(std::move(l)));
  return s ? *s : std::string("[]");
}

std::string TrimSlashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

// Turns every failure, from the connection to the JSON parse, into a DownError, so callers can
// test for it with IsDown.
Result<json::Value> getJSON(const base::Context& ctx, const std::string& url) {
  auto [rctx, cancel] = ctx.WithTimeout(Times().JSON);
  outbound::Request req;
  req.URL = url;
  auto resp = HTTP().Do(rctx, std::move(req));
  if (!resp) {
    cancel();
    return MakeDown(resp.error().What());
  }
  auto body = HTTP().ReadAll(*resp);
  // The deadline covers the body as well as the request, so it is released after ReadAll and not
  // before.
  cancel();
  if (!body) return MakeDown(body.error().What());
  if (resp->StatusCode >= 400) return MakeDown(fmt::format("HTTP Error {}", resp->StatusCode));
  auto v = json::ParseJSON(*body);
  if (!v) return MakeDown(v.error().What());
  return std::move(*v);
}

// Keeps the page targets that have an id. An entry that is no object or is of another type is
// skipped without failing the list; an answer that is no list at all is an error.
Result<std::vector<pageTarget>> targets(const base::Context& ctx, std::string_view base) {
  json::Value v = TRY(getJSON(ctx, TrimSlashes(base) + "/json"));
  const json::List* list = v.IfList();
  if (list == nullptr) return MakeDown("json: cannot unmarshal into the target list");
  std::vector<pageTarget> out;
  for (const json::Value& e : *list) {
    if (!e.IfObj()) continue;
    pageTarget t{std::string(e["id"].Str()), std::string(e["type"].Str()), std::string(e["title"].Str()),
                 std::string(e["url"].Str()), std::string(e["faviconUrl"].Str())};
    if (t.type != "page" || t.id.empty()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::vector<Tab>> Tabs(const base::Context& ctx, std::string_view base) {
  auto ts = TRY(targets(ctx, base));
  std::vector<Tab> out;
  out.reserve(ts.size());
  for (auto& t : ts) {
    Tab tab;
    tab.id = std::move(t.id);
    tab.title = std::move(t.title);
    tab.url = std::move(t.url);
    // The tab carries a short hash in place of the icon URL. Favicon reads the URL again from the
    // target list when the image is wanted.
    tab.favicon = faviconVersion(t.faviconUrl);
    out.push_back(std::move(tab));
  }
  return out;
}

// A 32-bit FNV-1a hash of the URL in base 36, at most seven characters. The same URL gives the
// same text, so a changed text means a changed icon URL.
std::string faviconVersion(std::string_view url) {
  if (url.empty()) return "";
  uint32_t h = 2166136261u;
  for (unsigned char c : url) {
    h ^= c;
    h *= 16777619u;
  }
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  // Digits come out lowest first and are reversed below: 45 gives "9", then "1", and ends as "19".
  // The do-while makes a hash of 0 yield "0" and not an empty text.
  do {
    out.push_back(kDigits[h % 36]);
    h /= 36;
  } while (h != 0);
  std::reverse(out.begin(), out.end());
  return out;
}

std::string wsBase(std::string_view base) {
  std::string b = TrimSlashes(base);
  if (b.size() > 3 && base::HasPrefix(b, "http")) return "ws" + b.substr(4);
  return b;
}

// Polls until the context ends or a send fails, so it returns with an error and not with success.
// A failed poll is skipped, and the next tick tries again.
Result<void> WatchTabsWith(const base::Context& ctx, std::string_view base, const Send& send, const TabHook& hook,
                           const base::TickerFactory& ticker) {
  std::unique_ptr<base::Ticker> tick;
  if (ticker) {
    tick = ticker(Times().Watch);
  } else {
    tick = std::make_unique<base::PeriodTicker>(Times().Watch);
  }
  std::string last;
  const std::string b(base);
  for (;;) {
    if (auto tabs = Tabs(ctx, b)) {
      // Runs before the encoding, so whatever it changes in the list takes part in the comparison
      // and is sent.
      if (hook) hook(ctx, *tabs);
      std::string enc = EncodeTabs(*tabs);
      // last starts out empty while an empty list encodes as "[]", so the first successful poll is
      // sent even when there are no tabs.
      if (enc != last) {
        json::List l;
        for (const Tab& t : *tabs) l.emplace_back(t.ToJSON());
        TRY(send(ctx, json::Obj{{"type", "tabs"}, {"tabs", json::Value(std::move(l))}}));
        last = std::move(enc);
      }
    }
    if (!tick->Wait(ctx)) {
      TRY(ctx.Err());
      return Error(kErrCanceled, "context canceled");
    }
  }
}

// cdpPath: the path of a reported WebSocket URL, from the first "/" after
// "://" on (empty when none), or the whole text when it has no "://".
std::string cdpPath(std::string_view url) {
  auto p = url.find("://");
  if (p == std::string_view::npos) return std::string(url);
  auto s = url.find('/', p + 3);
  if (s == std::string_view::npos) return "";
  return std::string(url.substr(s));
}

std::optional<CDPMsg> DecodeCDP(std::string_view text) {
  auto v = json::ParseJSON(text);
  if (!v || !v->IfObj()) return std::nullopt;
  CDPMsg m;
  const json::Value& id = (*v)["id"];
  // A missing or null id leaves 0, the mark of an event; an id that is no integer rejects the
  // whole message.
  if (!id.IsNull()) {
    auto n = id.Int();
    if (!n) return std::nullopt;
    m.id = *n;
  }
  const json::Value& method = (*v)["method"];
  if (!method.IsNull() && !method.IsString()) return std::nullopt;
  m.method = std::string(method.Str());
  m.params = (*v)["params"];
  m.result = (*v)["result"];
  if (const json::Value* e = v->Get("error"); e != nullptr && !e->IsNull()) {
    if (!e->IfObj()) return std::nullopt;
    m.has_error = true;
    m.error = std::string((*e)["message"].Str());
  }
  return m;
}

std::string CallText(int64_t id, std::string_view method, const json::Value& params) {
  // Doubled braces are fmt's escape for one brace. Id 1, "Page.enable" and null params give
  // {"id":1,"method":"Page.enable","params":{}}.
  std::string out = fmt::format("{{\"id\":{},\"method\":", id);
  json::AppendQuoted(out, method, false);
  out += ",\"params\":";
  if (params.IsNull()) {
    out += "{}";
  } else if (!json::AppendJSON(out, params)) {
    out += "{}";
  }
  out += "}";
  return out;
}

// Opens a connection for this one call, which is why the fixed id 1 is enough to recognise the
// answer.
Result<std::string> BrowserCall(const base::Context& ctx, std::string_view base, std::string_view method,
                                const json::Value& params) {
  const std::string b = TrimSlashes(base);
  json::Value version = TRY(getJSON(ctx, b + "/json/version"));
  const std::string ws(version["webSocketDebuggerUrl"].Str());
  if (ws.empty()) return MakeDown("'webSocketDebuggerUrl'");
  // Only the path of the reported URL is used; host and port come from base, the address that has
  // just answered the version request.
  auto conn = TRY(dial(ctx, wsBase(b) + cdpPath(ws)));
  auto [cctx, cancel] = ctx.WithTimeout(Times().Call);
  // Every exit after the dial goes through here, so the deadline is released and the connection
  // closed exactly once.
  auto done = [&](Result<std::string> r) {
    cancel();
    conn->Close();
    return r;
  };
  if (auto w = conn->Write(cctx, CallText(1, method, params)); !w) return done(MakeDown(w.error().What()));
  for (;;) {
    auto msg = conn->Read(cctx);
    if (!msg) return done(MakeDown(msg.error().What()));
    auto m = DecodeCDP(*msg);
    // Events carry id 0 and are passed over. The deadline on cctx bounds this loop even if events
    // keep coming.
    if (!m || m->id != 1) continue;
    if (m->has_error) return done(MakeDown(m->error));
    if (m->result.IsNull()) return done(std::string("{}"));
    auto text = json::Marshal(m->result);
    if (!text || text->empty()) return done(std::string("{}"));
    return done(std::move(*text));
  }
}

}  // namespace orim::browser
