// URL splitting, checks and discovery URL forms.
#include "connectors/urls.h"

#include <algorithm>
#include <cstdio>

#include <boost/url.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "outbound/resolver.h"
#include "winproc/groups.h"

namespace orim::connectors {

Error OAuthError(std::string msg, int status) {
  // msg is copied into the detail here and moved into the error on the next line. Swapping the two
  // would leave the detail with an emptied message.
  OAuthErrorInfo info{msg, status, std::nullopt};
  return Error(kErrOAuth, std::move(msg)).WithDetail(std::move(info));
}

Error TokenError(std::string code, std::string_view description) {
  // The text is built from code before code is moved into the detail below. With "invalid_grant"
  // and "expired" it reads "invalid_grant: expired"; without a description it is the code alone.
  std::string text = description.empty() ? code : code + ": " + std::string(description);
  std::string msg = "the token endpoint refused: " + Short(text, 300);
  OAuthErrorInfo info{msg, 502, std::move(code)};
  return Error(kErrOAuth, std::move(msg)).WithDetail(std::move(info));
}

std::string Short(std::string_view text, size_t n) {
  std::string s(text);
  for (char& c : s) {
    // The unsigned cast matters: where char is signed, bytes of multi-byte UTF-8 characters would
    // be negative, pass the "< 32" test and turn into spaces.
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  }
  s = std::string(base::TrimSpace(s));
  if (base::RuneCount(s) <= n) return s;
  std::string out;
  size_t i = 0;
  // Counts characters, not bytes, and stops one short of n so that the ellipsis fits. With n = 5,
  // "abcdefg" becomes "abcd…", exactly five characters.
  for (size_t count = 0; count + 1 < n && i < s.size(); ++count) {
    auto d = base::DecodeRune(s, i);
    out.append(s, i, d.size);
    i += d.size;
  }
  return out + "\u2026";
}

namespace {

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

std::string hostinfo(const std::string& netloc) {
  // The last "@" ends the user info, so "a@b@host" gives "host".
  auto at = netloc.rfind('@');
  return at == std::string::npos ? netloc : netloc.substr(at + 1);
}

}  // namespace

Result<SplitURL> URLSplit(std::string_view in) {
  size_t start = 0;
  while (start < in.size() && static_cast<unsigned char>(in[start]) <= 0x20) ++start;
  std::string url;
  for (char c : in.substr(start)) {
    if (c != '\t' && c != '\r' && c != '\n') url += c;
  }
  SplitURL u;
  auto colon = url.find(':');
  if (colon != std::string::npos && colon > 0 &&
      ((url[0] >= 'a' && url[0] <= 'z') || (url[0] >= 'A' && url[0] <= 'Z'))) {
    bool ok = true;
    // One character outside the scheme alphabet leaves the whole text, colon included, to the
    // steps below. "localhost:8080" does pass, and splits into the scheme "localhost" and the path
    // "8080".
    for (size_t i = 0; i < colon; ++i) ok = ok && isSchemeChar(url[i]);
    if (ok) {
      u.Scheme = base::ToLowerASCII(url.substr(0, colon));
      url = url.substr(colon + 1);
    }
  }
  if (url.size() >= 2 && url[0] == '/' && url[1] == '/') {
    size_t delim = url.find_first_of("/?#", 2);
    if (delim == std::string::npos) delim = url.size();
    u.Netloc = url.substr(2, delim - 2);
    url = url.substr(delim);
    const bool open = u.Netloc.find('[') != std::string::npos, close = u.Netloc.find(']') != std::string::npos;
    if (open != close) return Error("invalid URL");
    if (open) {
      std::string h = hostinfo(u.Netloc);
      if (auto b = h.find('['); b != std::string::npos) h = h.substr(b + 1);
      h = h.substr(0, h.find(']'));
      if (h.empty() || (h[0] != 'v' && h[0] != 'V')) {
        auto ip = netproxy::IP::Parse(h);
        if (!ip || h.find(':') == std::string::npos) return Error("invalid URL");
      }
    }
  }
  // The fragment has to come off before the query. In "/p#a?b" the "?" belongs to the fragment
  // "a?b", and the query stays empty.
  if (auto h = url.find('#'); h != std::string::npos) {
    u.Fragment = url.substr(h + 1);
    url = url.substr(0, h);
  }
  if (auto q = url.find('?'); q != std::string::npos) {
    u.Query = url.substr(q + 1);
    url = url.substr(0, q);
  }
  u.Path = url;
  return u;
}

std::string SplitURL::String() const {
  std::string out = Path;
  if (!Netloc.empty() || (!Scheme.empty() && Path.starts_with("//"))) {
    if (!out.empty() && out[0] != '/') out = "/" + out;
    out = "//" + Netloc + out;
  }
  if (!Scheme.empty()) out = Scheme + ":" + out;
  if (!Query.empty()) out += "?" + Query;
  if (!Fragment.empty()) out += "#" + Fragment;
  return out;
}

std::string SplitURL::Hostname() const {
  std::string hi = hostinfo(Netloc);
  std::string h;
  if (!hi.empty() && hi[0] == '[') {
    h = hi.substr(1);
    h = h.substr(0, h.find(']'));
  } else {
    h = hi.substr(0, hi.find(':'));
  }
  auto pct = h.find('%');
  if (pct == std::string::npos) return base::ToLowerASCII(h);
  // Only the address part is lower-cased, since a zone names an interface and keeps its case:
  // "[FE80::1%Eth0]" gives "fe80::1%Eth0".
  return base::ToLowerASCII(h.substr(0, pct)) + h.substr(pct);
}

std::string SplitURL::PortText() const {
  std::string hi = hostinfo(Netloc);
  if (!hi.empty() && hi[0] == '[') {
    auto e = hi.find(']');
    if (e == std::string::npos) return "";
    // The search starts at the closing bracket, so the colons inside an IPv6 address aren't taken
    // for the port separator.
    auto c = hi.find(':', e);
    return c == std::string::npos ? "" : hi.substr(c + 1);
  }
  auto c = hi.find(':');
  return c == std::string::npos ? "" : hi.substr(c + 1);
}

Result<int> SplitURL::Port() const {
  const std::string p = PortText();
  int64_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return Error("invalid URL");
    v = v * 10 + (c - '0');
    // Checking after each digit keeps v at 655359 or less, so a digit string of whatever length
    // can't overflow it. An empty port text skips the loop and gives 0.
    if (v > 65535) return Error("invalid URL");
  }
  return static_cast<int>(v);
}

namespace {

// Code points with Unicode's White_Space property.
bool hasSpace(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto d = base::DecodeRune(s, i);
    char32_t c = d.cp;
    if (c == ' ' || (c >= 0x09 && c <= 0x0d) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
        (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000) {
      return true;
    }
    i += d.size;
  }
  return false;
}

std::string_view stripBrackets(std::string_view h) {
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  return h;
}

// A name a proxy may look up itself: dotted, and not one of the names that
// lead into the local machine or network.
bool proxyMayResolve(const std::string& host) {
  std::string h = base::ToLowerASCII(host);
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h.find('.') == std::string::npos) return false;
  for (std::string_view local : {"localhost", "local", "internal", "lan", "home.arpa"}) {
    // The added dot makes the match work on whole labels: "printer.local" is refused,
    // "example.notlocal" is not.
    if (h == local || h.ends_with("." + std::string(local))) return false;
  }
  return true;
}

}  // namespace

bool IsLoopbackName(std::string_view host, bool present) {
  if (!present || host.empty()) return false;
  const std::string lower = base::ToLowerASCII(std::string(host));
  if (lower == "localhost" || lower == "localhost.") return true;
  auto ip = netproxy::IP::Parse(stripBrackets(host));
  return ip && ip->Unmap().IsLoopback();
}

std::string PyG(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

std::string URLJoin(std::string_view base_text, std::string_view ref) {
  auto b = boost::urls::parse_uri(base_text);
  auto r = boost::urls::parse_uri_reference(ref);
  if (!b || !r) return std::string(ref);
  boost::urls::url out;
  auto rv = boost::urls::resolve(*b, *r, out);
  if (!rv) return std::string(ref);
  return std::string(out.buffer());
}

Result<Origin> URLOrigin(std::string_view url) {
  auto u = URLSplit(url);
  if (!u) return u.error();
  int port = TRY(u->Port());
  Origin o{u->Scheme, u->Hostname(), port};
  if (o.Port == 0) o.Port = u->Scheme == "https" ? 443 : 80;
  return o;
}

Result<std::string> CheckURL(const json::Value& value, std::string_view label, bool allow) {
  const std::string l(label);
  const std::string* s = value.IfString();
  if (!s || s->empty()) return OAuthError(l + " is missing");
  auto u = URLSplit(*s);
  // This tests whether the port could be read, not its value, so a URL without a port passes.
  if (!u || !u->Port()) return OAuthError(l + " is not a valid URL");
  const std::string host = u->Hostname();
  // Plain http needs both the caller's permission and a loopback host; allow alone doesn't open
  // http to other hosts.
  if (u->Scheme != "https" && !(allow && u->Scheme == "http" && IsLoopbackName(host, !host.empty()))) {
    return OAuthError(l + " must be an https URL");
  }
  // hasSpace looks at the raw text because URLSplit has already dropped leading blanks, tabs and
  // line breaks from its parts, and the raw text is what gets returned.
  if (host.empty() || u->Netloc.find('@') != std::string::npos || !u->Fragment.empty() || hasSpace(*s)) {
    return OAuthError(l + " is not a valid URL");
  }
  return *s;
}

Result<std::string> CheckTarget(const base::Context& ctx, const json::Value& value, std::string_view label,
                                bool allow, const ResolveFunc& resolve, bool proxied) {
  std::string url = TRY(CheckURL(value, label, allow));
  auto u = URLSplit(url);
  const std::string host(stripBrackets(u->Hostname()));
  std::vector<netproxy::IP> addrs;
  // An address literal needs no lookup but still goes through the block check below, with or
  // without a proxy.
  if (auto ip = netproxy::IP::Parse(host)) {
    addrs.push_back(*ip);
  } else {
    auto got = resolve ? resolve(ctx, host) : outbound::ResolverPool::System().Lookup(ctx, host);
    if (!got) {
      // A cancelled or expired context is reported as itself, before the failed lookup is read as
      // an unknown name or left to the proxy.
      TRY(ctx.Err());
      // Behind a proxy the proxy looks the name up; a name that can only
      // lead inwards is still refused.
      if (proxied && proxyMayResolve(host)) return url;
      return OAuthError(std::string(label) + ": can't resolve " + host);
    }
    for (const auto& a : *got) addrs.push_back(a.WithoutZone());
  }
  // An empty answer counts as blocked, and one blocked address among several refuses the target,
  // since a later connection could pick that one.
  bool blocked = addrs.empty();
  for (const auto& a : addrs) blocked = blocked || outbound::Blocked(a, allow);
  if (blocked) return OAuthError(std::string(label) + " points to a private, local or reserved address");
  return url;
}

std::string Canonical(std::string_view url) {
  auto u = URLSplit(url);
  if (!u) return std::string(url);
  u->Netloc = base::ToLowerASCII(u->Netloc);
  u->Fragment.clear();
  return u->String();
}

// Looser than CheckURL: http is accepted for every host and the port isn't read. The status is 400
// rather than the default 502, as the fault lies in the entry and not in a remote server.
Result<void> CheckURLEntry(const json::Value& value) {
  const std::string* s = value.IfString();
  if (s) {
    auto u = URLSplit(*s);
    if (u && (u->Scheme == "http" || u->Scheme == "https") && !u->Hostname().empty()) return Ok();
  }
  return OAuthError("the connector has no http(s) url", 400);
}

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-' || c == '~';
}

// Percent-encoding of every byte but the unreserved and `safe` ones; a
// space becomes "+" when `plus` is set.
std::string quote(std::string_view s, std::string_view safe, bool plus) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c) || safe.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else if (plus && c == ' ') {
      out.push_back('+');
    } else {
      // Works byte by byte, so "é" becomes "%C3%A9". With plus set, "a b+c" becomes "a+b%2Bc",
      // which keeps a real plus distinct from a space.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PyQuote(std::string_view text, std::string_view safe) { return quote(text, safe, false); }

std::string UnquotePlus(std::string_view s) {
  std::string raw(s);
  // Must come before the escapes are decoded, so that "%2B" ends up as a real plus and not as a
  // space.
  std::replace(raw.begin(), raw.end(), '+', ' ');
  if (raw.find('%') == std::string::npos) return raw;
  std::string bytes;
  for (size_t i = 0; i < raw.size(); ++i) {
    // A "%" without two hex digits after it stays as written: "100%" and "%zz" are unchanged.
    // Decoding is a single pass, so "%2541" gives "%41".
    if (raw[i] == '%' && i + 2 < raw.size() && hexval(raw[i + 1]) >= 0 && hexval(raw[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hexval(raw[i + 1]) * 16 + hexval(raw[i + 2])));
      i += 2;
    } else {
      bytes.push_back(raw[i]);
    }
  }
  return winproc::ValidUTF8(bytes);  // each run of invalid bytes one U+FFFD
}

Pairs ParseQSL(std::string_view q) {
  Pairs out;
  for (const auto& part : base::Split(q, "&")) {
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    std::string_view name = std::string_view(part).substr(0, eq);
    // Only the first "=" separates, so "a=b=c" gives the value "b=c".
    std::string_view value = eq == std::string::npos ? std::string_view() : std::string_view(part).substr(eq + 1);
    out.emplace_back(UnquotePlus(name), UnquotePlus(value));
  }
  return out;
}

std::string FormEncode(const Pairs& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Even a pair of empty strings writes "=", so out is empty only before the first pair.
    if (!out.empty()) out += '&';
    out += quote(k, "", true) + "=" + quote(v, "", true);
  }
  return out;
}

std::string WithQuery(std::string_view url, const Pairs& pairs) {
  auto split = URLSplit(url);
  SplitURL u = split ? *split : SplitURL{};
  if (!split) u.Path = std::string(url);
  // The URL's own query is decoded and encoded again, so its spelling can change: "x=a+b" comes
  // out as "x=a%20b" and a bare "flag" as "flag=". Repeated names are all kept, in order.
  Pairs all = ParseQSL(u.Query);
  all.insert(all.end(), pairs.begin(), pairs.end());
  std::string q;
  for (const auto& [k, v] : all) {
    if (!q.empty()) q += '&';
    q += quote(k, "/", false) + "=" + quote(v, "/", false);
  }
  u.Query = q;
  u.Fragment.clear();
  return u.String();
}

Result<json::Value> PyLoads(std::string_view in) {
  std::string text;
  text.reserve(in.size());
  bool str = false;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (str) {
      text += c;
      if (c == '\\' && i + 1 < in.size()) {
        // The escaped character is copied together with its backslash, so an escaped quote doesn't
        // end the string and words such as NaN inside strings stay untouched.
        text += in[++i];
      } else if (c == '"') {
        str = false;
      }
      continue;
    }
    if (c == '"') {
      str = true;
    } else if (in.substr(i, 3) == "NaN") {
      text += "null";
      // Two here and one from the loop step past the three letters; the branches below skip their
      // words the same way.
      i += 2;
      continue;
    } else if (in.substr(i, 8) == "Infinity") {
      text += "null";
      i += 7;
      // A negative infinity doesn't get here, since the scan meets its minus sign first and the
      // next branch takes the whole word. Replacing only the letters would leave "-null", which is
      // not JSON.
      continue;
    } else if (in.substr(i, 9) == "-Infinity") {
      text += "null";
      i += 8;
      continue;
    }
    text += c;
  }
  auto v = json::ParseJSON(text);
  if (!v) {
    if (Is(v.error(), json::kErrTrailing)) return Error(json::kErrTrailing, "extra data");
    return v.error();
  }
  return v;
}

namespace {

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string WellKnown(std::string_view url, std::string_view name) {
  auto u = URLSplit(url);
  if (!u) return "";
  return u->Scheme + "://" + u->Netloc + "/.well-known/" + std::string(name) + trimSlashes(u->Path);
}

std::string RootURL(std::string_view url, std::string_view path) {
  auto u = URLSplit(url);
  if (!u) return "";
  return u->Scheme + "://" + u->Netloc + std::string(path);
}

std::vector<std::string> ASMetadataURLs(std::string_view issuer) {
  auto u = URLSplit(issuer);
  std::string p = u ? trimSlashes(u->Path) : "";
  if (!p.empty()) {
    return {WellKnown(issuer, "oauth-authorization-server"), WellKnown(issuer, "openid-configuration"),
            RootURL(issuer, p + "/.well-known/openid-configuration")};
  }
  return {RootURL(issuer, "/.well-known/oauth-authorization-server"),
          RootURL(issuer, "/.well-known/openid-configuration")};
}

bool Covers(std::string_view resource, std::string_view url) {
  auto a = URLOrigin(resource);
  auto b = URLOrigin(url);
  if (!a || !b || !(*a == *b)) return false;
  // Both URLs were split by URLOrigin above, so the results are used without a test.
  std::string r = trimSlashes(URLSplit(resource)->Path), p = trimSlashes(URLSplit(url)->Path);
  if (p == r) return true;
  // The slash test makes the prefix end at a path segment: "/mcp" covers "/mcp/a" but not "/mcpx".
  // A resource without a path covers every path of its origin.
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

std::optional<std::map<std::string, std::string>> BearerParams(std::string_view header) {
  static const RE2 scheme(R"((?i)(?:^|[\t\n\v\f\r ,])bearer(?:[\t\n\v\f\r ]+|$))");
  // Finds where another challenge starts: a comma, a word, blanks, then a name with "=". In
  // "Bearer a=1, Basic realm=x" the text is cut before ", Basic", while ", b=2" is just a further
  // parameter.
  static const RE2 next(R"((?i),[\t\n\v\f\r ]*[A-Za-z][A-Za-z0-9_-]*[\t\n\v\f\r ]+[A-Za-z_][A-Za-z0-9_-]*[\t\n\v\f\r ]*=)");
  static const RE2 param(
      R"re(([A-Za-z_][A-Za-z0-9_-]*)[\t\n\v\f\r ]*=[\t\n\v\f\r ]*(?:"((?:[^"\\]|\\.)*)"|([^\t\n\v\f\r ,"]+)))re");
  re2::StringPiece in(header.data(), header.size());
  re2::StringPiece m;
  // No Bearer challenge gives nullopt, whereas a bare "Bearer" gives an empty map; callers can
  // tell the two apart.
  if (!scheme.Match(in, 0, in.size(), RE2::UNANCHORED, &m, 1)) return std::nullopt;
  std::string rest(header.substr(static_cast<size_t>(m.data() - header.data()) + m.size()));
  re2::StringPiece r(rest), cut;
  if (next.Match(r, 0, r.size(), RE2::UNANCHORED, &cut, 1)) rest.resize(static_cast<size_t>(cut.data() - rest.data()));
  std::map<std::string, std::string> out;
  re2::StringPiece scan(rest);
  std::string name;
  re2::StringPiece quoted, bare;
  while (!scan.empty()) {
    re2::StringPiece groups[4];
    if (!param.Match(scan, 0, scan.size(), RE2::UNANCHORED, groups, 4)) break;
    name = base::ToLowerASCII(std::string(groups[1]));
    std::string value;
    // The null test tells a quoted value from a bare one. An empty quoted value still has a data
    // pointer, so it is stored as an empty string.
    if (groups[2].data() != nullptr) {
      value = std::string(groups[2]);
      for (size_t p = value.find("\\\""); p != std::string::npos; p = value.find("\\\"", p + 1)) value.replace(p, 2, "\"");
    } else {
      value = std::string(groups[3]);
    }
    // Names are lower-cased, and a repeated name keeps its last value.
    out[name] = value;
    // A match holds at least a name and "=", so the scan moves forward on every round and the loop
    // ends.
    scan.remove_prefix(static_cast<size_t>(groups[0].data() - scan.data()) + groups[0].size());
  }
  return out;
}

}  // namespace orim::connectors
