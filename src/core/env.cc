/*
 * Holds the shared configuration, store, registry, runner, log and clock, and answers lookups so
 * that a missing registry, runner or log function leads to a fallback instead of a null access.
 */
#include "core/env.h"

#include "runner/runenv.h"

namespace orim::core {

Env::Env(config::Config cfg, store::Store* st, registry::Registry* reg, runner::Runner* r, base::LogFunc log,
         const base::Clocks* clocks)
    : cfg_(std::move(cfg)),
      st_(st),
      reg_(reg),
      runner_(r),
      log_(std::move(log)),
      clocks_(clocks != nullptr ? clocks : &base::RealClocks()) {}

void Env::UseListeners(const config::Config& bound) {
  cfg_.APIPort = bound.APIPort;
  cfg_.MCPPort = bound.MCPPort;
  cfg_.MCPSocket = bound.MCPSocket;
}

void Env::LogLine(std::string_view line) const {
  if (log_) {
    log_(line);
  } else {
    base::StderrLine(line);
  }
}

json::Value Env::Setting(const base::Context& ctx, std::string_view key) const {
  // A missing registry gives null silently; only a failed read is logged.
  if (reg_ == nullptr) return json::Value();
  auto v = reg_->Value(ctx, key);
  if (!v) {
    logf("setting {}: {}", key, v.error().What());
    return json::Value();
  }
  return *v;
}

std::string Env::OwnerName(const base::Context& ctx) const { return runner::OwnerName(ctx, reg_); }

std::string Env::WikiPath(const base::Context& ctx) const {
  json::Value v = Setting(ctx, "wiki.path");
  // A value that is not text counts as unset. The loop drops every trailing slash, so
  // "/srv/wiki//" becomes "/srv/wiki" and a bare "/" becomes "".
  std::string wiki(v.IsString() ? v.Str() : "");
  while (!wiki.empty() && wiki.back() == '/') wiki.pop_back();
  return wiki;
}

std::optional<int64_t> Env::TaskForSecret(const std::string& secret) const {
  if (runner_ == nullptr || secret.empty()) return std::nullopt;
  return runner_->TaskForSecret(secret);
}

}  // namespace orim::core
