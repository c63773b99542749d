// The browser status of the settings page and the support diagnostic.
#include <fmt/format.h>

#include "base/strings.h"
#include "browserharness/browserharness.h"
#include "browserharness/internal.h"
#include "buildinfo/buildinfo.h"

namespace orim::browserharness {

json::Obj Status::ToJSON() const {
  json::Obj o{{"enabled", Enabled},
              {"version", Version},
              {"mode", Mode},
              {"desktop", Desktop},
              {"consent", Consent},
              {"state", State},
              {"detail", Detail},
              {"cdp_url", CDPURL},
              {"chrome_installed", ChromeInstalled},
              {"in_use", InUse},
              {"inspect_url", InspectURL}};
  if (!LastError.empty()) o.Add("last_error", LastError);
  if (!LastErrorAt.empty()) o.Add("last_error_at", LastErrorAt);
  if (!Diagnostic.empty()) o.Add("diagnostic", Diagnostic);
  return o;
}

Status State(const StateInput& in) {
  Status st;
  st.Consent = HasConsent(in.DataDir);
  std::string mode = in.Mode;
  if (mode.empty() || (mode == "cdp_url" && base::TrimSpace(in.CDPURL).empty())) {
    mode = in.Root ? "cdp_url" : "agent_chrome";
  }
  st.Enabled = in.Enabled;
  st.Mode = mode;
  st.Desktop = in.Desktop;
  st.CDPURL = in.CDPURL;
  st.ChromeInstalled = in.ChromeInstalled;
  if (in.Now != TimePoint{}) st.InUse = InUse(in.DataDir, in.Now);

  if (!in.Enabled) {
    st.State = "off";
    st.InUse = false;
    return st;
  }
  if (in.Report && mode == "agent_chrome") {
    st.LastError = in.Report->Error;
    st.LastErrorAt = RFC3339(in.Report->At);
  }
  st.Diagnostic = Diagnostic(RunningOS(), buildinfo::Arch(), mode, in.Browser, in.Report);

  if (!Installed(in.DataDir)) {
    const std::string& s = in.InstallState;
    st.State = (s == "installing" || s == "install_failed" || s == "uv_missing") ? s : "missing";
    st.Detail = in.InstallDetail;
    return st;
  }
  if (mode == "agent_chrome") {
    if (in.Root) {
      st.State = "no_browser";
      st.Detail = errRoot.name;
    } else if (!in.ChromeInstalled) {
      if (in.InstallState == "installing" || in.InstallState == "install_failed") {
        st.State = in.InstallState;
        st.Detail = in.InstallDetail;
      } else {
        st.State = "no_browser";
        st.Detail = errAgentBrowser.name;
      }
    } else {
      st.State = "ready";
    }
    return st;
  }
  auto ep = Resolve(mode, in.CDPURL, st.Consent, in.ProfileDirs, in.PortLive);
  if (!ep) {
    st.State = Is(ep.error(), errNoConsent) ? "needs_consent" : "no_browser";
    st.Detail = ep.error().What();
    return st;
  }
  if (!ep->CDPURL.empty() && in.Check) {
    if (auto r = in.Check(ep->CDPURL); !r) {
      st.State = "no_browser";
      st.Detail = fmt::format("{} ({})", errNoChrome.name, ep->CDPURL);
      return st;
    }
  }
  st.State = "ready";
  return st;
}

std::string Diagnostic(std::string_view goos, std::string_view arch, std::string_view mode,
                       std::string_view browser, const std::optional<StartReport>& report) {
  std::string out;
  auto line = [&](std::string_view key, std::string_view value) { out += fmt::format("{}: {}\n", key, value); };
  line("Orim AI", buildinfo::Version());
  line("browser-harness", kVersion);
  line("OS", fmt::format("{}/{}", goos, arch));
  line("mode", mode);
  line("browser found", browser.empty() ? std::string_view("(none found)") : browser);
  if (!report) {
    line("last start", "no failure recorded");
    return out;
  }
  const StartReport& r = *report;
  line("last failure", fmt::format("{} ({})", RFC3339(r.At), r.Phase));
  line("error", r.Error);
  if (!r.Chrome.empty()) line("browser tried", r.Chrome);
  if (!r.Tried.empty()) line("looked in", base::Join(r.Tried, "; "));
  if (!r.Profile.empty()) line("profile", r.Profile);
  if (r.Port < 1) {
    line("CDP port", "Chrome never wrote DevToolsActivePort");
  } else if (r.PortLive) {
    line("CDP port", fmt::format("{} (answering: {})", r.Port, *r.PortLive ? "true" : "false"));
  } else {
    line("CDP port", fmt::format("{}", r.Port));
  }
  if (r.ExitCode) line("Chrome exit code", fmt::format("{}", *r.ExitCode));
  if (r.TimeoutMS > 0) line("waited", fmt::format("{} ms of {} ms", r.WaitedMS, r.TimeoutMS));
  return out;
}

}  // namespace orim::browserharness
