// The core as the API server and the runner see it: the daemon's one
// adapter from core::Core to the API's Core and Engine seams, and from the
// account manager to the runner's token and limit seams.
#pragma once

#include <memory>

#include "api/server.h"
#include "core/core.h"
#include "kelmoauth/manager.h"
#include "runner/seams.h"

namespace orim::daemon {

// The account manager as the runner's token source.
class KelmoTokenSource : public runner::KelmoTokens {
 public:
  explicit KelmoTokenSource(kelmoauth::Manager* m) : m_(m) {}
  Result<std::string> APIToken(const base::Context& ctx) override { return m_->APIToken(ctx); }
  Result<std::string> LLMToken(const base::Context& ctx) override { return m_->LLMToken(ctx); }
  Result<std::string> MCPToken(const base::Context& ctx) override { return m_->MCPToken(ctx); }

 private:
  kelmoauth::Manager* m_;
};

// The account manager as the runner's limit source.
class KelmoLimitSource : public runner::LimitSource {
 public:
  explicit KelmoLimitSource(kelmoauth::Manager* m) : m_(m) {}
  void DropWallet() override { m_->DropWallet(); }
  Result<std::optional<runner::Limit>> ProbeLimit(const base::Context& ctx) override { return m_->ProbeLimit(ctx); }

 private:
  kelmoauth::Manager* m_;
};

class CoreFace : public api::Core, public api::Engine {
 public:
  explicit CoreFace(core::Core* c) : c_(c) {}

  registry::Registry* Reg() override { return c_->Reg; }
  api::Engine* AsEngine() override { return this; }
  bool HasRunner() override { return c_->Runner != nullptr; }
  void UseAccount(kelmoauth::Manager* m) override;
  void SigninChanged() override;

  Result<void> ApplySettings(const base::Context& ctx, const json::Obj& before, const json::Obj& after) override {
    return c_->ApplySettings(ctx, before, after);
  }
  Result<json::Value> ClaudeCheck(const base::Context& ctx) override {
    return json::Value(TRY(c_->ClaudeCheck(ctx)));
  }
  Result<json::Value> Doctor(const base::Context& ctx, bool fresh) override { return c_->Doctor(ctx, fresh); }
  HealthInfo Health() override;
  Result<json::Obj> Status(const base::Context& ctx) override { return c_->Status(ctx); }

 private:
  core::Core* c_;
};

}  // namespace orim::daemon
