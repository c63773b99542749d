/*
 * Sends the sign-in and account requests to Orim and turns the replies into checked values or
 * errors. Get adds a bearer token and goes to the API origin, PostForm goes to the issuer; both
 * pass through Send, which sets the limits and sorts the outcomes, and roundTrips, which follows
 * redirects. The typed calls read members through Reader and refuse a malformed answer as a whole.
 * An error reply becomes a ServiceError attached to an Error, which HasCode, ServiceOf and
 * StartFailure read back.
 */
#include "kelmoauth/client.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/strings.h"
#include "base/utf8.h"
#include "text/clean.h"
#include "redact/redact.h"

namespace orim::kelmoauth {

namespace urls = boost::urls;

namespace {

bool CodeChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }
bool TokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// The first n code points of s.
const std::string* StrMember(const json::Obj& o, std::string_view key) {
  const json::Value* v = o.Get(key);
  return v ? v->IfString() : nullptr;
}

// Form encoding byte by byte: "a b/c" becomes "a+b%2Fc".
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would index outside kHex for bytes above 127.
  for (unsigned char c : s) {
    if (TokenChar(static_cast<char>(c))) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Error BadAnswer(std::string_view op) { return Errorf("kelmo {}: bad answer", op); }

}  // namespace

// One to 41 characters, starting with a letter. The empty test must come before s[0] is read.
bool ValidCode(std::string_view s) {
  if (s.empty() || s.size() > 41 || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s) {
    if (!CodeChar(c)) return false;
  }
  return true;
}

bool ValidRequestURI(std::string_view s) {
  constexpr std::string_view kPrefix = "urn:ietf:params:oauth:request_uri:";
  if (!base::HasPrefix(s, kPrefix)) return false;
  std::string_view rest = s.substr(kPrefix.size());
  if (rest.size() < 8 || rest.size() > 256) return false;
  for (char c : rest) {
    if (!TokenChar(c)) return false;
  }
  return true;
}

// Also admits '+', '/' and '=', so padded base64 passes. Spaces and control characters do not,
// which keeps a token within its header line.
bool UsableToken(std::string_view s) {
  if (s.size() < 16 || s.size() > 4096) return false;
  for (char c : s) {
    if (!TokenChar(c) && c != '+' && c != '/' && c != '=') return false;
  }
  return true;
}

// For example "kelmo: slow_down (429)". Redaction runs last, over the whole text, so the service's
// own message is covered too.
std::string ServiceError::Text() const {
  std::string t = "kelmo: " + Code;
  if (Status != 0) t += fmt::format(" ({})", Status);
  if (!Message.empty()) t += ": " + Message;
  return redact::Keys(t);
}

Error MakeServiceError(ServiceError e) {
  // The text is built before e is moved into the detail.
  std::string text = e.Text();
  const bool relayed = e.Relayed;
  if (relayed) {
    // A relayed failure carries kErrUnreachable as its cause, since the reply seems not to come
    // from the service itself.
    return Error(kErrService, std::move(text), Error(kErrUnreachable, std::string(kErrUnreachable.name)))
        .WithDetail(std::move(e));
  }
  return Error(kErrService, std::move(text)).WithDetail(std::move(e));
}

Error CodeError(std::string_view code) {
  ServiceError e;
  e.Code = std::string(code);
  return MakeServiceError(std::move(e));
}

Error ErrRedirectRefused() { return Error(kErrRedirectRefused, std::string(kErrRedirectRefused.name)); }

const ServiceError* ServiceOf(const Error& err) { return As<ServiceError>(err); }

// Walks the chain of causes, so a service error is still found after another error has wrapped it.
bool HasCode(const Error& err, std::string_view code) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const ServiceError* s = e->Detail<ServiceError>(); s && s->Code == code) return true;
  }
  return false;
}

// Keeps the order and repeated names; PushAuthorization needs this to send "resource" twice.
std::string EncodeForm(const Form& f) {
  std::string out;
  for (const auto& [k, v] : f) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

int64_t UnixSeconds(Time t) {
  // An unset time gives 0 rather than whatever its raw count would be.
  if (IsZero(t)) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

ServiceError ErrorOf(int status, std::string_view body) {
  static constexpr std::string_view kKnown[] = {"insufficient_credits", "api_credits_required",
                                                "user_quota_exhausted", "key_quota_exhausted_5h",
                                                "key_quota_exhausted_7d"};
  ServiceError e;
  e.Status = status;
  auto parsed = json::ParseJSON(body);
  const json::Obj* top = parsed && parsed->IsObj() ? parsed->IfObj() : nullptr;
  if (top) {
    // The top object is searched first, then a nested "error", then a nested "detail"; the first
    // non-empty value wins. For {"error":{"code":"slow_down"}} the top level gives no string, and
    // the nested object supplies slow_down.
    std::vector<const json::Obj*> objs{top};
    if (const json::Value* v = top->Get("error"); v && v->IsObj()) objs.push_back(v->IfObj());
    if (const json::Value* v = top->Get("detail"); v && v->IsObj()) objs.push_back(v->IfObj());
    for (const json::Obj* o : objs) {
      if (e.Code.empty()) {
        if (auto s = StrMember(*o, "error"); s && !s->empty()) e.Code = *s;
      }
      if (e.Code.empty()) {
        if (auto s = StrMember(*o, "code"); s && !s->empty()) e.Code = *s;
      }
      if (e.Code.empty()) {
        // "type" is often a broad class, so it serves as a code only when it is one of the known
        // values.
        if (auto s = StrMember(*o, "type")) {
          for (auto k : kKnown) {
            if (*s == k) e.Code = *s;
          }
        }
      }
      if (e.Message.empty()) {
        if (auto s = StrMember(*o, "error_description"); s && !s->empty()) e.Message = *s;
      }
      if (e.Message.empty()) {
        if (auto s = StrMember(*o, "message"); s && !s->empty()) e.Message = *s;
      }
    }
    // A plain string in "detail" is the last resort.
    if (auto s = StrMember(*top, "detail"); s && e.Code.empty()) e.Code = *s;
  }
  // A sentence or other text in place of a code is dropped, and the status supplies one: 503 gives
  // "http_503".
  if (!ValidCode(e.Code)) e.Code.clear();
  if (e.Code.empty()) {
    e.Code = status == 401 ? "unauthorized" : status == 429 ? "slow_down" : fmt::format("http_{}", status);
  }
  // Other codes on a 401 are folded into one, so that callers such as serviceCheck have a single
  // code to test. The two exceptions concern the grant or the client and stay distinct.
  if (status == 401 && e.Code != "invalid_grant" && e.Code != "invalid_client") e.Code = "unauthorized";
  e.Message = std::string(text::runePrefix(e.Message, 200));
  return e;
}

Result<Client> Client::New(std::optional<outbound::Transport> transport, const Origins& o) {
  TRY(CheckOrigin(o.Issuer, o.Insecure));
  TRY(CheckOrigin(o.API, o.Insecure));
  TRY(CheckOrigin(o.Dashboard, o.Insecure));
  {
    auto r = urls::parse_uri(o.MCP);
    bool ok = false;
    if (r) {
      urls::url u(*r);
      // The resource may have a path, which an origin does not, so the check runs on a copy with
      // the path emptied.
      u.set_encoded_path("");
      ok = CheckOrigin(u.buffer(), o.Insecure).has_value();
    }
    if (!ok) return Errorf("kelmoauth: bad Orim resource {}", base::Quote(o.MCP));
  }
  Client c;
  c.origins_ = o;
  c.transport_ = transport ? *transport : outbound::New({}).Transport();
  return c;
}

Result<outbound::Response> Client::roundTrips(const base::Context& ctx, outbound::Request req) const {
  auto first = urls::parse_uri(req.URL);
  // Each redirect target is compared with the origin of the first request, so the bearer token or
  // form is not carried to another origin.
  const std::string first_origin = first ? OriginKey(*first) : std::string();
  int made = 0;
  while (true) {
    auto resp = transport_.RoundTrip(ctx, req);
    ++made;
    if (!resp) return resp;
    const int code = resp->StatusCode;
    const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    const std::string loc = outbound::HeaderGet(resp->Header, "Location");
    // A redirect status without a Location is handed back; Send refuses it as a leftover 3xx.
    if (!redirect || loc.empty()) return resp;
    resp->Body.Close();
    // At most three requests are made: two redirects are followed, a third is refused.
    if (made >= 3) return ErrRedirectRefused();
    auto base_url = urls::parse_uri(req.URL);
    auto ref = urls::parse_uri_reference(loc);
    urls::url next;
    if (!base_url || !ref || !urls::resolve(*base_url, *ref, next)) return ErrRedirectRefused();
    next.remove_fragment();
    if (OriginKey(next) != first_origin) return ErrRedirectRefused();
    // These cases go on as a GET, so the body and its type must go too. With 307 and 308 the
    // method and body are repeated.
    if (code == 303 || ((code == 301 || code == 302) && req.Method == "POST")) {
      req.Method = "GET";
      req.Body.clear();
      req.Header.erase("Content-Type");
    }
    req.URL = std::string(next.buffer());
  }
}

Result<json::Value> Client::Send(const base::Context& ctx, outbound::Request req, std::string_view op) const {
  if (outbound::HeaderGet(req.Header, "Accept").empty()) outbound::HeaderSet(req.Header, "Accept", "application/json");
  outbound::HeaderSet(req.Header, "User-Agent", UserAgent);
  // One time limit covers all redirects and the reading of the body. at_end releases it on every
  // return.
  auto [tctx, cancel] = ctx.WithTimeout(kRequestTimeout);
  struct CancelAtEnd {
    base::Canceller c;
    ~CancelAtEnd() { c.Cancel(); }
  } at_end{cancel};
  // One byte over the cap passes the transport, so that a longer answer is
  // told apart from a read failure below.
  const base::Context rctx = outbound::WithLimit(tctx, kMaxAnswer + 1);
  auto resp = roundTrips(rctx, std::move(req));
  if (!resp) {
    const Error& err = resp.error();
    if (Is(err, kErrRedirectRefused)) return ErrRedirectRefused();
    if (Is(err, outbound::kErrTooLarge)) return Errorf("kelmo {}: answer too large", op);
    std::string text = fmt::format("kelmo {}: {}", op, redact::Keys(err.What()));
    // Tests the caller's ctx, not tctx: running out of the time limit set here is reported as
    // unreachable, and only the caller's own stop as canceled.
    if (ctx.StopToken().stop_requested()) return Error(kErrGeneric, std::move(text), Error(kErrCanceled, "context canceled"));
    return Error(kErrUnreachable, std::move(text));
  }
  auto body = outbound::ReadCapped(*resp, kMaxAnswer);
  if (!body) {
    if (Is(body.error(), outbound::kErrTooLarge)) return Errorf("kelmo {}: answer too large", op);
    return Error(kErrGeneric, fmt::format("kelmo {}: {}", op, body.error().What()), body.error());
  }
  const int status = resp->StatusCode;
  if (status >= 300 && status <= 399) return ErrRedirectRefused();
  const std::string_view trimmed = base::TrimSpace(*body);
  if (status >= 200 && status <= 299) {
    // An empty success is a null value, which suits calls such as Revoke that expect no content.
    if (trimmed.empty()) return json::Value();
    auto v = json::ParseJSON(trimmed);
    if (!v) return BadAnswer(op);
    return std::move(*v);
  }
  ServiceError e = ErrorOf(status, *body);
  // A 5xx with neither the service's request id nor a JSON body is taken to come from something in
  // between, such as a proxy.
  if (status >= 500 && outbound::HeaderGet(resp->Header, "X-Kelmo-Request-Id").empty() &&
      (trimmed.empty() || !json::ParseJSON(trimmed))) {
    e.Relayed = true;
  }
  return MakeServiceError(std::move(e));
}

Result<json::Value> Client::Get(const base::Context& ctx, std::string_view path, std::string_view token) const {
  outbound::Request req;
  req.Method = "GET";
  req.URL = origins_.API + std::string(path);
  outbound::HeaderSet(req.Header, "Authorization", "Bearer " + std::string(token));
  // The operation name holds only the method and path, so the token does not enter error texts
  // through it.
  return Send(ctx, std::move(req), "GET " + std::string(path));
}

Result<json::Value> Client::PostForm(const base::Context& ctx, std::string_view path, const Form& f) const {
  outbound::Request req;
  req.Method = "POST";
  req.URL = origins_.Issuer + std::string(path);
  req.Body = EncodeForm(f);
  outbound::HeaderSet(req.Header, "Content-Type", "application/x-www-form-urlencoded");
  outbound::HeaderSet(req.Header, "Cache-Control", "no-store");
  return Send(ctx, std::move(req), "POST " + std::string(path));
}

namespace {

// Typed reads of answer members in the manner of a strict JSON decoder: an
// absent or null member is empty, one of another type fails the answer.
struct Reader {
  const json::Obj* o;
  std::string_view op;
  // Stays set once any read fails, so callers read all members first and test it once.
  bool bad = false;
  std::string Str(std::string_view key) {
    // A null object reads as one with no members.
    const json::Value* v = o ? o->Get(key) : nullptr;
    if (!v || v->IsNull()) return {};
    if (!v->IsString()) {
      bad = true;
      return {};
    }
    return std::string(v->Str());
  }
  std::optional<double> Num(std::string_view key) {
    const json::Value* v = o ? o->Get(key) : nullptr;
    if (!v || v->IsNull()) return std::nullopt;
    if (!v->IsNumber()) {
      bad = true;
      return std::nullopt;
    }
    auto d = base::ParseFloat(v->IfNumber()->Text);
    if (!d) bad = true;
    return d;
  }
};

Result<const json::Obj*> AsObj(const json::Value& v, std::string_view op) {
  // Null is passed on as a null pointer, not an error; the required members then turn out empty
  // and fail their own checks.
  if (v.IsNull()) return static_cast<const json::Obj*>(nullptr);
  if (!v.IsObj()) return BadAnswer(op);
  return v.IfObj();
}

}  // namespace

Result<std::pair<std::string, int64_t>> Client::PushAuthorization(const base::Context& ctx,
                                                                    const AuthorizeRequest& r) const {
  // Both resources are named here, while Exchange and Refresh each ask for a token for one.
  Form f{{"response_type", "code"},
         {"client_id", std::string(kClientID)},
         {"redirect_uri", r.RedirectURI},
         {"code_challenge", r.Challenge},
         {"code_challenge_method", "S256"},
         {"state", r.State},
         {"scope", std::string(kSigninScope)},
         {"resource", origins_.API},
         {"resource", origins_.MCP}};
  if (!r.DeviceName.empty()) f.emplace_back("device_name", r.DeviceName);
  if (!r.Platform.empty()) f.emplace_back("platform", r.Platform);
  constexpr std::string_view op = "POST /oauth/par";
  json::Value v = TRY(PostForm(ctx, "/oauth/par", f));
  const json::Obj* o = TRY(AsObj(v, op));
  Reader rd{o, op};
  std::string uri = rd.Str("request_uri");
  auto exp = rd.Num("expires_in");
  if (rd.bad) return BadAnswer(op);
  if (!ValidRequestURI(uri)) return Errorf("kelmo: the pushed authorization answer was malformed");
  // A missing lifetime is returned as 0; a fraction is cut off.
  return std::pair{uri, exp ? static_cast<int64_t>(*exp) : int64_t{0}};
}

// Only builds the address. The challenge, state and scope were already sent by PushAuthorization
// and are represented by request_uri.
std::string Client::AuthorizeURL(std::string_view request_uri) const {
  return origins_.Issuer + "/oauth/authorize?" +
         EncodeForm({{"client_id", std::string(kClientID)}, {"request_uri", std::string(request_uri)}});
}

// The redirect and verifier must belong to the same sign-in as the pushed request: the service
// compares them with the redirect address and challenge sent there.
Result<Tokens> Client::Exchange(const base::Context& ctx, std::string_view code, std::string_view verifier,
                                std::string_view redirect, std::string_view resource) const {
  return token(ctx, {{"grant_type", "authorization_code"},
                     {"code", std::string(code)},
                     {"redirect_uri", std::string(redirect)},
                     {"client_id", std::string(kClientID)},
                     {"code_verifier", std::string(verifier)},
                     {"resource", std::string(resource)}});
}

Result<Tokens> Client::Refresh(const base::Context& ctx, std::string_view refresh_token,
                               std::string_view resource, std::string_view scope) const {
  Form f{{"grant_type", "refresh_token"},
         {"refresh_token", std::string(refresh_token)},
         {"client_id", std::string(kClientID)},
         {"resource", std::string(resource)}};
  // Without a scope the member is left out rather than sent empty.
  if (!scope.empty()) f.emplace_back("scope", std::string(scope));
  return token(ctx, f);
}

Result<Tokens> Client::token(const base::Context& ctx, const Form& f) const {
  constexpr std::string_view op = "POST /oauth/token";
  json::Value v = TRY(PostForm(ctx, "/oauth/token", f));
  const json::Obj* o = TRY(AsObj(v, op));
  Reader rd{o, op};
  Tokens t;
  t.Access = rd.Str("access_token");
  std::string type = rd.Str("token_type");
  auto exp = rd.Num("expires_in");
  t.Refresh = rd.Str("refresh_token");
  std::string scope = rd.Str("scope");
  if (rd.bad) return BadAnswer(op);
  // Each answer, a refresh included, must bring a usable refresh token that differs from the
  // access token. The type is compared without regard to case.
  if (base::ToLowerASCII(type) != "bearer" || !UsableToken(t.Access) || !UsableToken(t.Refresh) ||
      t.Access == t.Refresh) {
    return Errorf("kelmo: the token answer was malformed");
  }
  int64_t life = kDefaultTokenLifetime.count();
  // Tested before the cast, so a huge value does not reach it. A missing lifetime, or one outside
  // the range, falls back to the default; the +1 admits a fraction above the maximum, which the
  // cast cuts back to it.
  if (exp && *exp >= 1 && *exp < static_cast<double>(kMaxTokenLifetime) + 1) {
    life = static_cast<int64_t>(*exp);
  }
  t.Expires = now() + std::chrono::seconds(life);
  // The scope is shortened, not refused, when it is too long.
  t.Scope = std::string(text::runePrefix(scope, 200));
  return t;
}

Result<void> Client::Revoke(const base::Context& ctx, std::string_view refresh_token) const {
  // Only success matters; the content of the answer is ignored.
  TRY(PostForm(ctx, "/oauth/revoke",
               {{"token", std::string(refresh_token)},
                {"token_type_hint", "refresh_token"},
                {"client_id", std::string(kClientID)}}));
  return Ok();
}

// Gives an HTTP status and a text for the user. Rate limiting is tested first, because it is
// itself a service error and would otherwise come out as a 502.
std::pair<int, std::string> StartFailure(const Error& err) {
  if (HasCode(err, "slow_down")) {
    return {429, "چند دقیقه دیگر دوباره امتحان کن (Orim is rate-limiting sign-ins: try again in a few minutes.)"};
  }
  if (const ServiceError* s = ServiceOf(err)) {
    std::string m = "Orim refused to start the sign-in (" + s->Code + ")";
    if (!s->Message.empty()) m += ": " + s->Message;
    if (s->Code == "invalid_request" || s->Code == "invalid_client" || s->Code == "unauthorized_client") {
      m += ". Update Orim AI; if it persists, tell Orim support.";
    }
    return {502, m};
  }
  // Reached by errors with no service reply behind them, such as a failed connection or a
  // malformed answer.
  return {502, "Orim could not start the sign-in: " + err.What()};
}

}  // namespace orim::kelmoauth
