// The bridge routes: the bridges' status, a test message, owner pairing
// with its confirmation and cancel, and leaving a group. The settings of a
// bridge are ordinary settings; these routes only reach the bridge manager
// through the server's bridge interfaces.
#include <charconv>

#include "api/body.h"
#include "api/connectorweb.h"
#include "api/server.h"
#include "registry/registry.h"

namespace orim::api {

namespace {

Error notRunning() { return errDetail(503, "bridges are not running"); }

// The manager as BridgeControl and the path's bridge name.
Result<std::pair<std::shared_ptr<BridgeControl>, std::string>> bridgeNamed(const Server& s,
                                                                           const httpd::Request& r) {
  auto ctl = std::dynamic_pointer_cast<BridgeControl>(s.Bridges);
  if (!ctl) return Fail(notRunning());
  std::string name(r.PathValue("name"));
  if (!ctl->Has(name)) return Fail(errDetail(404, "unknown bridge"));
  return std::pair{std::move(ctl), std::move(name)};
}

const Model& testBody() {
  static const Model m{{limitedText("text", 1000)}};
  return m;
}

const Model& confirmBody() {
  static const Model m = [] {
    Field id;
    id.name = "id";
    id.kind = Kind::kInt;
    id.def = int64_t{0};
    return Model{{id}};
  }();
  return m;
}

// A group chat id: base-10, signed, negative.
std::optional<int64_t> groupID(std::string_view s) {
  int64_t v = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v, 10);
  if (ec != std::errc() || p != end || s.empty() || v >= 0) return std::nullopt;
  return v;
}

}  // namespace

void Server::registerBridges() {
  Register("GET /api/bridges", Access::kSession,
           route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
             std::shared_ptr<api::Bridges> b = Bridges;
             if (!b || !std::dynamic_pointer_cast<BridgeControl>(b)) return Fail(notRunning());
             return b->Status(r.Ctx());
           }));

  Register("POST /api/bridges/{name}/test", Access::kSession,
           route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
             auto [ctl, name] = TRY(bridgeNamed(*this, r));
             std::optional<json::Obj> body = TRY(testBody().decodeOpt(r));
             std::string text;
             if (body && body->Val("text").IsString()) text = std::string(body->Val("text").Str());
             auto res = ctl->Test(r.Ctx(), name, text);
             if (!res) return AsError(res.error()) != nullptr ? Fail(*AsError(res.error())) : Fail(res.error());
             return json::Value(std::move(*res));
           }));

  Register("POST /api/bridges/{name}/pairing", Access::kSessionReauth,
           route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
             auto [ctl, name] = TRY(bridgeNamed(*this, r));
             if (Registry == nullptr) return Fail(errDetail(409, "save the bot token first"));
             json::Value token = TRY(Registry->Public(r.Ctx(), "bridges." + name + ".token"));
             const json::Value* set = token.IsObj() ? token.Get("set") : nullptr;
             if (set == nullptr || !set->IsBool() || !set->Bool()) {
               return Fail(errDetail(409, "save the bot token first"));
             }
             BridgeControl::Pairing p = TRY(ctl->Pair(name));
             return json::Value(json::Obj{{"code", p.code}, {"expires_at", pyFloat(p.expires)}, {"command", "/pair " + p.code}});
           }));

  Register("POST /api/bridges/{name}/pairing/confirm", Access::kSessionReauth,
           route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
             auto [ctl, name] = TRY(bridgeNamed(*this, r));
             json::Obj body = TRY(confirmBody().decode(r));
             const int64_t id = body.Val("id").Int().value_or(0);
             if (auto c = ctl->ConfirmPairing(r.Ctx(), name, id); !c) {
               return Fail(errDetail(409, c.error().What()));
             }
             return json::Value(json::Obj{{"ok", true}, {"owner_id", id}});
           }));

  Register("POST /api/bridges/{name}/groups/{id}/leave", Access::kSession,
           route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
             auto [ctl, name] = TRY(bridgeNamed(*this, r));
             auto leaver = std::dynamic_pointer_cast<GroupLeaver>(ctl);
             if (!leaver) return Fail(errDetail(404, "this bridge can't leave groups"));
             const auto id = groupID(r.PathValue("id"));
             if (!id) return Fail(errDetail(404, "not a group id"));
             auto left = leaver->LeaveGroup(r.Ctx(), name, *id);
             if (!left) return AsError(left.error()) != nullptr ? Fail(*AsError(left.error())) : Fail(left.error());
             if (!*left) return Fail(errDetail(502, "the bot could not leave that group"));
             return json::Value(json::Obj{{"ok", true}});
           }));

  Register("DELETE /api/bridges/{name}/pairing", Access::kSession,
           route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
             auto [ctl, name] = TRY(bridgeNamed(*this, r));
             TRY(ctl->CancelPairing(name));
             return json::Value(json::Obj{{"ok", true}});
           }));
}

}  // namespace orim::api
