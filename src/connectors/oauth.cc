// The OAuth client's request helpers, sign-in bookkeeping and discovery.
#include "connectors/oauth.h"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "base/strings.h"
#include "netproxy/netproxy.h"

namespace orim::connectors {

// Finds out how to sign in to a remote MCP server and keeps the books on sign-ins. Discover asks
// the server for its protected resource metadata, then tries the authorization servers named there
// until one passes the checks. Its fetches go through getJSON and request, which check the target
// and limit redirects, using the client pair that clients builds from the proxy settings. Pending,
// Status, Forget and Sweep read or tidy the stored tokens and open sign-ins. The mutex mu_ guards
// the in-memory maps of locks and forced marks.
json::Obj SigninStatus::ToJSON() const {
  json::Value pending;
  if (Pending) pending = Pending->ToJSON();
  return json::Obj{{"signed_in", SignedIn}, {"expires_at", ExpiresAt}, {"pending", pending}};
}

double OAuth::now() const {
  return clocks_->UnixSeconds();
}

void OAuth::logf(std::string_view line) const {
  if (Logf) {
    Logf(line);
  } else {
    base::StderrLine(line);
  }
}

// mu_ covers only the lookup and is released on return; the caller then locks the returned mutex.
// Each mutex has its own allocation, so adding other names doesn't move it.
std::mutex& OAuth::lock(const std::string& name) {
  std::lock_guard<std::mutex> g(mu_);
  auto& slot = locks_[name];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

Result<ClientPair> OAuth::clients(const base::Context& ctx) const {
  registry::ProxyReader reader(Reg);
  netproxy::Settings proxy = TRY(netproxy::Load(ctx, Reg != nullptr ? &reader : nullptr));
  outbound::Options o;
  o.Proxy = proxy.Proxy;
  o.NoProxy = proxy.NoProxy;
  o.MaxResponse = kMaxMetadata;
  outbound::HeaderSet(o.Header, "Accept", "application/json");
  o.Resolve = Resolve;
  // Copied once the shared options are complete, so both clients have the same proxy, size limit
  // and resolver and differ only in the address guard. An option set on o after this line would
  // miss the guarded client.
  outbound::Options g = o;
  g.SSRFGuard = true;
  g.Guard = AllowInsecureLoopback ? outbound::LoopbackGuard() : outbound::StrictGuard();
  // A proxy setting of blanks only counts as no proxy. The flag is handed on to CheckTarget with
  // each guarded request.
  ClientPair pair{outbound::New(o), outbound::New(g), !base::TrimSpace(proxy.Proxy).empty()};
  return pair;
}

namespace {

// A failed transfer in the owner's words.
Error transportError(const base::Context& ctx, const Error& err, const std::string& label) {
  // The order decides the message: size and blocked-address errors keep their own text, then a
  // cancelled or expired context returns its own error, and only the rest is labelled as a
  // transfer failure.
  if (Is(err, outbound::kErrTooLarge)) return OAuthError(label + ": response too large");
  if (Is(err, outbound::kErrBlocked)) return OAuthError(label + " points to a private, local or reserved address");
  if (auto e = ctx.Err(); !e) return e.error();
  std::string kind = "HTTPError";
  const std::string text = outbound::RedactError(err).What();
  // Timeouts are tested first, so a timeout whose text mentions "connect" still reads
  // "ReadTimeout".
  if (outbound::IsTimeout(err)) {
    kind = "ReadTimeout";
  } else if (base::ToLowerASCII(text).find("connect") != std::string::npos) {
    kind = "ConnectError";
  }
  return OAuthError(label + ": " + kind + ": " + Short(text, 120));
}

// Other 3xx codes, such as 304, are handed to the caller as ordinary answers.
bool isRedirect(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

}  // namespace

// Sends one request and, for GET only, follows redirects within the same origin. An HTTP error
// status is not a failure here; the caller judges the Status it gets back.
Result<HTTPAnswer> OAuth::request(const base::Context& ctx, const ClientPair& c, bool guarded,
                                  const std::string& method, const std::string& url, const std::string& label,
                                  const std::optional<std::string>& body,
                                  const std::map<std::string, std::string>& headers, bool discard) const {
  std::string cur = url;
  for (int hop = 0;; ++hop) {
    auto split = URLSplit(cur);
    if (!split || (split->Scheme != "http" && split->Scheme != "https") || split->Hostname().empty()) {
      return OAuthError(label + " is not a valid URL");
    }
    // Runs again for each hop, because a redirect changes the address that is about to be
    // contacted.
    if (guarded) TRY(CheckTarget(ctx, json::Value(cur), label, AllowInsecureLoopback, Resolve, c.proxied));
    outbound::Request req;
    req.Method = method;
    req.URL = cur;
    for (const auto& [k, v] : headers) outbound::HeaderSet(req.Header, k, v);
    if (body) req.Body = *body;
    const outbound::Client& client = guarded ? c.guarded : c.plain;
    auto resp = client.Do(ctx, req);
    if (!resp) {
      // Errors that are already OAuth errors pass unchanged, so they don't get a second label.
      if (Is(resp.error(), kErrOAuth)) return resp.error();
      return transportError(ctx, resp.error(), label);
    }
    if (method == "GET" && isRedirect(resp->StatusCode)) {
      resp->Body.Close();
      // hop counts from 0, so three redirects are followed and a fourth is refused, which makes
      // four requests at most.
      if (hop >= 3) return OAuthError(label + ": too many redirects");
      std::string next = URLJoin(cur, outbound::HeaderGet(resp->Header, "Location"));
      // The caller's headers are sent again on each hop, so a redirect may not leave the origin.
      // An address whose origin can't be read is refused as well.
      auto a = URLOrigin(cur), b = URLOrigin(next);
      if (!a || !b || !(*a == *b)) return OAuthError(label + " redirected to another site");
      cur = next;
      continue;
    }
    HTTPAnswer out{resp->StatusCode, resp->Header, ""};
    // With discard the body is closed unread and stays empty; status and headers are enough for a
    // caller that only wants the challenge.
    if (discard) {
      resp->Body.Close();
    } else {
      auto all = client.ReadAll(*resp);
      if (!all) return transportError(ctx, all.error(), label);
      out.Body = std::move(*all);
    }
    return out;
  }
}

Result<std::optional<json::Obj>> OAuth::getJSON(const base::Context& ctx, const ClientPair& c, const std::string& url,
                                                const std::string& label) const {
  HTTPAnswer a = TRY(request(ctx, c, true, "GET", url, label, std::nullopt, {}, false));
  // A 4xx means that the document isn't at this address, so the caller may try the next one. Other
  // statuses except 200 are errors, including 204 and 5xx.
  if (a.Status >= 400 && a.Status < 500) return std::optional<json::Obj>();
  if (a.Status != 200) return OAuthError(fmt::format("{}: HTTP {}", label, a.Status));
  return std::optional<json::Obj>(TRY(JSONObject(200, a.Body, label)));
}

Result<json::Obj> JSONObject(int status, std::string_view body, const std::string& label) {
  auto v = PyLoads(body);
  if (!v) return OAuthError(fmt::format("{}: not JSON (HTTP {})", label, status));
  if (!v->IsObj()) return OAuthError(label + ": not a JSON object");
  return *v->IfObj();
}

Result<std::optional<PendingView>> OAuth::Pending(const base::Context& ctx, const std::string& name) const {
  auto rows = TRY(Store->OAuthPendingOpen(ctx, name));
  const double t = now();
  std::optional<PendingView> out;
  for (const auto& r : rows) {
    // The stored status can still say "pending" after the time has run out, until Sweep marks it,
    // so the expiry is tested here too.
    if (r.Name != name || r.Status != "pending" || r.Expires <= t) continue;
    // The remaining time is cut to whole seconds: 90.7 left gives 90. If several rows qualify, the
    // last one read wins.
    out = PendingView{r.Expires, std::max<int64_t>(0, static_cast<int64_t>(r.Expires - t))};
  }
  return out;
}

Result<SigninStatus> OAuth::Status(const base::Context& ctx, const std::string& name) const {
  SigninStatus s;
  auto row = TRY(Store->OAuthToken(ctx, name));
  // Signed in means that a token row exists, even when its expiry time has passed; the caller gets
  // that time to judge by.
  if (row) {
    s.SignedIn = true;
    s.ExpiresAt = row->ExpiresAt;
  }
  s.Pending = TRY(Pending(ctx, name));
  return s;
}

Result<int64_t> OAuth::Forget(const base::Context& ctx, const std::vector<std::string>& names, bool pending) {
  int64_t n = TRY(Store->DelOAuthTokens(ctx, names));
  if (pending) TRY(Store->DelOAuthPending(ctx, names, false));
  // Taken after the store calls, so mu_ isn't held while they run. If one of them fails, the
  // function has already returned and the forced marks stay.
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& name : names) forced_.erase(name);
  return n;
}

Result<void> OAuth::Sweep(const base::Context& ctx) {
  const double t = now();
  auto rows = TRY(Store->OAuthPendingOpen(ctx, std::nullopt));
  for (const auto& r : rows) {
    // The same boundary as in Pending, seen from the other side: a row expiring exactly now is no
    // longer shown there and is expired here. The first failure ends the sweep.
    if (r.Status == "pending" && r.Expires <= t) TRY(expire(ctx, r));
  }
  // The cutoff lies an hour back, so rows outlive their expiry for a while: at t = 10000 it is
  // 6400.
  return Store->DelOAuthPendingBefore(ctx, t - 3600);
}

// ---- discovery

Result<OAuth::ProtectedResource> OAuth::protectedResource(const base::Context& ctx, const ClientPair& c,
                                                          const std::string& url) const {
  // Sent without a token, so that a server which needs sign-in can answer 401 and name its
  // metadata address and scopes in the challenge.
  json::Obj init{{"jsonrpc", "2.0"},
                 {"id", 1},
                 {"method", "initialize"},
                 {"params", json::Obj{{"protocolVersion", "2025-06-18"},
                                      {"capabilities", json::Obj{}},
                                      {"clientInfo", json::Obj{{"name", "Orim AI"}, {"version", "1"}}}}}};
  std::string body = TRY(json::PyDumps(init, false));
  // The initialize request goes to an address the owner typed in: it takes
  // the guarded client and the target check like every other request here.
  HTTPAnswer a = TRY(request(ctx, c, true, "POST", url, "the MCP server", body,
                             {{"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}},
                             true));
  std::map<std::string, std::string> params;
  // Any other status leaves params empty, but the search goes on with the well-known addresses.
  if (a.Status == 401) {
    auto it = a.Header.find("Www-Authenticate");
    if (it != a.Header.end() && !it->second.empty()) {
      if (auto p = BearerParams(it->second.front())) params = *p;
    }
  }
  ProtectedResource out;
  if (auto s = params.find("scope"); s != params.end()) {
    for (const auto& w : base::Split(s->second, " ")) {
      std::string t(base::TrimSpace(w));
      if (!t.empty()) out.Scopes.push_back(t);
    }
  }
  // Candidates run from most to least specific: the address from the challenge, the well-known one
  // for the server's path, then the one at the root. The path form is skipped when the path is
  // empty or only slashes.
  std::vector<std::string> candidates;
  const std::string rm = params.contains("resource_metadata") ? params["resource_metadata"] : "";
  if (!rm.empty()) candidates.push_back(URLJoin(url, rm));
  auto split = URLSplit(url);
  std::string path = split ? split->Path : "";
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (!path.empty()) candidates.push_back(WellKnown(url, "oauth-protected-resource"));
  candidates.push_back(RootURL(url, "/.well-known/oauth-protected-resource"));
  std::vector<std::string> tried;
  std::optional<Error> last;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& cand = candidates[i];
    // Two candidates can be the same address, for instance when the challenge names the root one;
    // it is fetched once.
    if (std::find(tried.begin(), tried.end(), cand) != tried.end()) continue;
    tried.push_back(cand);
    auto doc = getJSON(ctx, c, cand, "the protected resource metadata URL");
    if (!doc) {
      if (auto e = ctx.Err(); !e) return e.error();
      // A failure at the address the server itself named is final. Guessed addresses may fail and
      // the next is tried, and a 4xx is no failure in either case.
      if (i == 0 && !rm.empty()) return doc.error();
      last = doc.error();
      continue;
    }
    if (*doc) {
      out.Meta = **doc;
      return out;
    }
  }
  // A real fetch error says more than the general messages below, which apply when each candidate
  // simply had no document.
  if (last) return *last;
  if (a.Status == 401) return OAuthError("the server publishes no protected resource metadata");
  return OAuthError(fmt::format("the server didn't ask for sign-in (HTTP {}) and publishes no OAuth metadata", a.Status));
}

namespace {
std::string noTrailingSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A missing or non-list value gives false, so callers treat an unstated capability as unsupported.
bool listHas(const json::Value& v, std::string_view text) {
  const json::List* l = v.IfList();
  if (!l) return false;
  for (const auto& e : *l) {
    if (e.IsString() && e.Str() == text) return true;
  }
  return false;
}
}  // namespace

Result<json::Obj> OAuth::asMetadata(const base::Context& ctx, const ClientPair& c, const std::string& issuer) const {
  TRY(CheckURL(json::Value(issuer), "the authorization server", AllowInsecureLoopback));
  for (const auto& u : ASMetadataURLs(issuer)) {
    // Only a 4xx moves on to the next address; any other failure ends the lookup for this issuer.
    auto doc = TRY(getJSON(ctx, c, u, "the authorization server metadata URL"));
    if (!doc) continue;
    const json::Value& iss = doc->Val("issuer");
    if (!iss.IsString() || noTrailingSlash(std::string(iss.Str())) != noTrailingSlash(issuer)) {
      return OAuthError("the authorization server metadata names a different issuer");
    }
    return *doc;
  }
  return OAuthError("no authorization server metadata for " + Short(issuer, 120));
}

Result<void> CheckMetadata(const json::Obj& meta, bool allow) {
  if (!listHas(meta.Val("code_challenge_methods_supported"), "S256")) {
    return OAuthError("the authorization server doesn't support PKCE with S256, so Orim AI won't sign in to it");
  }
  // Unlike the PKCE list above, a missing list is accepted here; only a list without "code" is
  // refused.
  if (meta.Val("response_types_supported").IsList() && !listHas(meta.Val("response_types_supported"), "code")) {
    return OAuthError("the authorization server doesn't support the authorization code flow");
  }
  TRY(CheckURL(meta.Val("authorization_endpoint"), "the authorization endpoint", allow));
  TRY(CheckURL(meta.Val("token_endpoint"), "the token endpoint", allow));
  // Registration is optional, so its address is checked only when one is given.
  if (!meta.Val("registration_endpoint").IsNull()) {
    TRY(CheckURL(meta.Val("registration_endpoint"), "the registration endpoint", allow));
  }
  return Ok();
}

Result<Discovery> OAuth::Discover(const base::Context& ctx, const std::string& url) const {
  TRY(CheckURLEntry(json::Value(url)));
  ClientPair c = TRY(clients(ctx));
  ProtectedResource pr = TRY(protectedResource(ctx, c, url));
  Discovery d;
  d.URL = url;
  d.Resource = Canonical(url);
  const json::Value& res = pr.Meta.Val("resource");
  if (!res.IsNull()) {
    // The metadata may name a wider resource than the typed address but must cover it; otherwise a
    // sign-in could be for a different server.
    if (!res.IsString() || !Covers(res.Str(), url)) {
      return OAuthError("the protected resource metadata is for a different server");
    }
    d.Resource = std::string(res.Str());
  }
  const json::List* servers = pr.Meta.Val("authorization_servers").IfList();
  bool ok = servers && !servers->empty();
  if (ok) {
    // One entry that isn't a string rejects the whole list, so the loop below can read each as
    // text.
    for (const auto& s : *servers) ok = ok && s.IsString();
  }
  if (!ok) return OAuthError("the protected resource metadata names no authorization server");
  d.Scopes = pr.Scopes;
  // Scopes from the server's challenge take precedence; the metadata's full list is used only when
  // the challenge gave none.
  if (d.Scopes.empty()) {
    if (const json::List* l = pr.Meta.Val("scopes_supported").IfList()) {
      for (const auto& e : *l) {
        if (e.IsString()) d.Scopes.emplace_back(e.Str());
      }
    }
  }
  std::optional<Error> last;
  std::optional<json::Obj> chosen;
  // Servers are tried in the listed order, and the first that passes the metadata, capability and
  // token endpoint checks is taken. A failure is remembered and the next one tried, unless the
  // context has ended.
  for (const auto& s : *servers) {
    auto meta = asMetadata(ctx, c, std::string(s.Str()));
    if (meta) {
      auto checked = CheckMetadata(*meta, AllowInsecureLoopback);
      if (checked) {
        auto target = CheckTarget(ctx, meta->Val("token_endpoint"), "the token endpoint", AllowInsecureLoopback,
                                  Resolve, c.proxied);
        if (target) {
          chosen = *meta;
          break;
        }
        last = target.error();
      } else {
        last = checked.error();
      }
    } else {
      last = meta.error();
    }
    if (auto e = ctx.Err(); !e) return e.error();
  }
  // last is set here: the list isn't empty, and each pass that chooses nothing stores its error.
  if (!chosen) return *last;
  // offline_access is the usual scope for getting a refresh token. It is added only if the server
  // offers it and it isn't listed yet: "read" becomes "read", "offline_access".
  if (listHas(chosen->Val("scopes_supported"), "offline_access") &&
      std::find(d.Scopes.begin(), d.Scopes.end(), "offline_access") == d.Scopes.end()) {
    d.Scopes.push_back("offline_access");
  }
  // Must come before the move below, which empties chosen. asMetadata has already made sure that
  // the issuer is a string.
  d.Issuer = std::string(chosen->Val("issuer").Str());
  d.Meta = std::move(*chosen);
  return d;
}

}  // namespace orim::connectors
