// The maker account routes (sign-in, sign-out, account check, wallet,
// resume after a limit), the hosted MCP status and the proxy test.
#include <chrono>

#include "api/body.h"
#include "api/middleware.h"
#include "api/server.h"
#include "base/strings.h"
#include "kelmoauth/client.h"
#include "kelmoauth/manager.h"
#include "kelmomcp/kelmomcp.h"
#include "netproxy/netproxy.h"
#include "outbound/outbound.h"
#include "registry/registry.h"

namespace orim::api {

namespace {

// The account handlers call this before they use the manager, so a server without one answers 503
// instead of following a null pointer.
Result<kelmoauth::Manager*> needKelmo(const Server& s) {
  if (s.Kelmo == nullptr) return Fail(errDetail(503, "the store is not open"));
  return s.Kelmo;
}

// The manager's refusals the owner can act on, as 409 or 400; any other
// error passes on.
Error refusal(const orim::Error& err) {
  // These kinds mean that the request does not fit the current state, hence 409; the kinds in the
  // next loop mean that the given answer itself is wrong, hence 400. The kind's name becomes the
  // detail text, so renaming a kind changes what clients read.
  for (const ErrorKind* k : {&kelmoauth::kErrNoPendingSignin, &kelmoauth::kErrNothingToConfirm,
                             &kelmoauth::kErrNotSignedIn}) {
    if (Is(err, *k)) return errDetail(409, k->name);
  }
  for (const ErrorKind* k : {&kelmoauth::kErrBadAnswer, &kelmoauth::kErrOtherSignin, &kelmoauth::kErrWrongIssuer}) {
    if (Is(err, *k)) return errDetail(400, k->name);
  }
  Error none;
  // Status 0 marks "not one of these". passOn tests for exactly this value, so it must not be sent
  // as an answer.
  none.Status = 0;
  return none;
}

// The original error is returned when refusal() finds no match, so its own kind and text are kept
// for whoever maps it next.
Result<json::Value> passOn(const orim::Error& err) {
  Error e = refusal(err);
  if (e.Status != 0) return Fail(e);
  return Fail(err);
}

const Model& pasteModel() {
  static const Model m = [] {
    Field f;
    f.name = "code";
    f.kind = Kind::kText;
    f.required = true;
    // The limit is far above a short code, and text longer than this is refused by the model
    // before the manager sees it.
    f.max = 8192;
    return Model{{f}};
  }();
  return m;
}
const Model& confirmModel() {
  static const Model m = [] {
    Field f;
    f.name = "accept";
    f.kind = Kind::kBool;
    // The field is required so that a body without accept is refused; otherwise a missing answer
    // could pass for a "no" in the Bool() call of the confirm route.
    f.required = true;
    return Model{{f}};
  }();
  return m;
}

// With no limit the result is JSON null, so the resume answer carries its "limit" key in either
// case.
json::Value limitOr(const kelmoauth::MaybeLimit& l) {
  auto j = kelmoauth::JSON(l);
  return j ? json::Value(*j) : json::Value();
}

// The account routes.
class KelmoAuthRoutes final : public GroupHandlers {
 public:
  using GroupHandlers::GroupHandlers;

  void Mount() override {
    s_.Register("POST /api/kelmo/signin/start", Access::kSessionReauth,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  kelmoauth::Manager* m = TRY(needKelmo(s_));
                  auto res = m->Start(r.Ctx(), inDesktop(r));
                  if (!res) {
                    // The full error goes to the log only; the client gets the status and the
                    // message that StartFailure picks for it.
                    s_.logLine("kelmo: sign-in start: " + res.error().What());
                    auto [status, msg] = kelmoauth::StartFailure(res.error());
                    return Fail(errDetail(status, msg));
                  }
                  return json::Value(res->ToJSON());
                }));
    s_.Register("GET /api/kelmo/signin", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request&) -> Result<json::Value> {
                  kelmoauth::Manager* m = TRY(needKelmo(s_));
                  return json::Value(m->FlowStatus());
                }));
    s_.Register("DELETE /api/kelmo/signin", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request&) -> Result<json::Value> {
                  kelmoauth::Manager* m = TRY(needKelmo(s_));
                  m->Cancel();
                  // The status is read after Cancel, so the answer shows the flow as the cancel
                  // left it.
                  return json::Value(m->FlowStatus());
                }));
    s_.Register("POST /api/kelmo/signin/paste", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  json::Obj body = TRY(pasteModel().decode(r));
                  kelmoauth::Manager* m = TRY(needKelmo(s_));
                  auto st = m->Paste(r.Ctx(), body.Val("code").Str());
                  if (!st) return passOn(st.error());
                  return json::Value(std::move(*st));
                }));
    s_.Register("POST /api/kelmo/signin/confirm", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  json::Obj body = TRY(confirmModel().decode(r));
                  kelmoauth::Manager* m = TRY(needKelmo(s_));
                  auto st = m->Confirm(r.Ctx(), body.Val("accept").Bool());
                  if (!st) return passOn(st.error());
                  return json::Value(std::move(*st));
                }));
    s_.Register("POST /api/kelmo/signout", Access::kSessionReauth,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  kelmoauth::Manager* m = TRY(needKelmo(s_));
                  auto revoked = m->SignOut(r.Ctx());
                  if (!revoked) return passOn(revoked.error());
                  // "ok" says that SignOut returned without an error, and "revoked" passes on the
                  // value it gave. They are separate: a sign-out can be ok with revoked false.
                  return json::Value(json::Obj{{"ok", true}, {"revoked", *revoked}});
                }));
    s_.Register("POST /api/kelmo/check", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  kelmoauth::Manager* m = TRY(needKelmo(s_));
                  // A failed check is logged and does not end the request: the answer is the
                  // manager's status either way. Only an error from Status itself fails the call.
                  if (auto c = m->Check(r.Ctx()); !c) s_.logLine("kelmo: account check: " + c.error().What());
                  return json::Value(TRY(m->Status(r.Ctx())));
                }));
    s_.Register("GET /api/kelmo/wallet", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  kelmoauth::Manager* m = TRY(needKelmo(s_));
                  const std::optional<std::string> fresh = r.QueryValue("fresh");
                  // Only the exact texts "1" and "true" ask for a fresh wallet; "yes", "TRUE" or
                  // an empty value get the plain Wallet call.
                  const bool again = fresh && (*fresh == "1" || *fresh == "true");
                  auto w = again ? m->WalletFresh(r.Ctx()) : m->Wallet(r.Ctx());
                  if (!w) return Fail(w.error());
                  return json::Value((*w)->JSON());
                }));
    s_.Register("POST /api/kelmo/resume", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  kelmoauth::Manager* m = TRY(needKelmo(s_));
                  // The wallet is dropped before the check, so it is gone even when the check then
                  // fails, which is only logged.
                  m->DropWallet();
                  if (auto c = m->Check(r.Ctx()); !c) s_.logLine("kelmo: account check: " + c.error().What());
                  if (s_.Core) {
                    // The runner's answer is a pair, with the limit first and whether it was
                    // checked second. With no core, or no result from the runner, control falls
                    // through to the manager's own probe.
                    if (auto res = s_.Core->ResumeRunner(r.Ctx())) {
                      return json::Value(json::Obj{{"checked", res->second}, {"limit", res->first}, {"ok", true}});
                    }
                  }
                  auto probe = m->ProbeLimit(r.Ctx());
                  if (!probe) {
                    s_.logLine("kelmo: limit probe: " + probe.error().What());
                    // A failed probe still answers ok, but with checked false. A client must read
                    // "checked" first: a null limit means "no limit" only when checked is true,
                    // and "not known" here.
                    return json::Value(json::Obj{{"checked", false}, {"limit", json::Value()}, {"ok", true}});
                  }
                  return json::Value(json::Obj{{"checked", true}, {"limit", limitOr(*probe)}, {"ok", true}});
                }));
  }
};

}  // namespace

std::unique_ptr<GroupHandlers> kelmoAuthRoutes(Server& s) { return std::make_unique<KelmoAuthRoutes>(s); }

namespace {

// The hosted MCP status.
class ToolsRoutes final : public GroupHandlers {
 public:
  using GroupHandlers::GroupHandlers;

  void Mount() override {
    s_.Register("GET /api/tools/kelmo-mcp", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  // A present relay reports its own state. Without one the answer is put together
                  // from the settings below, and "available" is "unknown" because nothing here has
                  // asked the hosted side.
                  if (kelmomcp::Relay* relay = s_.kelmoMCP()) return json::Value(relay->Status(r.Ctx()).ToJSON());
                  const bool enabled = kelmomcp::Enabled(r.Ctx(), s_.Registry);
                  bool signed_in = false;
                  if (s_.Registry != nullptr && s_.Registry->Secrets) {
                    // Only the Set flag of the refresh token is used, so the token itself stays
                    // out of this handler. Without a registry or its secrets, signed_in stays
                    // false.
                    signed_in = TRY(s_.Registry->Secrets->Status(r.Ctx(), kelmoauth::kRefreshTokenKey)).Set;
                  }
                  return json::Value(json::Obj{{"enabled", enabled}, {"signed_in", signed_in}, {"available", "unknown"}});
                }));
  }
};

}  // namespace

std::unique_ptr<GroupHandlers> toolsRoutes(Server& s) { return std::make_unique<ToolsRoutes>(s); }

namespace {

// The shape matches the settings forms, an "errors" object keyed by field, such as {"errors":
// {"proxy": "must be str"}}, so a client can show the message at its field.
Error fieldErr(std::string_view field, std::string_view msg) {
  Error e;
  e.Status = 422;
  e.Body = json::Obj{{"errors", json::Obj{{std::string(field), std::string(msg)}}}};
  return e;
}

// withStoredPassword: a proxy shown with the password masked gets the
// stored password back, but only for the stored proxy itself (same
// scheme, host, port and user): a session must not be able to send the
// stored password to a host of its choosing.
Result<std::string> withStoredPassword(const base::Context& ctx, registry::Registry* reg, const std::string& given) {
  netproxy::SplitResult g = netproxy::Split(given);
  // Only the exact mask "***" asks for the stored password. A proxy with a newly typed password,
  // or with none, is returned unchanged and the registry is not read.
  if (g.password != "***") return given;
  std::string stored;
  if (reg != nullptr) {
    registry::ProxyReader reader(reg);
    stored = TRY(netproxy::Load(ctx, &reader)).Proxy;
  }
  netproxy::SplitResult s = netproxy::Split(stored);
  if (s.password.empty()) return Fail(fieldErr("proxy", "no stored password: type it"));
  // The two urls are compared without their passwords. If port 8080 is stored and the request
  // names 8081 with the mask, they differ and the answer is a 422; only an equal url reaches Join.
  if (s.url != g.url) return Fail(fieldErr("proxy", "the stored password belongs to another proxy: type it"));
  return netproxy::Join(g.url, s.password);
}

std::string maskAll(std::string text, const std::string& password) {
  text = outbound::Redact(text);
  // An empty password must leave here: find("") matches at every position, so the loop below would
  // insert "***" without end. The mask itself needs no masking.
  if (password.empty() || password == "***") return text;
  // The search goes on 3 characters later, just behind the inserted "***", so a password made of
  // stars cannot match its own mask forever. With "ab" in "x ab ab", the first hit is at 2, the
  // next search starts at 5 and finds the second at 6, giving "x *** ***".
  for (size_t at = text.find(password); at != std::string::npos; at = text.find(password, at + 3)) {
    text.replace(at, password.size(), "***");
  }
  return text;
}

json::Value proxyTest(const base::Context& ctx, const std::string& proxy, const std::string& no_proxy,
                      const std::string& url) {
  outbound::Options o;
  o.Proxy = proxy;
  o.NoProxy = no_proxy;
  o.Timeout = std::chrono::seconds(15);
  o.MaxResponse = 65536;
  // Redirects are not followed, so the reported status is the tested address's own answer, for
  // example 302, not that of a page behind it.
  o.FollowRedirects = false;
  o.SSRFGuard = false;
  outbound::Client c = outbound::New(o);
  const std::string password = netproxy::Split(proxy).password;
  std::string via;
  // via stays empty when no proxy applies to the url, as when no_proxy exempts it, or when the
  // choice fails. What is shown is redacted.
  if (auto p = c.ProxyFor(url); p && !p->empty()) via = netproxy::Redact(*p);
  // A failed connection is the result of the test, so it is returned as a normal value with ok
  // false. Error texts may quote the proxy with its password, so they pass through maskAll first.
  auto failed = [&](std::string text) {
    return json::Value(
        json::Obj{{"error", maskAll(std::move(text), password)}, {"ok", false}, {"url", url}, {"via", via}});
  };
  auto [rctx, cancel] = ctx.WithTimeout(std::chrono::seconds(15));
  outbound::Request req;
  req.URL = url;
  const auto start = std::chrono::steady_clock::now();
  auto resp = c.Do(rctx, std::move(req));
  if (!resp) return failed(resp.error().What());
  (void)c.ReadAll(*resp);
  // The time covers the request and the reading of the body, at most 65536 bytes. The read's own
  // result is ignored: once a response came, the test is ok, whatever its status code.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return json::Value(json::Obj{{"ms", static_cast<int64_t>(ms.count())},
                               {"ok", true},
                               {"status", resp->StatusCode},
                               {"url", url},
                               {"via", via}});
}

// The proxy test.
class NetworkRoutes final : public GroupHandlers {
 public:
  using GroupHandlers::GroupHandlers;

  void Mount() override {
    s_.Register("POST /api/network/test", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  json::Obj body = TRY(decodeDict(r));
                  netproxy::Settings stored;
                  if (s_.Registry != nullptr) {
                    registry::ProxyReader reader(s_.Registry);
                    stored = TRY(netproxy::Load(r.Ctx(), &reader));
                  }
                  // The stored settings are the starting point, so a field left out of the body is
                  // tested as stored. A field that is present replaces it, even when empty; null
                  // is present but not a string and gives a 422.
                  std::string proxy = stored.Proxy;
                  if (const json::Value* v = body.Get("proxy")) {
                    if (!v->IsString()) return Fail(fieldErr("proxy", "must be str"));
                    proxy = TRY(withStoredPassword(r.Ctx(), s_.Registry, std::string(base::TrimSpace(v->Str()))));
                  }
                  std::string no_proxy = stored.NoProxy;
                  if (const json::Value* v = body.Get("no_proxy")) {
                    if (!v->IsString()) return Fail(fieldErr("no_proxy", "must be str"));
                    no_proxy = std::string(v->Str());
                    if (auto ok = netproxy::ValidateNoProxy(no_proxy); !ok) {
                      return Fail(fieldErr("no_proxy", ok.error().What()));
                    }
                  }
                  // The check runs on the final proxy, after the password was put back, and covers
                  // a stored one too. no_proxy is checked only when the request gives it.
                  if (auto ok = netproxy::Validate(proxy); !ok) return Fail(fieldErr("proxy", ok.error().What()));
                  // The tested address comes from the server's setting or, when that is empty,
                  // from the pinned API address; the request body has no say in it.
                  std::string url = s_.ProxyTestURL;
                  if (url.empty()) url = kelmoauth::Pinned().API;
                  return proxyTest(r.Ctx(), proxy, no_proxy, url);
                }));
  }
};

}  // namespace

std::unique_ptr<GroupHandlers> networkRoutes(Server& s) { return std::make_unique<NetworkRoutes>(s); }

}  // namespace orim::api
