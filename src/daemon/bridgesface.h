// The bridge manager as the API server sees it: its status, the bridge
// routes' control and group leaving. A bridge that is not live answers
// 409 with the manager's text.
#pragma once

#include <string>
#include <string_view>

#include "api/errors.h"
#include "api/server.h"
#include "bridges/manager.h"
#include "mcpserver/seams.h"

namespace orim::daemon {

class BridgesFace : public api::BridgeControl, public api::GroupLeaver {
 public:
  explicit BridgesFace(bridges::Manager* m) : m_(m) {}

  Result<json::Value> Status(const base::Context& ctx) override { return m_->Status(ctx); }
  bool Has(std::string_view name) override { return m_->Has(name); }
  Result<json::Obj> Test(const base::Context& ctx, std::string_view name, std::string_view text) override {
    auto r = m_->Test(ctx, std::string(name), std::string(text));
    if (!r) return Fail(mapped(r.error()));
    return r;
  }
  Result<Pairing> Pair(std::string_view name) override {
    bridges::Pairing p = TRY(m_->Pair(std::string(name)));
    return Pairing{p.Code, p.Expires};
  }
  Result<void> CancelPairing(std::string_view name) override { return m_->CancelPairing(std::string(name)); }
  Result<void> ConfirmPairing(const base::Context& ctx, std::string_view name, int64_t candidate) override {
    return m_->ConfirmPairing(ctx, std::string(name), candidate);
  }
  Result<bool> LeaveGroup(const base::Context& ctx, std::string_view name, int64_t chat_id) override {
    auto r = m_->LeaveGroup(ctx, std::string(name), chat_id);
    if (!r) return Fail(mapped(r.error()));
    return r;
  }

 private:
  static orim::Error mapped(const orim::Error& err) {
    if (const auto* nc = bridges::AsNotConnected(err)) return api::errDetail(nc->HTTPStatus, err.What());
    return err;
  }
  bridges::Manager* m_;
};

// The Bot API addresses the end-to-end program may point at local fakes
// (ORIM_AGENT_TELEGRAM_API, ORIM_AGENT_BALE_API); empty in a release build.
std::map<std::string, std::string> BridgeEndpoints(const base::LookupEnv& getenv);

}  // namespace orim::daemon
