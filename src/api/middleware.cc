#include "api/middleware.h"

#include <mutex>

#include "access/access.h"
#include "api/errors.h"
#include "api/server.h"
#include "auth/hosts.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "netproxy/ip.h"
#include "peeruid/peeruid.h"

namespace orim::api {

namespace {

const char kPrincipalKey = 0;
const char kRemoteKey = 0;
const char kDesktopKey = 0;
const char kPeerMemoKey = 0;

struct PeerMemo {
  std::once_flag once;
  bool same = false;
};

bool TokenByte(unsigned char c) {
  if (c <= 32 || c >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}
bool CookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

std::string PeerHost(const httpd::Request& r) { return r.peer.address; }

}  // namespace

std::optional<std::pair<std::string_view, std::string_view>> parseCookie(std::string_view part) {
  part = base::TrimSpace(part);
  if (part.empty()) return std::nullopt;
  const size_t eq = part.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = base::TrimSpace(part.substr(0, eq));
  std::string_view value = part.substr(eq + 1);
  if (name.empty()) return std::nullopt;
  for (unsigned char c : name) {
    if (!TokenByte(c)) return std::nullopt;
  }
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  for (unsigned char c : value) {
    if (!CookieValueByte(c)) return std::nullopt;
  }
  return std::make_pair(name, value);
}

// ---- request values ------------------------------------------------------------

std::optional<auth::Session> principalOf(const httpd::Request& r) {
  auto p = r.Ctx().Value<auth::Session>(&kPrincipalKey);
  if (!p) return std::nullopt;
  return *p;
}

void setPrincipal(httpd::Request& r, const auth::Session& s) {
  r.SetContext(r.Ctx().WithValue(&kPrincipalKey, std::make_shared<auth::Session>(s)));
}

void markRemote(httpd::Request& r) {
  r.SetContext(r.Ctx().WithValue(&kRemoteKey, std::make_shared<bool>(true)));
}

bool remoteMarked(const httpd::Request& r) { return r.Ctx().RawValue(&kRemoteKey) != nullptr; }

void markDesktop(httpd::Request& r) {
  if (r.peer.kind != httpd::Peer::Kind::kInProcess) return;
  r.SetContext(r.Ctx().WithValue(&kDesktopKey, std::make_shared<bool>(true)));
}

bool inDesktop(const httpd::Request& r) {
  return r.peer.kind == httpd::Peer::Kind::kInProcess && r.Ctx().RawValue(&kDesktopKey) != nullptr;
}

httpd::Handler desktopHandler(httpd::Handler next) {
  return [next = std::move(next)](httpd::Request& r, httpd::ResponseWriter& w) {
    markDesktop(r);
    next(r, w);
  };
}

httpd::Handler desktopOnly(httpd::Handler h) {
  return [h = std::move(h)](httpd::Request& r, httpd::ResponseWriter& w) {
    if (!inDesktop(r)) {
      writeJSON(w, 404, json::Obj{{"detail", "not found"}});
      return;
    }
    h(r, w);
  };
}

// ---- plain helpers -------------------------------------------------------------

Result<void> throttle(const std::vector<std::pair<auth::Backoff*, auth::BackoffKey>>& pairs) {
  const int64_t wait = auth::RetryAfter(pairs);
  if (wait <= 0) return Ok();
  Error e = errDetail(429, "too many attempts, try again later");
  e.Header.Set("Retry-After", std::to_string(wait));
  return e.Err();
}

std::string lastCookie(const httpd::Request& r, std::string_view name) {
  std::string out;
  for (std::string_view line : r.headers.Values("Cookie")) {
    for (const std::string& part : base::Split(line, ";")) {
      auto c = parseCookie(part);
      if (c && c->first == name) out = std::string(c->second);
    }
  }
  return out;
}

std::string legacyToken(const httpd::Request& r) {
  if (auto auth = r.headers.Find("Authorization")) {
    if (auth->size() >= 7 && base::EqualFold(auth->substr(0, 7), "bearer ")) {
      return std::string(base::TrimSpace(auth->substr(7)));
    }
  }
  return lastCookie(r, kLegacyCookie);
}

bool headerHasToken(const httpd::Headers& h, std::string_view name, std::string_view token) {
  for (std::string_view v : h.Values(name)) {
    for (const std::string& item : base::Split(v, ",")) {
      if (base::EqualFold(base::TrimSpace(item), token)) return true;
    }
  }
  return false;
}

bool isWebSocket(const httpd::Request& r) {
  return headerHasToken(r.headers, "Connection", "upgrade") && headerHasToken(r.headers, "Upgrade", "websocket");
}

std::string pyCookieQuote(std::string_view value) {
  static constexpr std::string_view kLegal = "!#$%&'*+-.^_`|~:";
  bool plain = true;
  for (char c : value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    kLegal.find(c) != std::string_view::npos;
    if (!ok) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(value);
  // Python quotes per character of the decoded text: bytes 127-255 stand
  // for U+007F-U+00FF, written back as their octal codes.
  std::string out = "\"";
  for (size_t i = 0; i < value.size();) {
    const auto d = base::DecodeRune(value, i);
    const char32_t cp = d.valid ? d.cp : static_cast<unsigned char>(value[i]);
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp < 32 || cp == ',' || cp == ';' || (cp >= 127 && cp <= 255)) {
      out += fmt::format("\\{:03o}", static_cast<unsigned>(cp));
    } else {
      out.append(value.substr(i, d.size));
    }
    i += d.size;
  }
  return out + "\"";
}

void setCookie(httpd::ResponseWriter& w, std::string_view name, std::string_view value, bool secure,
               int max_age) {
  std::string line = fmt::format("{}={}; HttpOnly; Max-Age={}; Path=/; SameSite=strict", name,
                                 pyCookieQuote(value), max_age);
  if (secure) line += "; Secure";
  w.Header().Add("Set-Cookie", line);
}

void expireCookies(httpd::ResponseWriter& w, bool secure, const std::vector<std::string_view>& names) {
  for (std::string_view name : names) {
    std::string line = fmt::format(
        "{}=\"\"; expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; Max-Age=0; Path=/; SameSite=strict", name);
    if (secure) line += "; Secure";
    w.Header().Add("Set-Cookie", line);
  }
}

// ---- Server: who is asking -----------------------------------------------------------

std::shared_ptr<const access::Policy> Server::policy() const {
  return AccessStore ? AccessStore->Get() : access::Default();
}

bool Server::trustedProxy(std::string_view addr) const {
  return auth::Trusted(Cfg, addr) || policy()->Trusted(addr);
}

base::Context Server::ConnContext(const base::Context& ctx, const httpd::Peer&) const {
  return ctx.WithValue(&kPeerMemoKey, std::make_shared<PeerMemo>());
}

bool Server::peerSameUser(const httpd::Request& r) const {
  if (PeerSameUser) return PeerSameUser(r);
  // The listener asked the kernel for the client's user when it accepted
  // the connection: that answer stands.
  if (!PeerTest && r.peer.kind == httpd::Peer::Kind::kTCP && r.peer.tcp_uid) {
    return peeruid::IsSelf(*r.peer.tcp_uid);
  }
  auto test = [this, &r] {
    auto peer = peeruid::Endpoint::Parse(r.peer.address, r.peer.port);
    auto local = peeruid::Endpoint::Parse(r.peer.local_address, r.peer.local_port);
    if (!peer || !local) return false;
    return PeerTest ? PeerTest(*peer, *local) : peeruid::SameUser(*peer, *local);
  };
  if (auto memo = r.Ctx().Value<PeerMemo>(&kPeerMemoKey)) {
    std::call_once(memo->once, [&] { memo->same = test(); });
    return memo->same;
  }
  return test();
}

bool Server::localTrusted(const httpd::Request& r) const {
  if (remoteMarked(r)) return false;
  // Any trusted proxy, configured or in the policy (a proxy-mode domain
  // trusts loopback), means a loopback peer may be forwarding strangers.
  if (!base::TrimSpace(Cfg.TrustedProxy).empty()) return false;
  if (!policy()->trusted().empty()) return false;
  auto ip = netproxy::IP::Parse(PeerHost(r));
  if (!ip || !ip->IsLoopback()) return false;
  const std::string host = auth::Hostname(r.headers.Get("Host"));
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") return false;
  for (std::string_view h : {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto", "X-Real-Ip"}) {
    if (r.headers.Has(h)) return false;
  }
  // A repeated Sec-Fetch-Site is taken for a cross-site one.
  const auto sites = r.headers.Values("Sec-Fetch-Site");
  if (sites.size() > 1) return false;
  if (!sites.empty() && (sites[0] == "same-site" || sites[0] == "cross-site")) return false;
  return peerSameUser(r);
}

std::string Server::clientIP(const httpd::Request& r) const {
  return access::ClientIP([this](std::string_view a) { return trustedProxy(a); }, PeerHost(r),
                          r.headers.Get("X-Forwarded-For"));
}

bool Server::tls(const httpd::Request& r) const {
  const std::string_view proto = r.headers.Get("X-Forwarded-Proto");
  if (auth::IsTLS(Cfg, r.peer.tls ? "https" : "http", PeerHost(r), proto)) return true;
  const std::string_view first = proto.substr(0, proto.find(','));
  if (base::ToLowerASCII(base::TrimSpace(first)) != "https") return false;
  return policy()->Trusted(PeerHost(r));
}

void Server::startSession(httpd::ResponseWriter& w, const httpd::Request& r, std::string_view token) const {
  const bool secure = tls(r);
  setCookie(w, kSessionCookie, token, secure, kCookieMaxAge);
  expireCookies(w, secure, {kLegacyCookie});
}

Result<std::optional<auth::Session>> Server::principal(httpd::Request& r, bool websocket) const {
  using Opt = std::optional<auth::Session>;
  if (!Auth) return Opt();
  if (localTrusted(r)) {
    auth::Session local;
    local.Local = true;
    return Opt(local);
  }
  const std::string cookie = lastCookie(r, kSessionCookie);
  if (!cookie.empty()) {
    Opt s = TRY(Auth->Session(r.Ctx(), cookie));
    if (s) return s;
  }
  std::string token = legacyToken(r);
  if (token.empty() && websocket) token = r.QueryValue("token").value_or("");
  if (TRY(Auth->LegacyOK(r.Ctx(), token))) {
    auth::Session legacy;
    legacy.Legacy = true;
    return Opt(legacy);
  }
  return Opt();
}

Result<void> Server::checkRecent(const base::Context& ctx, const auth::Session& s) const {
  if (!Auth) return ErrReauthRequired().Err();
  if (TRY(Auth->Recent(ctx, s))) return Ok();
  return ErrReauthRequired().Err();
}

httpd::Handler Server::sessionGuard(Access level, httpd::Handler h) const {
  if (level == Access::kPublic || level == Access::kSetup) return h;
  return [this, level, h = std::move(h)](httpd::Request& r, httpd::ResponseWriter& w) {
    const bool ws = isWebSocket(r);
    auto p = principal(r, ws);
    if (!p) {
      writeError(w, r, p.error(), Logf);
      return;
    }
    if (*p && level != Access::kMCPTask) {
      if (level == Access::kSessionReauth) {
        if (auto rec = checkRecent(r.Ctx(), **p); !rec) {
          writeError(w, r, rec.error());
          return;
        }
      }
      setPrincipal(r, **p);
      h(r, w);
      return;
    }
    if (ws) {
      writeJSON(w, 403, ErrUnauthorized().Body);
      return;
    }
    writeError(w, r, ErrUnauthorized());
  };
}

}  // namespace orim::api
