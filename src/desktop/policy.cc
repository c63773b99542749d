/*
 * Sorts addresses by parsing them once into lower-case parts and comparing these with the app's
 * origin and two domain lists. Open makes the basic choice; the navigation checks build on it and
 * add the exceptions for the app's own origin and blank pages. An address that does not parse is
 * blocked. The child list is derived from connector templates, so a new https oauth template
 * widens it without a change here.
 */
#include "desktop/policy.h"

#include <algorithm>
#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/strings.h"

namespace orim::desktop {

namespace {

struct Addr {
  std::string scheme;     // lower case
  std::string host;       // lower case, no port, one trailing dot removed
  std::string host_port;  // lower case, port included
  std::string path;
  bool userinfo = false;
};

std::optional<Addr> Parse(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return std::nullopt;
  // parse_uri demands a scheme, so a relative address such as "/index.html" gives nullopt.
  auto r = boost::urls::parse_uri(t);
  if (!r) return std::nullopt;
  const boost::urls::url_view& u = *r;
  Addr a;
  a.scheme = base::ToLowerASCII(u.scheme());
  if (a.scheme.empty()) return std::nullopt;
  a.host = base::ToLowerASCII(u.encoded_host());
  // Only host loses the dot, so "example.com." still matches its domain; host_port keeps it and
  // the origin comparison stays exact.
  if (!a.host.empty() && a.host.back() == '.') a.host.pop_back();
  a.host_port = base::ToLowerASCII(u.encoded_host_and_port());
  a.path = std::string(u.encoded_path());
  a.userinfo = u.has_userinfo();
  return a;
}

// Query and fragment are not part of the path, so "/?x=1" is still the start page.
bool StartPage(const Addr& a) { return a.path.empty() || a.path == "/" || a.path == "/index.html"; }

bool Matches(const std::string& host, const std::vector<std::string>& domains) {
  for (const auto& d : domains) {
    if (d.empty()) continue;
    // The character before the suffix must be a dot: "accounts.google.com" has one at index 8 and
    // matches "google.com", while "notgoogle.com" has a "t" at index 2 and does not.
    if (host == d || (host.size() > d.size() && base::HasSuffix(host, d) && host[host.size() - d.size() - 1] == '.'))
      return true;
  }
  return false;
}

bool SameOriginAddr(const Addr& a, const std::string& origin) {
  if (a.scheme != "http" && a.scheme != "https" && a.scheme != kPageScheme) return false;
  if (a.userinfo || origin.empty()) return false;
  return a.scheme + "://" + a.host_port == base::ToLowerASCII(origin);
}

void AddOnce(std::vector<std::string>& out, std::string d) {
  if (d.empty() || std::find(out.begin(), out.end(), d) != out.end()) return;
  out.push_back(std::move(d));
}

}  // namespace

std::string_view ActionName(Action a) {
  switch (a) {
    case Action::kInApp: return "in-app";
    case Action::kViewer: return "viewer";
    case Action::kChild: return "child";
    case Action::kSystemBrowser: return "system-browser";
    default: return "block";
  }
}

bool BlankPage(std::string_view addr) {
  std::string t = base::ToLowerASCII(base::TrimSpace(addr));
  return t == "about:blank" || t == "about:srcdoc";
}

std::string RegistrableDomain(std::string_view host) {
  auto labels = base::Split(host, ".");
  if (labels.size() < 2) return "";
  return labels[labels.size() - 2] + "." + labels.back();
}

std::string LoggedScheme(std::string_view addr) {
  auto colon = addr.find(':');
  if (colon == std::string_view::npos || colon < 1 || colon > 19) return "malformed";
  // Only the part before the colon is returned, which keeps host, path and query out of the log
  // line.
  return base::ToLowerASCII(addr.substr(0, colon));
}

bool Policy::SameOrigin(std::string_view addr) const {
  auto a = Parse(addr);
  return a && SameOriginAddr(*a, Origin);
}

Action Policy::Open(std::string_view addr) const {
  auto a = Parse(addr);
  if (!a) return Action::kBlock;
  if (a->scheme == kPageScheme) {
    // Once Origin is an http address, the shell's own pages no longer match it and are blocked.
    if (!SameOriginAddr(*a, Origin)) return Action::kBlock;
    return StartPage(*a) ? Action::kInApp : Action::kViewer;
  }
  if (a->scheme == "mailto") return Action::kSystemBrowser;
  if (a->scheme != "http" && a->scheme != "https") return Action::kBlock;
  if (a->userinfo || a->host.empty()) return Action::kBlock;
  // The app's own origin is tested before the domain lists and the https rule, so a server on
  // plain http still opens inside the app.
  if (SameOriginAddr(*a, Origin)) return StartPage(*a) ? Action::kInApp : Action::kViewer;
  // Tested before the child list: a domain on both lists goes to the system browser.
  if (Matches(a->host, SystemDomains)) return Action::kSystemBrowser;
  // Plain http never reaches a child window, even for a listed domain.
  if (a->scheme != "https") return Action::kSystemBrowser;
  if (Matches(a->host, ChildDomains)) return Action::kChild;
  return Action::kSystemBrowser;
}

Action Policy::OpenExternal(std::string_view addr) const {
  // Pages of the app itself also go to the system browser here; only blocked addresses stay
  // blocked.
  return Open(addr) == Action::kBlock ? Action::kBlock : Action::kSystemBrowser;
}

std::pair<bool, Action> Policy::MainNavigation(std::string_view addr) const {
  // Any page of the own origin may load here, including paths for which Open would answer kViewer.
  // The action matters to the caller when the first value is false.
  if (SameOrigin(addr) || BlankPage(addr)) return {true, Action::kInApp};
  return {false, Open(addr)};
}

bool Policy::ChildNavigation(std::string_view addr) const {
  return SameOrigin(addr) || BlankPage(addr) || Open(addr) == Action::kChild;
}

bool Policy::ViewerNavigation(std::string_view addr) const { return SameOrigin(addr) || BlankPage(addr); }

bool Policy::IsCallback(std::string_view addr) const {
  auto a = Parse(addr);
  // The path must match exactly: a query after it is ignored, but a trailing slash fails.
  return a && SameOriginAddr(*a, Origin) && a->path == kCallbackPath;
}

std::vector<std::string> SystemDomains() { return {kSystemDomains.begin(), kSystemDomains.end()}; }

std::vector<std::string> ChildDomains(const std::vector<connectors::Template>& templates) {
  std::vector<std::string> out;
  for (const auto& t : templates) {
    if (t.Auth != "oauth") continue;
    auto a = Parse(t.Transport.URL);
    if (!a || a->scheme != "https") continue;
    std::string reg = RegistrableDomain(a->host);
    if (reg.empty()) continue;
    // Several templates can share a registrable domain; AddOnce keeps the first and so the order
    // of appearance.
    AddOnce(out, reg);
    for (const auto& [key, extra] : kExtraChildDomains) {
      if (key == reg) AddOnce(out, std::string(extra));
    }
  }
  return out;
}

Policy PolicyFor(const std::string& origin) {
  return Policy{origin, ChildDomains(connectors::Templates()), SystemDomains()};
}

}  // namespace orim::desktop
