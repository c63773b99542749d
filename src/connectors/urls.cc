// URL splitting, checks and discovery URL forms.
#include "connectors/urls.h"

#include <boost/url.hpp>
#include <re2/re2.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "outbound/resolver.h"

namespace orim::connectors {

Error OAuthError(std::string msg, int status) {
  OAuthErrorInfo info{msg, status, std::nullopt};
  return Error(kErrOAuth, std::move(msg)).WithDetail(std::move(info));
}

Error TokenError(std::string code, std::string_view description) {
  std::string text = description.empty() ? code : code + ": " + std::string(description);
  std::string msg = "the token endpoint refused: " + Short(text, 300);
  OAuthErrorInfo info{msg, 502, std::move(code)};
  return Error(kErrOAuth, std::move(msg)).WithDetail(std::move(info));
}

std::string Short(std::string_view text, size_t n) {
  std::string s(text);
  for (char& c : s) {
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  }
  s = std::string(base::TrimSpace(s));
  if (base::RuneCount(s) <= n) return s;
  std::string out;
  size_t i = 0;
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
      std::string h = u.Netloc.substr(u.Netloc.find('[') + 1);
      h = h.substr(0, h.find(']'));
      if (!h.empty() && h[0] == 'v') {
        if (!RE2::FullMatch(h, R"(v[a-fA-F0-9]+\..+)")) return Error("invalid URL");
      } else {
        auto ip = netproxy::IP::Parse(h);
        if (!ip || !ip->Is6()) return Error("invalid URL");
      }
    }
  }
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
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Netloc.empty()) {
    out += "//" + Netloc;
    if (!Path.empty() && Path[0] != '/') out += "/";
  }
  out += Path;
  if (!Query.empty()) out += "?" + Query;
  if (!Fragment.empty()) out += "#" + Fragment;
  return out;
}

std::string SplitURL::Hostname() const {
  std::string hi = hostinfo(Netloc);
  if (auto b = hi.find('['); b != std::string::npos) {
    std::string h = hi.substr(b + 1);
    return base::ToLowerASCII(h.substr(0, h.find(']')));
  }
  return base::ToLowerASCII(hi.substr(0, hi.find(':')));
}

std::string SplitURL::PortText() const {
  std::string hi = hostinfo(Netloc);
  if (auto b = hi.find('['); b != std::string::npos) {
    std::string rest = hi.substr(b + 1);
    auto e = rest.find(']');
    if (e == std::string::npos) return "";
    rest = rest.substr(e + 1);
    auto c = rest.find(':');
    return c == std::string::npos ? "" : rest.substr(c + 1);
  }
  auto c = hi.find(':');
  return c == std::string::npos ? "" : hi.substr(c + 1);
}

namespace {

// The port of a split URL: none when not written; an error when it is not
// digits below 65536.
Result<std::optional<int>> portOf(const SplitURL& u) {
  std::string p = u.PortText();
  if (p.empty()) return std::optional<int>();
  if (p.size() > 5) return Error("bad port");
  for (char c : p) {
    if (c < '0' || c > '9') return Error("bad port");
  }
  int v = std::stoi(p);
  if (v > 65535) return Error("bad port");
  return std::optional<int>(v);
}

bool hasSpace(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto d = base::DecodeRune(s, i);
    char32_t c = d.cp;
    if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f) || c == 0x85 || c == 0xa0 ||
        c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
        c == 0x205f || c == 0x3000) {
      return true;
    }
    i += d.size;
  }
  return false;
}

bool loopbackHost(const std::string& host) {
  if (host == "localhost" || host == "localhost.") return true;
  auto ip = netproxy::IP::Parse(host);
  return ip && ip->Unmap().IsLoopback();
}

}  // namespace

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
  auto p = portOf(*u);
  if (!p) return p.error();
  Origin o{u->Scheme, u->Hostname(), 0};
  o.Port = *p ? **p : (u->Scheme == "https" ? 443 : 80);
  return o;
}

Result<std::string> CheckURL(const json::Value& value, std::string_view label, bool allow) {
  const std::string l(label);
  const std::string* s = value.IfString();
  if (!s || s->empty()) return OAuthError(l + " is missing");
  auto u = URLSplit(*s);
  if (!u) return OAuthError(l + " is not a valid URL");
  const std::string host = u->Hostname();
  if (u->Scheme != "https" && !(allow && u->Scheme == "http" && loopbackHost(host))) {
    return OAuthError(l + " must be an https URL");
  }
  if (host.empty() || u->Netloc.find('@') != std::string::npos || !portOf(*u) || !u->Fragment.empty() ||
      s->find('#') != std::string::npos || hasSpace(*s)) {
    return OAuthError(l + " is not a valid URL");
  }
  return *s;
}

Result<std::string> CheckTarget(const base::Context& ctx, const json::Value& value, std::string_view label,
                                bool allow, const ResolveFunc& resolve, bool proxied) {
  std::string url = TRY(CheckURL(value, label, allow));
  auto u = URLSplit(url);
  const std::string host = u->Hostname();
  std::vector<netproxy::IP> addrs;
  if (auto ip = netproxy::IP::Parse(host)) {
    addrs.push_back(*ip);
  } else {
    auto got = resolve ? resolve(ctx, host) : outbound::ResolverPool::System().Lookup(ctx, host);
    if (!got || got->empty()) {
      TRY(ctx.Err());
      if (proxied) return url;
      return OAuthError(std::string(label) + ": can't resolve " + host);
    }
    addrs = *got;
  }
  for (const auto& a : addrs) {
    if (outbound::Blocked(a, allow)) {
      return OAuthError(std::string(label) + " points to a private, local or reserved address");
    }
  }
  return url;
}

std::string Canonical(std::string_view url) {
  auto u = URLSplit(url);
  if (!u) return std::string(url);
  u->Scheme = base::ToLowerASCII(u->Scheme);
  u->Netloc = base::ToLowerASCII(u->Netloc);
  u->Fragment.clear();
  return u->String();
}

Result<void> CheckURLEntry(const json::Value& value) {
  const std::string* s = value.IfString();
  if (s) {
    auto u = URLSplit(*s);
    if (u && (u->Scheme == "http" || u->Scheme == "https") && !u->Hostname().empty()) return Ok();
  }
  return OAuthError("the connector has no http(s) url", 400);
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
      i += 2;
      continue;
    } else if (in.substr(i, 8) == "Infinity") {
      text += "null";
      i += 7;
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
  std::string r = trimSlashes(URLSplit(resource)->Path), p = trimSlashes(URLSplit(url)->Path);
  if (p == r) return true;
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

std::optional<std::map<std::string, std::string>> BearerParams(std::string_view header) {
  static const RE2 scheme(R"((?i)(?:^|[\t\n\v\f\r ,])bearer(?:[\t\n\v\f\r ]+|$))");
  static const RE2 next(R"((?i),[\t\n\v\f\r ]*[A-Za-z][A-Za-z0-9_-]*[\t\n\v\f\r ]+[A-Za-z_][A-Za-z0-9_-]*[\t\n\v\f\r ]*=)");
  static const RE2 param(
      R"re(([A-Za-z_][A-Za-z0-9_-]*)[\t\n\v\f\r ]*=[\t\n\v\f\r ]*(?:"((?:[^"\\]|\\.)*)"|([^\t\n\v\f\r ,"]+)))re");
  re2::StringPiece in(header.data(), header.size());
  re2::StringPiece m;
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
    if (groups[2].data() != nullptr) {
      value = std::string(groups[2]);
      for (size_t p = value.find("\\\""); p != std::string::npos; p = value.find("\\\"", p + 1)) value.replace(p, 2, "\"");
    } else {
      value = std::string(groups[3]);
    }
    out[name] = value;
    scan.remove_prefix(static_cast<size_t>(groups[0].data() - scan.data()) + groups[0].size());
  }
  return out;
}

}  // namespace orim::connectors
