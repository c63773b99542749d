/*
 * Installs the agent engine, the command line tools and the agent's browser in the background. Run
 * drives the steps in order and repeats the whole round with growing pauses until it succeeds or
 * the context ends; in safe mode it makes one offline pass instead. Each step returns true when no
 * retry is needed, which covers more than a completed install. Progress is kept in state fields
 * behind mu_, so other threads can ask for it while Run works. Injected functions, where set, take
 * the place of the real installers, lookups and waiting.
 */
#include "daemon/autoinstall.h"

#include <algorithm>
#include <cstdlib>

#include "base/strings.h"
#include "base/wait.h"
#include "netproxy/netproxy.h"
#include "outbound/outbound.h"
#include "paths/paths.h"
#include "registry/registry.h"
#include "winproc/winproc.h"

namespace orim::daemon {
namespace {

// Ceiling for the doubling pause in Run.
constexpr auto kMaxDelay = std::chrono::minutes(30);

// The first word of a text.
std::string FirstWord(std::string_view s) {
  s = base::TrimSpace(s);
  size_t end = s.find_first_of(" \t\r\n");
  // Without a separator find_first_of gives npos, and substr then takes the whole text.
  return std::string(s.substr(0, end));
}

std::string Masked(const Error& err) { return outbound::RedactError(err).What(); }

}  // namespace

std::string AutoInstall::env(const std::string& name) const {
  // An injected lookup replaces the process environment entirely. An unset variable reads as empty
  // in the fallback.
  if (Inst.Getenv) return Inst.Getenv(name);
  const char* v = std::getenv(name.c_str());
  return v != nullptr ? std::string(v) : std::string();
}

void AutoInstall::log(std::string_view line) const {
  if (Logf) Logf(line);
}

// State and error change under one lock, so a reader never gets a new state with an old error.
void AutoInstall::setEngine(std::string state, std::string err) {
  std::lock_guard lock(mu_);
  engine_state_ = std::move(state);
  engine_err_ = std::move(err);
}

void AutoInstall::setBrowser(std::string state, std::string err) {
  std::lock_guard lock(mu_);
  browser_state_ = std::move(state);
  browser_err_ = std::move(err);
}

std::pair<std::string, std::string> AutoInstall::EngineState() const {
  std::lock_guard lock(mu_);
  return {engine_state_, engine_err_};
}

AutoInstall::AutoInstall(InstallDeps d)
    : Cfg(d.Cfg),
      Reg(d.Reg),
      OwnsEngine(d.OwnsEngine),
      HelperPath(std::move(d.HelperPath)),
      Logf(std::move(d.Logf)),
      Inst(std::move(d.Inst)),
      FindEngine(std::move(d.FindEngine)),
      WakeRunner(std::move(d.WakeRunner)),
      RewritePersona(std::move(d.RewritePersona)) {}

std::pair<std::string, std::string> AutoInstall::BrowserInstallState() const {
  std::lock_guard lock(mu_);
  return {browser_state_, browser_err_};
}

std::vector<bundle::Status> AutoInstall::BundleStatus() const {
  std::lock_guard lock(mu_);
  return tools_;
}

// Works on copies taken under the lock. States other than the three tested here, such as
// "safe_mode" or the one before the first attempt, get the last text.
std::string AutoInstall::EngineNote() const {
  auto [state, err] = EngineState();
  if (state == "failed") {
    return fmt::format(
        "The agent engine could not be downloaded ({}). Check the network and the proxy setting; the app retries by "
        "itself, and orim-agent doctor shows details.",
        err);
  }
  if (state == "downloading" || state == "installed") {
    return "The agent engine is being downloaded; tasks start as soon as it is installed.";
  }
  return "The agent engine is not installed yet: the app downloads it when it starts (not in safe mode).";
}

// The proxy setting for downloads. Settings that cannot be read give an
// address with no supported scheme, so downloads fail on it instead of
// quietly going out directly.
std::pair<std::string, std::string> AutoInstall::proxyOptions(const base::Context& ctx) const {
  if (Reg == nullptr) return {"", ""};
  registry::ProxyReader reader(Reg);
  auto s = netproxy::Load(ctx, &reader);
  if (!s) return {"unreadable://settings", ""};
  return {s->Proxy, s->NoProxy};
}

// Leaves a usable engine in place and otherwise downloads one to the configured path. The runner
// is woken when the download begins and again when it ends, whether it worked or not, unless the
// context was cancelled.
bool AutoInstall::ensureEngine(const base::Context& ctx) {
  const std::string found = FindEngine ? FindEngine(ctx) : std::string();
  if (!found.empty()) {
    Result<std::string> out = EngineVersion ? EngineVersion(ctx, found) : Result<std::string>(std::string());
    if (!EngineVersion) {
      // The limit keeps a program that hangs on --version from blocking the install loop.
      auto [vctx, cancel] = ctx.WithTimeout(std::chrono::seconds(15));
      out = winproc::Output(winproc::CommandContext(vctx, found, {"--version"}));
      cancel();
    }
    // A failed call is treated as empty output. Only the first word is parsed, so text after the
    // version number doesn't matter.
    auto v = engine::ParseVersion(FirstWord(out ? *out : std::string()));
    // An engine whose version cannot be read is left alone: it may be a
    // build of its own that the owner put there.
    if (!v || !v->Less(engine::kMinSigned)) return true;
    log(fmt::format("agent engine {} at {}: engine below the minimum version {}, installing a newer one",
                    v->String(), found, engine::kMinSigned.String()));
  }

  std::string target;
  if (Reg != nullptr) {
    // The setting wins only if it can be read and is an absolute path; otherwise the configured
    // ClaudeBin is used.
    if (auto bin = Reg->Str(ctx, "claude.bin"); bin && paths::IsAbs(*bin)) target = *bin;
  }
  if (target.empty() && Cfg != nullptr) target = Cfg->ClaudeBin;
  // True, because another round would find no target either.
  if (target.empty()) return true;  // nowhere to install

  setEngine("downloading", "");
  if (WakeRunner) WakeRunner();

  std::shared_ptr<EngineInstaller> installer = Inst.Engine;
  if (!installer) {
    auto f = engine::New();
    if (!f) {
      setEngine("failed", f.error().What());
      return false;
    }
    auto [proxy, no_proxy] = proxyOptions(ctx);
    outbound::Options o;
    o.Proxy = proxy;
    o.NoProxy = no_proxy;
    o.Timeout = std::chrono::minutes(30);  // the fetcher sets its own shorter limits per request
    f->Transport = outbound::New(o).Transport();
    installer = std::make_shared<FetcherEngine>(std::move(*f));
  }

  // The first non-empty value wins: the app's own variable, then CLAUDE_CODE_VERSION, then
  // "stable".
  std::string request = env("ORIM_AGENT_ENGINE_VERSION");
  if (request.empty()) request = std::string(base::TrimSpace(env("CLAUDE_CODE_VERSION")));
  if (request.empty()) request = "stable";

  auto fail = [&](const Error& err) {
    // A cancelled context is a shutdown, not a failed install, so nothing is recorded or logged.
    if (ctx.Done()) return false;
    const std::string text = Masked(err);
    setEngine("failed", text);
    log(fmt::format("agent engine {}: {}", request, text));
    if (WakeRunner) WakeRunner();
    return false;
  };
  auto checked = installer->Check(ctx, request);
  if (!checked) return fail(checked.error());
  log(fmt::format("installing the agent engine {} ({}) at {}", checked->first, checked->second, target));
  // Installs the version that Check resolved, not the request, which may be a name like "stable".
  auto installed = installer->Install(ctx, checked->first, target);
  if (!installed) return fail(installed.error());
  setEngine("installed", "");
  log(fmt::format("installed the agent engine {} at {}", installed->Version, installed->Path));
  if (WakeRunner) WakeRunner();
  return true;
}

// Runs the bundle for the three tools and publishes their statuses. Only "failed" makes the result
// false; an unsupported tool is logged but doesn't cause Run to retry.
bool AutoInstall::ensureBundle(const base::Context& ctx, bool offline) {
  auto [proxy, no_proxy] = proxyOptions(ctx);
  bundle::Options o;
  o.DataDir = Cfg != nullptr ? Cfg->DataDir : std::string();
  o.Only = std::vector<std::string>{"rtk", "codegraph", "uv"};
  o.Offline = offline;
  o.Proxy = proxy;
  o.NoProxy = no_proxy;
  o.Logf = Logf;
  std::vector<bundle::Status> got = Inst.Bundle ? Inst.Bundle(ctx, o) : bundle::Ensure(ctx, o);
  {
    // Held just for the assignment, so BundleStatus isn't blocked during the download or the
    // logging and persona rewrite that follow.
    std::lock_guard lock(mu_);
    tools_ = got;
  }
  bool ok = true, installed_now = false;
  for (const auto& s : got) {
    if (s.State == "installed") {
      installed_now = true;
    } else if (s.State == "unsupported") {
      log(fmt::format("bundle: {} skipped: {}", s.ID, s.Detail));
    } else if (s.State == "failed") {
      if (!ctx.Done()) log(fmt::format("bundle: {} {}: {}", s.ID, s.Version, s.Detail));
      ok = false;
    }
  }
  if (installed_now && RewritePersona) RewritePersona(ctx);
  return ok;
}

// Works in two stages: first the harness, which needs uv, then Chromium, and that only online,
// when no browser is found and the settings ask for the agent's own. It belongs after
// ensureBundle, which can supply uv.
bool AutoInstall::ensureBrowser(const base::Context& ctx, bool offline) {
  const std::string data_dir = Cfg != nullptr ? Cfg->DataDir : std::string();
  std::string uv;
  if (FindUV) {
    uv = FindUV();
  } else if (auto [st, ok] = bundle::Installed(data_dir, nullptr, "uv"); ok && !st.Exec.empty()) {
    uv = st.Exec.front();
  }
  const std::string helper = HelperPath;

  // The harness's proxy environment.
  std::optional<Error> proxy_err;
  std::optional<std::map<std::string, std::string>> proxy_env;
  {
    registry::ProxyReader reader(Reg);
    // Without a registry the default settings stand in, and Load isn't called.
    auto s = Reg != nullptr ? netproxy::Load(ctx, &reader) : Result<netproxy::Settings>(netproxy::Settings{});
    if (!s) {
      proxy_err = Wrap(s.error(), "network proxy");
    } else if (base::TrimSpace(s->Proxy).empty()) {
      proxy_env = s->Env();
    } else if (auto v = netproxy::Validate(s->Proxy); !v) {
      proxy_err = Wrap(v.error(), "network proxy");
    } else {
      proxy_env = s->Env();
    }
  }

  // Shown only when an install can really start: harness absent, online and uv at hand.
  if (!browserharness::Installed(data_dir) && !offline && !uv.empty()) setBrowser("installing", "");

  // A proxy error becomes the result directly, so the harness isn't called with settings that
  // can't be used.
  Result<bool> done = proxy_err ? Result<bool>(*proxy_err) : Result<bool>(false);
  if (!proxy_err) {
    browserharness::Options o;
    o.DataDir = data_dir;
    o.UV = uv;
    o.Helper = helper;
    o.Env = proxy_env;
    o.Offline = offline;
    o.Logf = Logf;
    done = Harness ? Harness(ctx, o) : browserharness::Ensure(ctx, o);
  }
  if (!done) {
    const Error& err = done.error();
    // No retry for this alone. If uv is absent because its download failed, ensureBundle has
    // already returned false and Run tries again anyway.
    if (Is(err, browserharness::ErrNoUV)) {
      setBrowser("uv_missing", err.What());
      return true;  // the tool step brings uv
    }
    // An offline pass can't fetch anything, so a missing harness is reported as a state and not as
    // a failure.
    if (offline) {
      setBrowser("missing", err.What());
      return true;
    }
    setBrowser("install_failed", Masked(err));
    if (!ctx.Done()) log(fmt::format("agent browser: {}", err.What()));
    return false;
  }
  setBrowser("", "");
  // The value tells whether the persona needs rewriting; false is still a success.
  if (*done && RewritePersona) RewritePersona(ctx);
  if (offline) return true;

  const std::string browser =
      FindBrowser ? FindBrowser()
                  : browserharness::FindAgentChrome(data_dir, Cfg != nullptr && !Cfg->OS.empty() ? Cfg->OS : paths::RunningOS(),
                                                    paths::UserHome());
  if (!browser.empty() || Reg == nullptr) return true;
  auto enabled = Reg->Bool(ctx, "tools.browser_harness.enabled");
  auto mode = Reg->Str(ctx, "browser.mode");
  auto cdp = Reg->Str(ctx, "browser.cdp_url");
  // A setting that was read gives a null pointer here. The first error ends the step before the
  // values are dereferenced below.
  for (const Error* e : {enabled ? nullptr : &enabled.error(), mode ? nullptr : &mode.error(),
                         cdp ? nullptr : &cdp.error()}) {
    if (e != nullptr) {
      if (!ctx.Done()) log(fmt::format("agent browser: {}", e->What()));
      return false;
    }
  }
  std::string effective = *mode;
  // An empty mode, or "cdp_url" with a blank address, falls back to the agent's own browser. With
  // an address set, the mode stays "cdp_url" and no Chromium is downloaded.
  if (effective.empty() || (effective == "cdp_url" && base::TrimSpace(*cdp).empty())) effective = "agent_chrome";
  if (!*enabled || effective != "agent_chrome") return true;

  setBrowser("installing", "");
  auto [proxy, no_proxy] = proxyOptions(ctx);
  bundle::Options o;
  o.DataDir = data_dir;
  o.Only = std::vector<std::string>{"chromium"};
  o.Offline = false;
  o.Proxy = proxy;
  o.NoProxy = no_proxy;
  o.Logf = Logf;
  std::vector<bundle::Status> got = Chromium ? Chromium(ctx, o) : bundle::Ensure(ctx, o);
  for (const auto& s : got) {
    if (!s.OK()) {
      setBrowser("install_failed", s.Detail);
      return false;
    }
  }
  setBrowser("", "");
  return true;
}

void AutoInstall::Run(const base::Context& ctx) {
  // Only the exact value "1" skips a step; "true" or "yes" doesn't.
  const bool want_engine = OwnsEngine && env("ORIM_AGENT_SKIP_ENGINE") != "1";
  const bool want_tools = env("ORIM_AGENT_SKIP_BUNDLE") != "1";

  if (Cfg != nullptr && Cfg->SafeMode) {
    // Reported only when no engine is found, so an existing one isn't shown as held back by safe
    // mode.
    if (want_engine && (!FindEngine || FindEngine(ctx).empty())) setEngine("safe_mode", "");
    if (want_tools) {
      (void)ensureBundle(ctx, true);
      (void)ensureBrowser(ctx, true);
    }
    return;
  }

  auto delay = Inst.Retry > std::chrono::nanoseconds::zero() ? Inst.Retry
                                                              : std::chrono::nanoseconds(std::chrono::seconds(60));
  for (;;) {
    bool ok = true;
    // The call stands before ok, so it runs whatever ok holds.
    if (want_engine) ok = ensureEngine(ctx) && ok;
    if (want_tools) {
      // Both results are taken before they are combined, so a failed tool doesn't stop the browser
      // step from running in the same round.
      const bool tools = ensureBundle(ctx, false);
      const bool browser = ensureBrowser(ctx, false);
      ok = ok && tools && browser;
    }
    // One failed step repeats the round for all of them; an engine already in place passes quickly
    // through its version check.
    if (ok || ctx.Done()) return;
    log(fmt::format("background install: retrying in {}",
                    base::DurationText(std::chrono::duration_cast<std::chrono::seconds>(delay))));
    const bool waited = Wait ? Wait(ctx, delay) : base::Sleep(ctx, delay).has_value();
    // False means the wait was cut short, and the loop ends without another attempt.
    if (!waited) return;
    // With the default start the pauses are 60, 120, 240, 480 and 960 seconds, then 1800 from
    // there on, since 1920 is over the ceiling.
    delay = std::min<std::chrono::nanoseconds>(delay * 2, kMaxDelay);
  }
}

}  // namespace orim::daemon
