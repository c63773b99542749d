// The connector routes (the catalogue, the list and its changes, tests,
// and the OAuth sign-in of remote connectors with its callback page), the
// connectors service of the current core, and the desktop's inspect page of
// the owner's own Chrome.
#include <thread>

#include "api/body.h"
#include "api/connectorweb.h"
#include "api/middleware.h"
#include "api/routes.h"
#include "api/server.h"
#include "auth/auth.h"
#include "auth/hosts.h"
#include "auth/secret.h"
#include "base/base64.h"
#include "base/strings.h"
#include "base/thread.h"
#include "browser/browser.h"
#include "connectors/catalogue.h"
#include "connectors/service.h"
#include "paths/paths.h"
#include "winproc/winproc.h"

namespace orim::api {

// ---- the connectors service ------------------------------------------------------

void Server::UseConnectors(std::shared_ptr<connectors::Service> svc) {
  // CurrentConnectors takes the same lock, so a request sees either the old service or the new
  // one, not a pointer in the middle of being replaced.
  std::lock_guard lock(mu_);
  connectors_ = std::move(svc);
}

// Hands out a shared copy of the pointer, so a request that holds it keeps its service alive even
// if UseConnectors swaps in another meanwhile. While there is no Core the answer is null, even
// with a service set, and the routes turn that into a 503.
std::shared_ptr<connectors::Service> Server::CurrentConnectors() {
  std::lock_guard lock(mu_);
  if (!Core) return nullptr;
  return connectors_;
}

// ---- shared with the Google routes ---------------------------------------------------

orim::Error connectorErr(const orim::Error& err) {
  // Known errors of the service become answers with a status; one that matches none of these cases
  // is returned unchanged at the end.
  if (Is(err, connectors::kErrUnknownTemplate)) return errDetail(404, "unknown template");
  if (Is(err, connectors::kErrNotFound)) return errDetail(404, "unknown connector");
  // Sign-in errors bring their own status and message.
  if (const auto* o = As<connectors::OAuthErrorInfo>(err)) return errDetail(o->Status, o->Msg);
  if (const auto* f = As<connectors::FieldErrors>(err)) {
    Error out;
    out.Status = 422;
    json::Obj fields;
    // Keys sets the order of the fields in the answer and Msgs holds their texts. Each key needs
    // its entry in Msgs, as at() throws on a missing one.
    for (const std::string& k : f->Keys) fields.Add(k, f->Msgs.at(k));
    out.Body = json::Obj{{"errors", std::move(fields)}};
    return out;
  }
  return err;
}

// A Host value: a bracketed address of hex digits, ":" and "." or a name of
// letters, digits, "." and "-", then an optional port of one to five digits.
bool hostShaped(std::string_view host) {
  // Gives the index of the first character from "at" on that fails ok, or the size of host if none
  // does. Comparing that index with the start tells whether anything matched.
  auto run = [&](size_t at, auto ok) {
    while (at < host.size() && ok(host[at])) ++at;
    return at;
  };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  size_t at = 0;
  if (host.starts_with('[')) {
    // Starts at 1, past the opening bracket, so an index still at 1 means empty brackets. The
    // closing bracket must follow at once.
    at = run(1, [&](char c) { return hex(c) || c == ':' || c == '.'; });
    if (at == 1 || at >= host.size() || host[at] != ']') return false;
    ++at;
  } else {
    at = run(0, [&](char c) { return letter(c) || digit(c) || c == '.' || c == '-'; });
    // Refuses an empty host and one that starts with its port, such as ":80".
    if (at == 0) return false;
  }
  if (at == host.size()) return true;
  if (host[at] != ':') return false;
  // For "localhost:8080" the colon is at 9, the digits run from 10 to 14, and port is 4, which
  // ends exactly at the size. "localhost:" gives 0 and is refused, and so is anything after the
  // digits.
  const size_t port = run(at + 1, digit) - (at + 1);
  return port >= 1 && port <= 5 && at + 1 + port == host.size();
}

// Picks the address the provider sends the browser back to. The desktop gets the fallback address
// at once, before the host is looked at. Otherwise https gives a "web" redirect on this host, http
// on a loopback host a "native" one, and http on another host the fallback with paste set.
Result<RedirectChoice> redirect(const Server& s, const httpd::Request& r, const std::optional<std::string>& origin) {
  if (inDesktop(r)) return RedirectChoice{kFallbackRedirect, "native", true};
  // Lower case here, so that the comparisons below and the address built from the host don't
  // depend on how the client wrote it.
  const std::string host = base::ToLowerASCII(r.headers.Get("Host"));
  // The host is put into the redirect address further down, so both its shape and the configured
  // hosts must accept it first.
  if (!hostShaped(host) || !auth::HostOK(s.Cfg, host)) return Fail(errDetail(400, "bad host"));
  const std::string scheme = s.tls(r) ? "https" : "http";
  // The origin is only compared with the request; the redirect is built from the Host header and
  // the scheme in either case. Without an origin this check is skipped.
  if (origin) {
    auto bad = [] { return Fail(errDetail(400, "origin doesn't match this request")); };
    auto u = connectors::URLSplit(*origin);
    if (!u || !auth::OriginOK(*origin, host) || base::ToLowerASCII(u->Scheme) != scheme) return bad();
    if ((!u->Path.empty() && u->Path != "/") || !u->Query.empty() || !u->Fragment.empty() ||
        u->Netloc.find('@') != std::string::npos || origin->find('?') != std::string::npos ||
        origin->find('#') != std::string::npos) {
      return bad();
    }
  }
  const std::string path = "/api/connectors/oauth/callback";
  if (scheme == "https") return RedirectChoice{"https://" + host + path, "web", false};
  // Plain http is used for the callback on loopback hosts alone; other http hosts fall through to
  // the paste way.
  if (auth::IsLoopback(host)) return RedirectChoice{"http://" + host + path, "native", false};
  return RedirectChoice{kFallbackRedirect, "native", true};
}

// Nothing for a request without a principal and for a legacy session. Starting and completing a
// sign-in both take the id from here, so the two sides treat such sessions alike.
std::optional<int64_t> sessionID(const httpd::Request& r) {
  std::optional<auth::Session> who = principalOf(r);
  if (!who || who->Legacy) return std::nullopt;
  return who->ID;
}

// Lets the service decide, in the middle of a change, whether that change needs a recent sign-in.
// The guard keeps references to s and r, so it must be called before the request ends and must not
// be stored; the session itself is copied.
connectors::Guard reauthGuard(const Server& s, httpd::Request& r) {
  std::optional<auth::Session> who = principalOf(r);
  return [&s, &r, who](bool needs) -> Result<void> {
    if (!needs) return Ok();
    // With no session there is nothing to check for age, so a change that needs the check is
    // refused.
    if (!who) return Fail(ErrReauthRequired().Err());
    return s.checkRecent(r.Ctx(), *who);
  };
}

// "paste" goes with the fallback address: it tells the client that the landing address has to be
// handed in through the signin/paste route.
json::Value startedAnswer(const connectors::Started& st, const RedirectChoice& rc) {
  return json::Obj{{"authorize_url", st.AuthorizeURL},
                   {"expires_at", Float(st.ExpiresAt)},
                   {"expires_in", st.ExpiresIn},
                   {"paste", rc.paste},
                   {"redirect_uri", rc.uri}};
}

// An optional field also takes null, while a required one doesn't, so a client may send null for a
// text it leaves out.
Field limitedText(std::string name, std::size_t max, bool required) {
  Field f;
  f.name = std::move(name);
  f.kind = Kind::kText;
  f.required = required;
  f.nullable = !required;
  f.max = max;
  return f;
}

// ---- routes ------------------------------------------------------------------------

namespace {

Field text(std::string name, std::size_t max = 0, bool required = false) {
  return limitedText(std::move(name), max, required);
}
// Null is let through by the decoder, so the handlers test the kind with IfObj or IsNull before
// they use the value.
Field object(std::string name) {
  Field f;
  f.name = std::move(name);
  f.kind = Kind::kObject;
  f.nullable = true;
  return f;
}
Field boolean(std::string name) {
  Field f;
  f.name = std::move(name);
  f.kind = Kind::kBool;
  f.nullable = true;
  return f;
}

// Keeps "no text" apart from an empty text: null gives nullopt, while "" comes back as a string.
// An edit can thus tell a name left alone from one sent empty.
std::optional<std::string> textOf(const json::Obj& o, std::string_view key) {
  const json::Value& v = o.Val(key);
  if (!v.IsString()) return std::nullopt;
  return std::string(v.Str());
}

// Parts that weren't sent stay unset instead of turning into empty texts, so the service can see
// which ones came with the answer.
connectors::Answer answerOf(const json::Obj& body) {
  connectors::Answer a;
  a.State = textOf(body, "state");
  a.Code = textOf(body, "code");
  a.Iss = textOf(body, "iss");
  a.Error = textOf(body, "error");
  a.ErrorDescription = textOf(body, "error_description");
  return a;
}

// The callback page; every "{nonce}" is the request's nonce.
constexpr std::string_view kCallbackPage = R"html(<!doctype html>
<html lang="fa" dir="rtl">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>ورود اوریم AI</title>
<style nonce="{nonce}">
:root { color-scheme: light dark; }
body { font-family: system-ui, sans-serif; max-width: 32rem; margin: 4rem auto; padding: 0 1rem; text-align: center;
       background: #fff; color: #222; }
a { color: #0a58ca; }
@media (prefers-color-scheme: dark) { body { background: #121212; color: #eee; } a { color: #7ab7ff; } }
</style>
</head>
<body>
<h1 id="title">در حال تمام کردن ورود…</h1>
<p id="detail"></p>
<p><a href="/#/settings/connectors">بازگشت به اتصالها</a></p>
<script nonce="{nonce}">
(async function () {
  var title = document.getElementById("title");
  var detail = document.getElementById("detail");
  try {
    var q = new URLSearchParams(location.search);
    var body = {};
    ["code", "state", "iss", "error", "error_description"].forEach(function (k) {
      if (q.has(k)) body[k] = q.get(k);
    });
    var res = await fetch("/api/connectors/oauth/complete", {
      method: "POST",
      credentials: "same-origin",
      headers: {"Content-Type": "application/json"},
      body: JSON.stringify(body)
    });
    var data = {};
    try { data = await res.json(); } catch (e) { data = {}; }
    if (data === null || typeof data !== "object") data = {};
    if (res.ok) {
      title.textContent = "وارد شدی؛ میتوانی این زبانه را ببندی";
      detail.textContent = data.name ? "اتصال: " + data.name : "";
      history.replaceState(null, "", location.pathname);
    } else if (res.status === 401) {
      title.textContent = "اول وارد اوریم AI شو";
      detail.textContent = "در این مرورگر وارد اوریم AI نشدهای. وارد شو، بعد آدرس کامل همین صفحه را از نوار آدرس " +
        "کپی کن و در صفحهٔ آن اتصال بچسبان.";
    } else {
      title.textContent = "ورود ناموفق بود";
      detail.textContent = typeof data.detail === "string" ? data.detail : "HTTP " + res.status;
    }
  } catch (e) {
    title.textContent = "ورود ناموفق بود";
    detail.textContent = String(e && e.message ? e.message : e);
  }
})();
</script>
</body>
</html>
)html";

// The connectors' routes.
class ConnectorsRoutes final : public GroupHandlers {
 public:
  using GroupHandlers::GroupHandlers;

  // The handlers capture this object, so it has to live as long as the routes it registers.
  // Starting a sign-in and signing out ask for a recent sign-in at the door; add, update, remove
  // and test take any session and pass a guard to the service instead.
  void Mount() override {
    s_.Register("GET /api/connectors/catalog", Access::kSession,
                s_.route([](httpd::ResponseWriter&, httpd::Request&) -> Result<json::Value> {
                  return json::Value(connectors::CatalogueJSON());
                }));

    s_.Register("POST /api/connectors", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  // Built on the first request and shared by later ones, so it must not hold
                  // anything that belongs to one request.
                  static const Model m{{text("template"), text("name"), object("values"), object("server")}};
                  json::Obj b = TRY(m.decode(r));
                  connectors::AddRequest req;
                  req.Name = textOf(b, "name");
                  req.Template = textOf(b, "template");
                  if (const json::Obj* v = b.Val("values").IfObj()) req.Values = *v;
                  // HasServer tells the service whether a server was given at all. A null one
                  // counts as left out.
                  if (!b.Val("server").IsNull()) {
                    req.Server = b.Val("server");
                    req.HasServer = true;
                  }
                  // Fetched after decoding, so a malformed body is answered as such even while no
                  // core is running.
                  auto c = TRY(svc());
                  return json::Value(TRY(connectorErr(c->Add(r.Ctx(), req, reauthGuard(s_, r)))));
                }));

    s_.Register("PUT /api/connectors/{name}", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  static const Model m{{object("values"), object("server"), boolean("enabled"), text("new_name")}};
                  json::Obj b = TRY(m.decode(r));
                  connectors::EditRequest req;
                  if (const json::Obj* v = b.Val("values").IfObj()) req.Values = *v;
                  req.Server = b.Val("server");
                  // Set only when a boolean was really sent; an edit that leaves it out must not
                  // read as "false" and switch the connector off.
                  if (b.Val("enabled").IsBool()) req.Enabled = b.Val("enabled").Bool();
                  req.NewName = textOf(b, "new_name");
                  auto c = TRY(svc());
                  const std::string name(r.PathValue("name"));
                  return json::Value(TRY(connectorErr(c->Update(r.Ctx(), name, req, reauthGuard(s_, r)))));
                }));

    s_.Register("DELETE /api/connectors/{name}", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  auto c = TRY(svc());
                  const std::string name(r.PathValue("name"));
                  return json::Value(TRY(connectorErr(c->Remove(r.Ctx(), name, reauthGuard(s_, r)))));
                }));

    s_.Register("GET /api/connectors", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  auto c = TRY(svc());
                  return json::Value(TRY(c->List(r.Ctx())));
                }));

    s_.Register("POST /api/connectors/{name}/test", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  auto c = TRY(svc());
                  const std::string name(r.PathValue("name"));
                  return json::Value(TRY(connectorErr(c->Test(r.Ctx(), name, reauthGuard(s_, r)))));
                }));

    // Public, because the browser may come back from the provider without a session here. The
    // handler reads nothing from the request: the script in the page posts the query to
    // oauth/complete, which does need a session, and shows a sign-in hint on a 401.
    s_.Register("GET /api/connectors/oauth/callback", Access::kPublic,
                [](httpd::Request&, httpd::ResponseWriter& w) {
                  // Fresh for each request. 18 bytes encode to 24 characters, with no padding, as
                  // 18 divides by 3. If no random bytes can be had the page isn't sent at all,
                  // since its policy rests on the nonce.
                  auto bytes = auth::RandomBytes(18);
                  if (!bytes) {
                    writeInternal(w);
                    return;
                  }
                  std::string nonce = base::Base64URLEncode(*bytes);
                  while (!nonce.empty() && nonce.back() == '=') nonce.pop_back();
                  httpd::Headers& h = w.Header();
                  // Everything is closed except what the page uses: its one style and one script,
                  // by nonce, and a fetch to this server. A new inline block in the page needs the
                  // nonce attribute too, or the browser ignores it.
                  h.Set("Content-Security-Policy", "default-src 'none'; script-src 'nonce-" + nonce +
                                                       "'; style-src 'nonce-" + nonce +
                                                       "'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
                                                       "frame-ancestors 'none'");
                  // The address of this page carries the sign-in code and state in its query. This
                  // header keeps them out of the Referer of later requests, and no-store keeps the
                  // page out of caches.
                  h.Set("Referrer-Policy", "no-referrer");
                  h.Set("Cache-Control", "no-store");
                  h.Set("X-Content-Type-Options", "nosniff");
                  h.Set("X-Frame-Options", "DENY");
                  h.Set("Content-Type", "text/html; charset=utf-8");
                  std::string page(kCallbackPage);
                  // 7 is the length of "{nonce}". The search goes on behind the inserted text, so
                  // that text isn't scanned again and the loop ends.
                  for (size_t at = page.find("{nonce}"); at != std::string::npos; at = page.find("{nonce}", at)) {
                    page.replace(at, 7, nonce);
                    at += nonce.size();
                  }
                  (void)w.Reply(200, page);
                });

    s_.Register("POST /api/connectors/oauth/complete", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  // The names match the parameters that the callback page copies from its query,
                  // so a new one has to be added in both places and in answerOf.
                  static const Model m{{text("state", 1024), text("code", 4096), text("iss", 2048), text("error", 256),
                                        text("error_description", 1024)}};
                  json::Obj b = TRY(m.decode(r));
                  auto c = TRY(svc());
                  // The request doesn't say which connector it is for: Complete finds that out and
                  // returns the name. The two empty arguments are what the paste route fills with
                  // its connector and the pasted address.
                  std::string name = TRY(connectorErr(
                      c->OAuth->Complete(r.Ctx(), sessionID(r), answerOf(b), std::nullopt, std::nullopt)));
                  return signedIn(r.Ctx(), name);
                }));

    s_.Register("POST /api/connectors/{name}/signin", Access::kSessionReauth,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  static const Model m{{text("origin", 512)}};
                  // The body may be left out altogether; the origin is then unset and redirect
                  // skips its comparison.
                  std::optional<json::Obj> b = TRY(m.decodeOpt(r));
                  const std::optional<std::string> origin = b ? textOf(*b, "origin") : std::nullopt;
                  const std::string name(r.PathValue("name"));
                  // Comes before the redirect and the start, so an unknown or non-OAuth connector
                  // is refused before any sign-in is begun.
                  json::Obj entry = TRY(oauthEntry(r.Ctx(), name));
                  RedirectChoice rc = TRY(redirect(s_, r, origin));
                  auto c = TRY(svc());
                  connectors::Started st =
                      TRY(connectorErr(c->OAuth->Start(r.Ctx(), name, entry, rc.uri, rc.app_type, sessionID(r))));
                  // Reached only when Start succeeded, as TRY returns on an error, so a refused
                  // start leaves no "started" event.
                  c->SigninEvent(r.Ctx(), name, "started", "");
                  return startedAnswer(st, rc);
                }));

    s_.Register("POST /api/connectors/{name}/signin/paste", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  static const Model m{{text("url", 8192, true)}};
                  json::Obj b = TRY(m.decode(r));
                  const std::string name(r.PathValue("name"));
                  // Called for its checks alone; the entry isn't used here.
                  TRY(oauthEntry(r.Ctx(), name));
                  // Takes the pasted address apart into the provider's answer and the address it
                  // landed on. It needs no service, so a bad paste is refused even while no core
                  // is running.
                  connectors::Redirect landed = TRY(connectorErr(connectors::OAuth::ParseRedirect(b.Val("url"))));
                  auto c = TRY(svc());
                  // Same step as oauth/complete, but this route knows its connector, so it passes
                  // the name and the landing address along.
                  std::string done =
                      TRY(connectorErr(c->OAuth->Complete(r.Ctx(), sessionID(r), landed.Answer, name, landed.Address)));
                  return signedIn(r.Ctx(), done);
                }));

    s_.Register("DELETE /api/connectors/{name}/signin/pending", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  const std::string name(r.PathValue("name"));
                  TRY(oauthEntry(r.Ctx(), name));
                  if (s_.Store == nullptr) return Fail(errDetail(503, "the core is not running yet"));
                  const int64_t removed = TRY(s_.Store->DelOAuthPending(r.Ctx(), {name}, true));
                  // The event is written only if a pending sign-in was really removed. Cancelling
                  // again still answers ok, without a second "cancelled" event.
                  if (removed > 0) {
                    auto c = TRY(svc());
                    c->SigninEvent(r.Ctx(), name, "cancelled", "");
                  }
                  return json::Value(json::Obj{{"ok", true}});
                }));

    s_.Register("DELETE /api/connectors/{name}/signin", Access::kSessionReauth,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  const std::string name(r.PathValue("name"));
                  TRY(oauthEntry(r.Ctx(), name));
                  auto c = TRY(svc());
                  // The order matters: first the sign-in is forgotten, then the sign-out is
                  // reported, and the view is read last, so the answer shows the connector as it
                  // is afterwards. If Forget fails, no sign-out is reported.
                  TRY(c->OAuth->Forget(r.Ctx(), {name}, true));
                  c->SignedOut(r.Ctx(), name);
                  std::optional<json::Obj> view = TRY(c->Connector(r.Ctx(), name));
                  return json::Value(json::Obj{{"ok", true}, {"connector", view ? json::Value(*view) : json::Value()}});
                }));
  }

 private:
  // The connectors service of the current core; a 503 while there is none.
  Result<std::shared_ptr<connectors::Service>> svc() {
    // Asked for on each request instead of being kept in a member, because UseConnectors can
    // replace the service while the routes stay mounted.
    std::shared_ptr<connectors::Service> c = s_.CurrentConnectors();
    if (!c) return Fail(errDetail(503, "the core is not running yet"));
    return c;
  }

  // The routes' shared steps: the signed-in answer and the OAuth entry of
  // a connector (404 unknown, 409 not OAuth).
  Result<json::Value> signedIn(const base::Context& ctx, const std::string& name) {
    // Shared by oauth/complete and the paste route, with the name that Complete returned. The view
    // is read after the sign-in; if the connector has none, "connector" is null and the answer is
    // still ok.
    std::shared_ptr<connectors::Service> c = s_.CurrentConnectors();
    if (!c) return Fail(errDetail(503, "the core is not running yet"));
    std::optional<json::Obj> view = TRY(c->Connector(ctx, name));
    return json::Value(
        json::Obj{{"ok", true}, {"name", name}, {"connector", view ? json::Value(*view) : json::Value()}});
  }

  Result<json::Obj> oauthEntry(const base::Context& ctx, const std::string& name) {
    // Without a registry no connector can be known, so this is a 404 like a missing name, not a
    // 503.
    if (s_.Registry == nullptr) return Fail(errDetail(404, "unknown connector"));
    // The setting is an object with the connector's name as key. If it isn't an object, or the
    // name's value isn't one, the connector counts as unknown.
    json::Value servers = TRY(s_.Registry->Value(ctx, "mcp.servers"));
    const json::Obj* all = servers.IfObj();
    const json::Obj* entry = all != nullptr ? all->Val(name).IfObj() : nullptr;
    if (entry == nullptr) return Fail(errDetail(404, "unknown connector"));
    const json::Value& auth = entry->Val("auth");
    // The value must be exactly the string "oauth"; a missing "auth" or one of another kind is a
    // 409 as well.
    if (!auth.IsString() || auth.Str() != "oauth") return Fail(errDetail(409, "not an OAuth connector"));
    // Returned as a copy, because entry points into servers, which ends with this call.
    return *entry;
  }
};

}  // namespace

std::unique_ptr<GroupHandlers> connectorsRoutes(Server& s) { return std::make_unique<ConnectorsRoutes>(s); }

// ---- the inspect page ----------------------------------------------------------------

bool Server::openInspect(const base::Context& ctx) {
  // FindChrome, when set, replaces the search under the user's home folder. An empty result means
  // no Chrome, and the function below then returns false.
  const std::string chrome = FindChrome ? FindChrome() : browser::FindChromeHere(paths::UserHome());
  return api::openInspect(ctx, chrome, [this](std::string_view line) { logLine(line); });
}

// True means that the browser process was started, not that the page has loaded. A failed start is
// logged and comes back as false, so the caller has no error to handle.
bool openInspect(const base::Context& ctx, const std::string& chrome, const base::LogFunc& log) {
  if (chrome.empty() || !ctx.Err()) return false;
  // Not tied to the request: the browser outlives it.
  winproc::Cmd cmd = winproc::Command(chrome, {std::string(kInspectURL)});
  winproc::Prepare(cmd);
  auto job = winproc::Start(cmd);
  if (!job) {
    base::Logf(log, "api: cannot open the Chrome inspect page: {}", job.error().What());
    return false;
  }
  // Let go of it without ending it (dropping an open job would end the
  // browser); winproc reaps it when it ends.
  (void)(*job)->Detach();
  return true;
}

}  // namespace orim::api
