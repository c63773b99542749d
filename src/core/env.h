// What each of the core's services reads: the configuration, the store,
// the settings, the runner (absent in some tools and tests: then no run is
// touched), the log and the clock. The owner makes one and hands it to each
// service it builds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clocks.h"
#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
#include "json/json.h"
#include "registry/registry.h"
#include "runner/runner.h"
#include "store/store.h"

namespace orim::core {

using Time = std::chrono::system_clock::time_point;

class Env {
 public:
  // log: none writes to stderr; clocks: none is the real clocks.
  Env(config::Config cfg, store::Store* st, registry::Registry* reg, runner::Runner* r, base::LogFunc log,
      const base::Clocks* clocks);
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  const config::Config& Cfg() const { return cfg_; }
  // Takes the listeners' ports and the MCP socket the server really uses
  // (a configured 0 becomes the port chosen when it binds).
  void UseListeners(const config::Config& bound);
  store::Store* Store() const { return st_; }
  registry::Registry* Reg() const { return reg_; }
  runner::Runner* Runner() const { return runner_; }

  Time Now() const { return clocks_->Wall(); }
  double Epoch() const { return clocks_->UnixSeconds(); }
  const base::Clocks* Clocks() const { return clocks_; }

  void LogLine(std::string_view line) const;
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) const {
    LogLine(fmt::format(f, std::forward<Args>(args)...));
  }
  base::LogFunc Log() const {
    return [this](std::string_view line) { LogLine(line); };
  }

  // A setting's value; null (and a log line) when it cannot be read.
  json::Value Setting(const base::Context& ctx, std::string_view key) const;
  std::string OwnerName(const base::Context& ctx) const;
  // The wiki checkout's path without a trailing slash ("" when unset).
  std::string WikiPath(const base::Context& ctx) const;
  // The task whose live run owns the secret (none without a runner, or for
  // an empty secret).
  std::optional<int64_t> TaskForSecret(const std::string& secret) const;

 private:
  config::Config cfg_;
  store::Store* st_;
  registry::Registry* reg_;
  runner::Runner* runner_;
  base::LogFunc log_;
  const base::Clocks* clocks_;
};

// Seeds the starter wiki into the wiki folder (the settings name it) and
// makes a folder that is no git checkout one of its own.
void SeedWiki(const base::Context& ctx, const Env& env);
// Seeds the wiki and writes the engine's persona file; nothing in safe mode.
void WritePersona(const base::Context& ctx, const Env& env);

}  // namespace orim::core
