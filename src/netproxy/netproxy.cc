/*
 * Turns the stored proxy text and bypass list into three results: the proxy for a request URL, the
 * environment for child processes and the flags for Chromium. For requests, Settings::Selector
 * runs Parse and ParseNoProxy once and keeps the outcome, a parse error included; Selector::For
 * then weighs a target against it. Env and ChromiumArgs parse the same text again and rewrite the
 * list in the form their consumer reads. Func keeps one Selector for its whole life, while Live
 * loads the settings and builds a new one per call.
 */
#include "netproxy/netproxy.h"

#include <unicode/uchar.h>

#include <algorithm>

#include <re2/re2.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "netproxy/url.h"

namespace orim::netproxy {

namespace urls = boost::urls;

namespace {

// Compared with a lower-cased scheme. The error text in Parse spells out the same four names, so
// both change together.
const std::vector<std::string> kSchemes = {"http", "https", "socks5", "socks5h"};

std::string Lower(std::string_view s) { return base::ToLowerASCII(s); }

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and
// the ASCII space.
bool IsPrintRune(char32_t cp) {
  if (cp == U' ') return true;
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(cp));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

// ValidateNoProxy asks this as well as IsPrintRune, because IsPrintRune accepts the ASCII space.
// ICU is asked only above 0xFF; the Latin-1 spaces are the listed cases.
bool IsSpaceRune(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
      return true;
    default:
      return cp > 0xFF && u_isUWhiteSpace(static_cast<UChar32>(cp));
  }
}

// The host name of a URL: brackets and port removed, percent-decoded.
std::string HostName(const urls::url_view& u) {
  // Decoding can turn "%00" into a real NUL byte, which is why Match and For test the result with
  // HasNul.
  if (!u.has_authority()) return {};
  return u.host_address();
}

std::string ExplicitPort(const urls::url_view& u) {
  if (!u.has_port()) return {};
  return std::string(u.port());
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Both fields are views into the text given to SplitHostPort and are valid only while that text
// lives.
struct HostPort {
  std::string_view host;
  std::string_view port;
};

// The host and port of the text after a pattern's scheme: cut at the first
// "/"; a host in square brackets ends at the first "]" and the port follows
// "]:"; otherwise host and port are split at the first ":".
HostPort SplitHostPort(std::string_view rest) {
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  HostPort hp;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) {
      // Without a closing bracket, everything after "[" is the host and the port stays empty.
      hp.host = rest.substr(1);
    } else {
      hp.host = rest.substr(1, close - 1);
      if (close + 1 < rest.size() && rest[close + 1] == ':') hp.port = rest.substr(close + 2);
    }
  } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    // A bare IPv6 address would be torn apart here ("2001:db8::1" gives host "2001", port
    // "db8::1"), so ParseNoProxy tries the whole entry as an address first.
    hp.host = rest.substr(0, colon);
    hp.port = rest.substr(colon + 1);
  } else {
    hp.host = rest;
  }
  return hp;
}

// The pattern of a host and port: the host lower-cased, an IP address in
// its canonical text.
Pattern HostPattern(std::string scheme, const HostPort& hp) {
  Pattern p;
  p.scheme = std::move(scheme);
  p.host = Lower(hp.host);
  // Match compares hosts as plain strings, so both sides need one spelling: "0:0:0:0:0:0:0:1" is
  // kept as "::1".
  if (auto ip = IP::Parse(p.host)) p.host = ip->String();
  p.port = std::string(hp.port);
  return p;
}

// urlPattern: an entry with "://" read as scheme, host and port.
std::optional<Pattern> UrlPattern(std::string_view entry) {
  auto pos = entry.find("://");
  if (pos == std::string_view::npos) return std::nullopt;
  std::string scheme = Lower(entry.substr(0, pos));
  if (scheme.empty()) return std::nullopt;
  return HostPattern(std::move(scheme), SplitHostPort(entry.substr(pos + 3)));
}

// An entry without a scheme that is neither an address nor an address
// block: a domain covers itself and its subdomains (host pattern "*D"), one
// that already begins with "*" ("*.D", ".D" as "*.D") keeps its own form,
// and an address in brackets or with a port names that address. These are
// the meanings the browser's bypass list gives the same entries.
Pattern BareEntryPattern(std::string_view entry) {
  Pattern p = HostPattern("all", SplitHostPort(entry));
  // "example.com:8080" becomes host "*example.com" with port "8080", while ".example.com" becomes
  // "*.example.com", which Match reads as subdomains only.
  if (!IP::Parse(p.host) && !base::HasPrefix(p.host, "*")) p.host = "*" + p.host;
  return p;
}

// Blank items are dropped ("a,, b" gives "a" and "b"), so callers may use front() on an entry
// without testing for empty.
std::vector<std::string> Entries(std::string_view list) {
  std::vector<std::string> out;
  for (const auto& e : base::Split(list, ",")) {
    auto t = base::TrimUnicodeSpace(e);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// The fallback of Redact for text ParseURL rejects. Group 1 keeps the scheme and user name, and
// the part from the colon through the "@" is replaced. The expression is compiled once, on first
// use.
RE2& RedactPattern() {
  static RE2 re(R"(^(\S*?://[^/@:\s]*):[^@\s]*@)");
  return re;
}

}  // namespace

// The comparison is case-sensitive, so callers pass a scheme that is already lower case.
std::string_view DefaultPort(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "socks5" || scheme == "socks5h") return "1080";
  return "80";
}

// Env sets exactly these ten keys; a name added in one place belongs in the other too.
const std::vector<std::string>& EnvVarNames() {
  static const std::vector<std::string> names = {
      "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",   "NO_PROXY",
      "http_proxy", "https_proxy", "all_proxy",   "no_proxy",
      "PLAYWRIGHT_MCP_PROXY_SERVER", "PLAYWRIGHT_MCP_PROXY_BYPASS"};
  return names;
}

bool IsEnvVar(std::string_view name) {
  for (const auto& n : EnvVarNames()) {
    if (base::EqualFold(name, n)) return true;
  }
  return false;
}

bool IsLoopback(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  if (HasNul(host)) return false;
  std::string h = Lower(host);
  // Exactly one trailing dot is removed, so "localhost." counts as "localhost".
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost" || base::HasSuffix(h, ".localhost")) return true;
  auto ip = IP::Parse(h);
  if (!ip) return false;
  return ip->WithoutZone().Unmap().IsLoopback();
}

std::string Redact(std::string_view text) {
  auto r = ParseURL(base::TrimUnicodeSpace(text));
  if (r && r->has_userinfo()) {
    if (!r->has_password()) return std::string(r->buffer());
    urls::url& u = *r;
    u.remove_password();
    std::string s(u.buffer());
    auto scheme_end = s.find("://");
    auto at = s.find('@', scheme_end == std::string::npos ? 0 : scheme_end + 3);
    if (at != std::string::npos) s.insert(at, ":***");
    return s;
  }
  std::string out(text);
  RE2::Replace(&out, RedactPattern(), R"(\1:***@)");
  return out;
}

Result<urls::url> Parse(std::string_view text) {
  auto trimmed = base::TrimUnicodeSpace(text);
  // Made before anything can fail, because the errors below quote the URL and must not carry the
  // password.
  const std::string shown = Redact(trimmed);
  auto r = ParseURL(trimmed);
  if (!r) return Errorf("invalid proxy URL {}", shown);
  urls::url& u = *r;
  // "myproxy:8080" reads as scheme "myproxy" with path "8080". This test reports it as an invalid
  // URL instead of an unsupported scheme.
  if (u.has_scheme() && !u.has_authority()) {
    auto path = u.encoded_path();
    if (!path.empty() && path.front() != '/') return Errorf("invalid proxy URL {}", shown);
  }
  std::string scheme = u.has_scheme() ? Lower(u.scheme()) : std::string();
  bool known = false;
  for (const auto& s : kSchemes) known = known || s == scheme;
  if (!known) {
    return Errorf("unsupported proxy scheme {} (http, https, socks5, socks5h)", base::Quote(scheme));
  }
  if (HostName(u).empty()) return Errorf("invalid proxy URL {}: no host", shown);
  if (auto port = ExplicitPort(u); !port.empty()) {
    // At most five digits keeps n at 99999 or less, so it cannot overflow. Once ok is false n
    // stops growing; "70000" passes the loop and fails the range test.
    bool ok = port.size() <= 5;
    unsigned n = 0;
    for (char c : port) {
      ok = ok && c >= '0' && c <= '9';
      if (ok) n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (!ok || n < 1 || n > 65535) return Errorf("invalid proxy URL {}: bad port", shown);
  }
  const std::string path = u.path();
  if ((!path.empty() && path != "/") || u.has_query() || u.has_fragment()) {
    return Errorf("invalid proxy URL {}: only scheme://[user:pass@]host[:port]", shown);
  }
  // Stores one normal form, with a lower-case scheme and no lone "/". ChromiumArgs and
  // BrowserWarning rely on it when they compare the scheme directly.
  u.set_scheme(scheme);
  u.set_encoded_path("");
  return std::move(u);
}

Result<void> Validate(std::string_view text) {
  if (base::TrimUnicodeSpace(text).empty()) return Ok();
  auto r = Parse(text);
  if (!r) return Fail(r.error());
  return Ok();
}

Result<void> ValidateNoProxy(std::string_view text) {
  if (text.size() > kMaxNoProxy) return Errorf("at most {} characters", kMaxNoProxy);
  for (const auto& e : base::Split(text, ",")) {
    auto t = base::TrimUnicodeSpace(e);
    for (size_t i = 0; i < t.size();) {
      auto d = base::DecodeRune(t, i);
      // Only the trimmed entry is examined, so "a , b" passes and "a b" fails.
      if (IsSpaceRune(d.cp) || !IsPrintRune(d.cp)) {
        return Errorf("{}: entries are separated by commas, with no spaces inside", base::Quote(t));
      }
      i += d.size;
    }
  }
  return Ok();
}

SplitResult Split(std::string_view text) {
  auto r = ParseURL(base::TrimUnicodeSpace(text));
  if (!r || !r->has_password()) return {std::string(text), {}};
  urls::url& u = *r;
  std::string password = u.password();
  u.remove_password();
  return {std::string(u.buffer()), std::move(password)};
}

std::string Join(std::string_view text, std::string_view password) {
  if (password.empty()) return std::string(text);
  auto r = ParseURL(text);
  if (!r || !r->has_userinfo()) return std::string(text);
  urls::url& u = *r;
  u.set_password(password);
  return std::string(u.buffer());
}

std::optional<std::vector<Pattern>> ParseNoProxy(std::string_view list) {
  std::vector<Pattern> pats;
  for (const auto& e : Entries(list)) {
    // One "*" anywhere in the list decides the whole of it. The nullopt means bypass everything,
    // unlike an empty vector, which bypasses nothing beyond loopback.
    if (e == "*") return std::nullopt;
    // A NUL cuts a name short for the resolver: such an entry names no host.
    if (HasNul(e)) continue;
    const bool has_scheme = e.find("://") != std::string::npos;
    const bool has_slash = e.find('/') != std::string::npos;
    if (!has_scheme && !has_slash) {
      if (auto ip = IP::Parse(e)) {
        pats.push_back(Pattern{"all", Lower(ip->String()), "", std::nullopt});
        continue;
      }
    }
    if (!has_scheme && has_slash) {
      if (auto pfx = Prefix::Parse(e)) {
        pats.push_back(Pattern{"all", "", "", pfx->Masked()});
        continue;
      }
    }
    if (!has_scheme) {
      pats.push_back(BareEntryPattern(e));
    } else if (auto p = UrlPattern(e)) {
      pats.push_back(std::move(*p));
    }
  }
  return pats;
}

bool Pattern::Match(const urls::url_view& u) const {
  const std::string url_scheme = Lower(u.scheme());
  if (scheme != "all" && scheme != url_scheme) return false;
  std::string h = Lower(HostName(u));
  if (HasNul(h)) return false;
  auto ip = IP::Parse(h);
  if (net) {
    if (!ip) return false;
    return net->Contains(ip->WithoutZone().Unmap());
  }
  if (!port.empty()) {
    std::string up = ExplicitPort(u);
    if (up.empty()) up = std::string(DefaultPort(url_scheme));
    if (up != port) return false;
  }
  if (ip) h = ip->String();
  if (host.empty()) return true;
  if (base::HasPrefix(host, "*.")) {
    std::string suffix = host.substr(1);  // ".R"
    // "*.example.com" matches "a.example.com" but not "example.com" itself.
    return h.size() > suffix.size() && base::HasSuffix(h, suffix);
  }
  if (base::HasPrefix(host, "*")) {
    std::string r = host.substr(1);
    // The added dot keeps "*example.com" from matching "badexample.com", while "example.com" and
    // "a.example.com" both match.
    return h == r || base::HasSuffix(h, "." + r);
  }
  return h == host;
}

Result<std::optional<urls::url>> Selector::For(const urls::url_view& target) const {
  if (!proxy_ && !err_) return std::optional<urls::url>();
  // An empty bypass_ beside a proxy or an error comes from "*", so everything goes direct even
  // when the proxy URL is invalid.
  if (!bypass_) return std::optional<urls::url>();
  const std::string host = HostName(target);
  // The resolver would read such a name only up to its NUL.
  if (HasNul(host)) return Errorf("invalid host {}", base::Quote(host));
  if (IsLoopback(host)) return std::optional<urls::url>();
  for (const auto& p : *bypass_) {
    if (p.Match(target)) return std::optional<urls::url>();
  }
  // Reported only after the loopback and bypass tests: with an invalid proxy URL, exempt targets
  // still connect directly and the others fail instead of silently skipping the proxy.
  if (err_) return *err_;
  return std::optional<urls::url>(*proxy_);
}

std::string Selector::Addr() const {
  if (!proxy_) return {};
  std::string host = HostName(*proxy_);
  std::string port = ExplicitPort(*proxy_);
  if (port.empty()) port = std::string(DefaultPort(proxy_->scheme()));
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + port;
}

bool Settings::Enabled() const { return !base::TrimUnicodeSpace(Proxy).empty(); }

// A user name without a password also counts; a blank or invalid proxy URL gives false.
bool Settings::HasCredentials() const {
  auto u = Parse(Proxy);
  return u && u->has_userinfo();
}

Selector Settings::Selector() const {
  ::orim::netproxy::Selector s;
  // With a blank proxy all three fields stay empty, which For takes as a direct connection.
  if (!Enabled()) return s;
  s.bypass_ = ParseNoProxy(NoProxy);
  auto u = Parse(Proxy);
  if (u) {
    s.proxy_ = std::move(*u);
  } else {
    s.err_ = u.error();
  }
  return s;
}

ProxyFunc Settings::Func() const {
  // Copies of the returned function share this one read-only Selector; later changes to the
  // Settings do not reach it.
  auto sel = std::make_shared<const ::orim::netproxy::Selector>(Selector());
  return [sel](const base::Context&, const urls::url_view& target) { return sel->For(target); };
}

namespace {

std::string EnvNoProxy(std::string_view list) {
  std::vector<std::string> out;
  auto add = [&](const std::string& e) {
    for (const auto& o : out) {
      if (base::EqualFold(o, e)) return;
    }
    out.push_back(e);
  };
  for (const auto& e : Entries(list)) add(e);
  add("localhost");
  add("127.0.0.1");
  add("::1");
  return base::Join(out, ",");
}

std::vector<std::string> ChromiumBypass(std::string_view list) {
  std::vector<std::string> out;
  auto add = [&](std::string item) {
    for (const auto& o : out) {
      if (o == item) return;
    }
    out.push_back(std::move(item));
  };
  for (const auto& e : Entries(list)) {
    // ChromiumArgs joins the items with ";", so an entry holding one would break into two and is
    // left out.
    if (e == "*" || e.find(';') != std::string::npos || HasNul(e)) continue;
    if (e.find('/') != std::string::npos) {
      add(e);
      continue;
    }
    if (e.front() == '.') {
      add("*" + e);
      continue;
    }
    std::string_view bare = e;
    while (!bare.empty() && bare.front() == '[') bare.remove_prefix(1);
    while (!bare.empty() && bare.back() == ']') bare.remove_suffix(1);
    if (auto ip = IP::Parse(bare)) {
      add(ip->Is4() || ip->Is4In6() ? ip->String() : "[" + ip->String() + "]");
      continue;
    }
    // An address with a port ("10.0.0.1:8080", "[2001:db8::1]:8080") is
    // that address on that port, never a domain to add "*." to.
    const HostPort hp = SplitHostPort(e);
    if (auto ip = IP::Parse(hp.host); ip && !hp.port.empty()) {
      add((ip->Is4() ? ip->String() : "[" + ip->String() + "]") + ":" + std::string(hp.port));
      continue;
    }
    add(e);
    // A plain name in Chromium's list covers only itself, so the subdomain form is added to agree
    // with Match.
    if (e.front() != '*') add("*." + e);
  }
  return out;
}

}  // namespace

std::optional<std::map<std::string, std::string>> Settings::Env() const {
  if (!Enabled()) return std::nullopt;
  auto u = Parse(Proxy);
  if (!u) return std::nullopt;
  if (!ParseNoProxy(NoProxy)) return std::nullopt;
  const std::string full(u->buffer());
  urls::url bare = *u;
  // The Playwright server variable gets the URL without user name and password; the six general
  // proxy variables carry the full one.
  bare.remove_userinfo();
  const std::string no_proxy = EnvNoProxy(NoProxy);
  std::map<std::string, std::string> env;
  for (const char* k : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
    env[k] = full;
  }
  for (const char* k : {"NO_PROXY", "no_proxy", "PLAYWRIGHT_MCP_PROXY_BYPASS"}) env[k] = no_proxy;
  env["PLAYWRIGHT_MCP_PROXY_SERVER"] = std::string(bare.buffer());
  return env;
}

std::vector<std::string> Settings::ChromiumArgs() const {
  // A value from Env proves that Parse succeeds on this text and that the list holds no "*", so u
  // can be dereferenced below without a test.
  if (!Env()) return {};
  auto u = Parse(Proxy);
  urls::url server = *u;
  server.remove_userinfo();
  // Chromium knows the scheme name socks5 but not socks5h.
  if (server.scheme() == "socks5h") server.set_scheme("socks5");
  std::vector<std::string> args{"--proxy-server=" + std::string(server.buffer())};
  auto bypass = ChromiumBypass(NoProxy);
  if (!bypass.empty()) args.push_back("--proxy-bypass-list=" + base::Join(bypass, ";"));
  return args;
}

std::string Settings::BrowserWarning() const {
  if (!Enabled()) return {};
  auto u = Parse(Proxy);
  if (!u || !u->has_userinfo()) return {};
  if (base::HasPrefix(u->scheme(), "socks5")) {
    return "the proxy is SOCKS5 with a user name and password, which Chromium does not support: the "
           "agent's browser can't use it. Use an HTTP proxy, or a SOCKS5 proxy without authentication.";
  }
  return "the proxy needs a user name and password, which Chromium can't take on its command line: the "
         "agent's browser may be refused by the proxy.";
}

Result<Settings> Load(const base::Context& ctx, Reader* reader) {
  if (reader == nullptr) return Settings{};
  auto values = reader->Values(ctx, {std::string(kProxyKey), std::string(kNoProxyKey)});
  if (!values) return Fail(values.error());
  auto text = [&](std::string_view key) -> std::string {
    auto it = values->find(std::string(key));
    // A missing key and a nullopt value both read as empty text, so an unset proxy means a
    // disabled one.
    if (it == values->end() || !it->second) return {};
    return *it->second;
  };
  Settings s;
  s.Proxy = std::string(base::TrimUnicodeSpace(text(kProxyKey)));
  s.NoProxy = text(kNoProxyKey);
  return s;
}

ProxyFunc Live(std::shared_ptr<Reader> reader) {
  return [reader](const base::Context& ctx, const urls::url_view& target)
             -> Result<std::optional<urls::url>> {
    auto s = Load(ctx, reader.get());
    // A failed load fails the request; it does not fall back to a direct connection.
    if (!s) return Wrap(s.error(), "proxy settings");
    return s->Selector().For(target);
  };
}

}  // namespace orim::netproxy
