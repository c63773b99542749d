/*
 * Wraps the daemon's connector service and OAuth client in the interfaces the MCP server expects.
 * Calls pass straight through; the one thing changed on the way back is a connector field error.
 * Each wrapper shares ownership of what it wraps, so that object lives at least as long as the
 * wrapper.
 */
#include "daemon/mcp_services.h"

#include "core/errors.h"

namespace orim::daemon {

namespace {

class serviceConnectors : public mcpserver::Connectors {
 public:
  explicit serviceConnectors(std::shared_ptr<connectors::Service> s) : s_(std::move(s)) {}
  Result<std::string> AddConnector(const base::Context& ctx, const std::string& name,
                                   const json::Obj& entry) override {
    auto r = s_->AddConnector(ctx, name, json::Value(entry));
    // Only errors of kind kErrValue are rewrapped, keeping their message; any other error goes
    // back unchanged, so a failure that is not about a field is not presented as one.
    if (!r && Is(r.error(), connectors::kErrValue)) return Fail(core::MakeValueError(r.error().Message()));
    return r;
  }

 private:
  std::shared_ptr<connectors::Service> s_;
};

class oauthTokens : public mcpserver::TokenSource {
 public:
  explicit oauthTokens(std::shared_ptr<connectors::OAuth> o) : src_(std::move(o)) {}
  Result<std::string> AccessToken(const base::Context& ctx, const std::string& name, bool force) override {
    return src_.AccessToken(ctx, name, force);
  }

 private:
  connectors::TokenSource src_;
};

}  // namespace

std::shared_ptr<mcpserver::Connectors> ConnectorsOf(std::shared_ptr<connectors::Service> s) {
  return std::make_shared<serviceConnectors>(std::move(s));
}

std::shared_ptr<mcpserver::TokenSource> TokensOf(std::shared_ptr<connectors::OAuth> o) {
  return std::make_shared<oauthTokens>(std::move(o));
}

}  // namespace orim::daemon
