// The background installer: while the server already serves, it puts in
// place what the agent needs — the engine (when the server owns its engine
// install), the pinned helper tools, the browser harness and, when the
// agent's browser mode needs one and none is installed, the pinned
// Chromium — retrying with a growing delay until everything is there.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "browserharness/browserharness.h"
#include "bundle/bundle.h"
#include "config/config.h"
#include "engine/engine.h"
#include "install/install.h"

namespace orim::registry {
class Registry;
}

namespace orim::daemon {

// The engine installer and its form over the vendor's signed release
// manifests live with the installer, which uses them too.
using EngineInstaller = install::Engine;
using FetcherEngine = install::FetcherEngine;

// The installers the background task uses; every field may stay empty.
struct Installers {
  // Default: a FetcherEngine over engine::New() with the proxy setting.
  std::shared_ptr<EngineInstaller> Engine;
  // Default: bundle::Ensure.
  std::function<std::vector<bundle::Status>(const base::Context&, const bundle::Options&)> Bundle;
  // Default: the process environment (exact names only).
  std::function<std::string(const std::string& name)> Getenv;
  // First retry delay; zero or less: 60 s.
  std::chrono::nanoseconds Retry{0};
};

// What the wiring hands the background installer it makes.
struct InstallDeps {
  const config::Config* Cfg = nullptr;
  registry::Registry* Reg = nullptr;
  bool OwnsEngine = false;
  std::string HelperPath;
  base::LogFunc Logf;
  Installers Inst;
  std::function<std::string(const base::Context&)> FindEngine;
  std::function<void()> WakeRunner;
  std::function<void(const base::Context&)> RewritePersona;
};

// The background installer of one server. Made with its InstallDeps (or
// filled field by field by the tests), then Run on a thread of its own;
// the state readers may be called from any thread.
class AutoInstall {
 public:
  AutoInstall() = default;
  explicit AutoInstall(InstallDeps d);
  AutoInstall(const AutoInstall&) = delete;
  AutoInstall& operator=(const AutoInstall&) = delete;

  const config::Config* Cfg = nullptr;
  registry::Registry* Reg = nullptr;
  // The server owns its engine install (desktop mode or the "user" layout).
  bool OwnsEngine = false;
  std::string HelperPath;  // the helper program for the harness shims
  base::LogFunc Logf;
  Installers Inst;

  // Hooks into the runner, filled by the daemon's wiring.
  std::function<std::string(const base::Context&)> FindEngine;  // the engine found, or ""
  std::function<void()> WakeRunner;                              // never waits
  std::function<void(const base::Context&)> RewritePersona;      // the tool list changed

  // Seams for tests; each defaults to the real thing.
  std::function<Result<std::string>(const base::Context&, const std::string& bin)> EngineVersion;
  std::function<Result<bool>(const base::Context&, const browserharness::Options&)> Harness;
  std::function<std::vector<bundle::Status>(const base::Context&, const bundle::Options&)> Chromium;
  std::function<std::string()> FindBrowser;  // a browser for the agent, or ""
  std::function<std::string()> FindUV;       // the installed uv, or ""
  // Waits the delay; false when ctx ended first.
  std::function<bool(const base::Context&, std::chrono::nanoseconds)> Wait;

  // The task: returns when everything wanted is in place, after one offline
  // pass in safe mode, or when ctx ends.
  void Run(const base::Context& ctx);

  // (state, error): "", "safe_mode", "downloading", "installed", "failed".
  std::pair<std::string, std::string> EngineState() const;
  // (state, error): "", "installing", "uv_missing", "missing", "install_failed".
  std::pair<std::string, std::string> BrowserInstallState() const;
  std::vector<bundle::Status> BundleStatus() const;
  // The runner's note while no engine is found.
  std::string EngineNote() const;

  // One step each (exposed for the tests).
  bool ensureEngine(const base::Context& ctx);
  bool ensureBundle(const base::Context& ctx, bool offline);
  bool ensureBrowser(const base::Context& ctx, bool offline);

 private:
  std::string env(const std::string& name) const;
  std::pair<std::string, std::string> proxyOptions(const base::Context& ctx) const;
  void log(std::string_view line) const;
  void setEngine(std::string state, std::string err);
  void setBrowser(std::string state, std::string err);

  mutable std::mutex mu_;
  std::string engine_state_, engine_err_;
  std::vector<bundle::Status> tools_;
  std::string browser_state_, browser_err_;
};

}  // namespace orim::daemon
