/*
 * Runs a local HTTP server that plays the OAuth, account and MCP routes. Handle logs each request,
 * picks a scripted or standing answer, and otherwise calls Route. Sign-in state moves one way: a
 * pushed request in pars_ becomes a code in codes_, which Token trades through Issue for an access
 * and a refresh token. Route and the private methods under it take no lock but rely on Handle
 * holding mu_; the mutex is not recursive, so they must not call a public method that locks.
 */
#include "fakes/kelmo/kelmo.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <thread>

#include <fmt/format.h>

#include "base/base64.h"
#include "fakes/poll.h"

namespace orim::fakes {

namespace {

// Gives -1 for a character that is not a hex digit, which lets Unescape tell a real escape from a
// stray percent sign.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Cut-off or malformed escapes are copied as they stand: "a%2Fb+c" gives "a/b c", while "%4" and
// "%zz" come out unchanged.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Escape(std::string_view s) {
  std::string out;
  // Bytes are read as unsigned because std::isalnum has undefined behaviour on negative values.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// PKCE challenges carry no padding: the 32 digest bytes encode to 43 characters, and a trailing
// "=" would make the comparison in Token fail.
std::string S256(std::string_view v) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(v.data()), v.size(), d);
  std::string s = base::Base64URLEncode(std::string_view(reinterpret_cast<char*>(d), sizeof d));
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

HttpReply JSONReply(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}, {"X-Kelmo-Request-Id", "fake"}};
  r.body = std::move(body);
  return r;
}

HttpReply OAuthError(int status, const std::string& code) {
  return JSONReply(status, fmt::format(R"({{"error":"{}"}})", code));
}

}  // namespace

// Keeps order and repeated keys, and skips empty parts: "a=1&&b&a=2" gives (a,1), (b,""), (a,2).
std::vector<std::pair<std::string, std::string>> DecodeForm(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view part = text.substr(0, amp);
    if (!part.empty()) {
      size_t eq = part.find('=');
      out.emplace_back(Unescape(part.substr(0, eq)), eq == std::string_view::npos ? "" : Unescape(part.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return out;
}

// A repeated key gives its first value. An absent key and an empty value both give an empty
// string, so Route's checks for required fields treat them alike.
std::string KelmoRequest::Value(const std::string& key) const {
  for (const auto& [k, v] : values) {
    if (k == key) return v;
  }
  return {};
}

std::vector<std::string> KelmoRequest::Values(const std::string& key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : values) {
    if (k == key) out.push_back(v);
  }
  return out;
}

FakeKelmo::FakeKelmo() {
  // The handler uses the lock, the maps and the default bodies. They are already built here
  // because server_ is the last member declared; keep it last.
  server_ = std::make_unique<HttpServer>([this](const HttpRequest& r) { return Handle(r); });
}
FakeKelmo::~FakeKelmo() { server_.reset(); }

std::string FakeKelmo::URL() const { return fmt::format("http://127.0.0.1:{}", server_->Port()); }

std::map<std::string, std::string> FakeKelmo::EnvVars() const {
  return {{"ORIM_AGENT_KELMO_ISSUER", URL()},
          {"ORIM_AGENT_GATEWAY_URL", URL()},
          {"ORIM_AGENT_KELMO_MCP_RESOURCE", URL() + "/mcp"},
          {"ORIM_AGENT_KELMO_DASHBOARD_URL", URL() + "/keys/agent"}};
}

base::LookupEnv FakeKelmo::Env() const { return base::MapEnv(EnvVars()); }

void FakeKelmo::Script(const std::string& route, KelmoAnswer a) {
  std::lock_guard l(mu_);
  scripted_[route].push_back(std::move(a));
}
void FakeKelmo::Always(const std::string& route, KelmoAnswer a) {
  std::lock_guard l(mu_);
  always_[route] = std::move(a);
}
// An answer that a request has already picked up still goes out, since Handle holds its own copy.
void FakeKelmo::Clear(const std::string& route) {
  std::lock_guard l(mu_);
  always_.erase(route);
  scripted_.erase(route);
}

std::vector<KelmoRequest> FakeKelmo::Log() const {
  std::lock_guard l(mu_);
  return log_;
}
int FakeKelmo::Count(const std::string& route) const {
  std::lock_guard l(mu_);
  int n = 0;
  for (const auto& r : log_) n += r.route == route;
  return n;
}
// Requests logged before the call count too, so none is missed; ClearLog starts the count again.
// Handle logs before it answers, so this can return true while the answer is still held or
// delayed.
bool FakeKelmo::WaitFor(const std::string& route, int n) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, Scaled(std::chrono::seconds(30)), [&] {
    int k = 0;
    for (const auto& r : log_) k += r.route == route;
    return k >= n;
  });
}
void FakeKelmo::ClearLog() {
  std::lock_guard l(mu_);
  log_.clear();
}

// The text becomes the response body without being parsed, so a test can also serve malformed
// JSON.
void FakeKelmo::SetMe(std::string json) {
  std::lock_guard l(mu_);
  me_ = std::move(json);
}
void FakeKelmo::SetSubscription(std::string json) {
  std::lock_guard l(mu_);
  sub_ = std::move(json);
}
void FakeKelmo::SetUsage(std::string json) {
  std::lock_guard l(mu_);
  usage_ = std::move(json);
}
// Kept as text and pasted unquoted into the get_balance result, so 12.5 arrives as a JSON number.
void FakeKelmo::SetBalance(std::string number) {
  std::lock_guard l(mu_);
  balance_ = std::move(number);
}
// Changes only the expires_in that Issue reports. No access token lapses by time here;
// ExpireAccess drops them.
void FakeKelmo::SetTokenLifetime(std::string v) {
  std::lock_guard l(mu_);
  lifetime_ = std::move(v);
}

std::vector<std::string> FakeKelmo::Revoked() const {
  std::lock_guard l(mu_);
  return revoked_;
}
std::vector<std::string> FakeKelmo::IssuedRefresh() const {
  std::lock_guard l(mu_);
  return issued_;
}
bool FakeKelmo::ValidAccess(const std::string& t) const {
  std::lock_guard l(mu_);
  return access_.count(t) > 0;
}
// Refresh tokens stay live, so a client can recover from the 401 with a refresh.
void FakeKelmo::ExpireAccess() {
  std::lock_guard l(mu_);
  access_.clear();
}

// One counter serves every kind of token and makes each unique in this object: a first sign-in
// gives par1_, code2_, at3_ and rt4_, each followed by 24 hex digits. It changes counter_, so mu_
// must be held.
std::string FakeKelmo::NewToken(const char* prefix) {
  unsigned char b[12];
  RAND_bytes(b, sizeof b);
  std::string hex;
  for (unsigned char c : b) hex += fmt::format("{:02x}", c);
  return fmt::format("{}{}_{}", prefix, ++counter_, hex);
}

// Calls Handle directly instead of going over HTTP, so the visit is still logged and scripted
// answers for "GET /oauth/authorize" still apply. The result is empty when the reply has no
// Location, as for an unknown or spent request_uri.
std::string FakeKelmo::Approve(const std::string& authorize_url, bool deny) {
  HttpRequest req;
  req.method = "GET";
  const std::string origin = URL();
  // Handle expects a target that starts with the path, so the origin is cut off; a bare path
  // passes through unchanged.
  req.target = authorize_url.rfind(origin, 0) == 0 ? authorize_url.substr(origin.size()) : authorize_url;
  if (deny) req.headers["x-fake-deny"] = "1";
  HttpReply r = Handle(req);
  for (const auto& [k, v] : r.headers) {
    if (k == "Location") return v;
  }
  return {};
}

// Values are unescaped on the way: "?code=code2_ab&state=s%2F1" gives "code2_ab#s/1". A denied
// redirect has no code and gives "#" and the state.
std::string FakeKelmo::PasteText(const std::string& location) {
  const size_t q = location.find('?');
  std::string code, state;
  for (const auto& [k, v] : DecodeForm(q == std::string::npos ? "" : location.substr(q + 1))) {
    if (k == "code") code = v;
    if (k == "state") state = v;
  }
  return code + "#" + state;
}

// Reads access_ without locking, so the caller must hold mu_. The scheme is matched with its exact
// case, and 7 is the length of "Bearer ".
bool FakeKelmo::Bearer(const HttpRequest& req) const {
  const std::string h = req.Header("authorization");
  return h.rfind("Bearer ", 0) == 0 && access_.count(h.substr(7)) > 0;
}

HttpReply FakeKelmo::Handle(const HttpRequest& req) {
  KelmoRequest r;
  std::string path = req.target;
  std::string query;
  if (size_t q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path.resize(q);
  }
  r.route = req.method + " " + path;
  // A query on any method but GET is left out of both route and values and stays only in raw. JSON
  // bodies give no useful values here, which is why the MCP route searches the raw body.
  r.values = DecodeForm(req.method == "GET" ? query : req.body);
  r.raw = req;
  std::optional<KelmoAnswer> a;
  {
    // Logging and picking share one locked step, so concurrent requests take scripted answers one
    // each, in log order.
    std::lock_guard l(mu_);
    log_.push_back(r);
    cv_.notify_all();
    // Queued answers come first and are used up; then the standing answer, which is copied because
    // it serves again; with neither, the route's own behaviour runs.
    if (auto it = scripted_.find(r.route); it != scripted_.end() && !it->second.empty()) {
      a = std::move(it->second.front());
      it->second.pop_front();
    } else if (auto al = always_.find(r.route); al != always_.end()) {
      a = al->second;
    }
  }
  if (a) {
    // Both run with mu_ released, so a hold can call WaitFor or Script without deadlock.
    if (a->hold) a->hold();
    if (a->delay.count() > 0) std::this_thread::sleep_for(a->delay);
    // A scripted answer returns before Route, so it changes no state: a scripted token reply
    // issues no token that Bearer would accept.
    if (!a->passthrough) {
      HttpReply rep;
      rep.status = a->status;
      rep.headers = a->headers;
      rep.body = a->body;
      return rep;
    }
  }
  // Held for the whole of Route, so that checking a one-time code or refresh token and spending it
  // cannot interleave with another request.
  std::lock_guard l(mu_);
  return Route(r);
}

HttpReply FakeKelmo::Route(const KelmoRequest& r) {
  if (r.route == "POST /oauth/par") {
    if (r.Value("client_id") != "kelmo-agent") return OAuthError(401, "invalid_client");
    if (r.Value("code_challenge_method") != "S256" || r.Value("redirect_uri").empty() ||
        r.Value("state").empty()) {
      return OAuthError(400, "invalid_request");
    }
    // Keeps every resource parameter, because Token later accepts any one of them.
    Par p{r.Value("redirect_uri"), r.Value("code_challenge"), r.Value("state"), r.Values("resource")};
    std::string uri = "urn:ietf:params:oauth:request_uri:" + NewToken("par");
    pars_[uri] = std::move(p);
    return JSONReply(201, fmt::format(R"({{"request_uri":"{}","expires_in":90}})", uri));
  }
  if (r.route == "GET /oauth/authorize") {
    auto it = pars_.find(r.Value("request_uri"));
    if (it == pars_.end() || r.Value("client_id") != "kelmo-agent") return OAuthError(400, "invalid_request");
    // Copied because the erase destroys the entry. A request_uri works once, whether approved or
    // denied; a second visit gets invalid_request.
    const Par p = it->second;
    pars_.erase(it);
    // A redirect that already has a query is extended: "/cb?x=1" becomes "/cb?x=1&code=...".
    std::string loc = p.redirect + (p.redirect.find('?') == std::string::npos ? "?" : "&");
    if (!r.raw.Header("x-fake-deny").empty()) {
      loc += "error=access_denied&state=" + Escape(p.state) + "&iss=" + Escape(URL());
    } else {
      std::string code = NewToken("code");
      codes_[code] = Code{p, false};
      loc += "code=" + Escape(code) + "&state=" + Escape(p.state) + "&iss=" + Escape(URL());
    }
    HttpReply rep;
    rep.status = 302;
    rep.headers = {{"Location", loc}};
    return rep;
  }
  if (r.route == "GET /oauth/code") {
    HttpReply rep;
    rep.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    rep.body = r.Value("code") + "#" + r.Value("state");
    return rep;
  }
  if (r.route == "POST /oauth/token") return Token(r);
  if (r.route == "POST /oauth/revoke") {
    // Any token is recorded and answered with 200, even an unknown one. Access tokens are
    // untouched and keep working after the revocation.
    const std::string t = r.Value("token");
    revoked_.push_back(t);
    live_refresh_.erase(t);
    used_refresh_.insert(t);
    return JSONReply(200, "");
  }
  if (r.route == "GET /v1/me" || r.route == "GET /v1/subscription" || r.route == "GET /v1/usage") {
    if (!Bearer(r.raw)) return OAuthError(401, "unauthorized");
    return JSONReply(200, r.route == "GET /v1/me" ? me_ : r.route == "GET /v1/subscription" ? sub_ : usage_);
  }
  if (r.route == "POST /mcp") {
    if (!Bearer(r.raw)) return OAuthError(401, "unauthorized");
    // A text search replaces JSON parsing: the quoted tool name anywhere in the body is enough.
    // The reply id is 1 whatever id was sent.
    if (r.raw.body.find("\"get_balance\"") == std::string::npos) {
      return JSONReply(200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"unknown tool"}})");
    }
    return JSONReply(200, fmt::format(
                              R"({{"jsonrpc":"2.0","id":1,"result":{{"isError":false,"structuredContent":{{"balance":{}}}}}}})",
                              balance_));
  }
  if (auto g = Gateway(r)) return *g;
  HttpReply rep;
  rep.status = 404;
  rep.body = "not found";
  return rep;
}

HttpReply FakeKelmo::Token(const KelmoRequest& r) {
  if (r.Value("client_id") != "kelmo-agent") return OAuthError(401, "invalid_client");
  const std::string grant = r.Value("grant_type");
  const std::string resource = r.Value("resource");
  if (grant == "authorization_code") {
    auto it = codes_.find(r.Value("code"));
    if (it == codes_.end() || it->second.used) return OAuthError(400, "invalid_grant");
    // Marked before the checks below, so a try with a wrong redirect, verifier or resource also
    // spends the code, and a corrected retry gets invalid_grant.
    it->second.used = true;
    const Par& p = it->second.par;
    if (r.Value("redirect_uri") != p.redirect) return OAuthError(400, "invalid_grant");
    if (S256(r.Value("code_verifier")) != p.challenge) return OAuthError(400, "invalid_grant");
    // The resource must equal one that was pushed. If none was pushed the loop finds nothing, and
    // the answer is invalid_target.
    bool known = false;
    for (const auto& res : p.resources) known = known || res == resource;
    if (!known) return OAuthError(400, "invalid_target");
    return Issue(resource, "");
  }
  if (grant == "refresh_token") {
    const std::string rt = r.Value("refresh_token");
    if (!live_refresh_.count(rt)) return OAuthError(400, "invalid_grant");
    // Spent before Issue adds its successor, so using the old token again gets invalid_grant.
    // Access tokens issued earlier remain valid.
    live_refresh_.erase(rt);
    used_refresh_.insert(rt);
    return Issue(resource, r.Value("scope"));
  }
  return OAuthError(400, "unsupported_grant_type");
}

// The resource does not mark the tokens, so any access token opens the account, MCP and gateway
// routes alike.
HttpReply FakeKelmo::Issue(const std::string& resource, const std::string& scope) {
  (void)resource;
  std::string access = NewToken("at");
  std::string refresh = NewToken("rt");
  access_.insert(access);
  live_refresh_.insert(refresh);
  // Keeps the token after rotation or revocation, unlike live_refresh_.
  issued_.push_back(refresh);
  return JSONReply(200, fmt::format(R"({{"access_token":"{}","token_type":"Bearer","expires_in":{},"refresh_token":"{}","scope":"{}"}})",
                                    access, lifetime_, refresh, scope));
}

}  // namespace orim::fakes
