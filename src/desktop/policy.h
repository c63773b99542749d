// Where an address may be shown: in the main window, an in-app viewer, a
// sign-in child window, the system browser, or nowhere. A plain value with
// no side effects; the window code asks it about every link, window.open
// call, page load and sign-in callback.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connectors/catalogue.h"

namespace orim::desktop {

// The scheme of the shell's own pages (host "localhost").
inline constexpr std::string_view kPageScheme = "orim-app";
// The origin of the shell's own pages.
inline constexpr std::string_view kPageOrigin = "orim-app://localhost";

enum class Action { kBlock = 0, kInApp = 1, kViewer = 2, kChild = 3, kSystemBrowser = 4 };
// "block", "in-app", "viewer", "child", "system-browser"; any other value "block".
std::string_view ActionName(Action a);

// The large identity providers whose pages always open in the system
// browser: Google and its video site, Microsoft's organisational and
// consumer sign-in, Facebook.
inline constexpr std::array<std::string_view, 5> kSystemDomains = {"google.com", "youtube.com", "microsoftonline.com",
                                                                   "live.com", "facebook.com"};

// Further child domains per registrable domain of a connector's endpoint
// (none in this release).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 0> kExtraChildDomains = {};

// The connector sign-in callback page of the app.
inline constexpr std::string_view kCallbackPath = "/api/connectors/oauth/callback";

struct Policy {
  std::string Origin;  // scheme "://" host[:port]; empty while the server is not ready
  std::vector<std::string> ChildDomains;
  std::vector<std::string> SystemDomains;

  Action Open(std::string_view addr) const;
  Action OpenExternal(std::string_view addr) const;
  bool SameOrigin(std::string_view addr) const;
  std::pair<bool, Action> MainNavigation(std::string_view addr) const;
  bool ChildNavigation(std::string_view addr) const;
  bool ViewerNavigation(std::string_view addr) const;
  bool IsCallback(std::string_view addr) const;
};

// The built-in list as texts.
std::vector<std::string> SystemDomains();
// The registrable domains of the oauth templates' https endpoints, then the
// extra table's entries for each, in order of first appearance.
std::vector<std::string> ChildDomains(const std::vector<connectors::Template>& templates);
// A policy for an origin over the built-in catalogue.
Policy PolicyFor(const std::string& origin);

// Helpers the window code shares: a blank page ("about:blank",
// "about:srcdoc" in any case, blanks around), the registrable domain of a
// host (the last two labels; empty with fewer), and the scheme named in a
// "blocked" log line ("malformed" when no colon stands at 1..19).
bool BlankPage(std::string_view addr);
std::string RegistrableDomain(std::string_view host);
std::string LoggedScheme(std::string_view addr);

}  // namespace orim::desktop
