// The bridge routes: the bridges' status, a test message, owner pairing
// with its confirmation and cancel, and leaving a group. The settings of a
// bridge are ordinary settings; these routes reach the bridge manager the
// daemon hands the server. A bridge that is not live answers 409 with the
// manager's text.
#include <charconv>

#include "api/body.h"
#include "api/connectorweb.h"
#include "api/server.h"
#include "bridges/manager.h"
#include "registry/registry.h"

namespace orim::api {

namespace {

// Turns requests about bridges into calls on the bridge manager, and the manager's errors into
// HTTP answers. Handlers for a single bridge begin with bridgeNamed, which yields the manager and
// a known name or ends the request with 503 or 404, before a body or group id is looked at. The
// manager pointer is read from s_.Bridges on each request, and null means the bridges are not
// running. Pairing takes several calls: Pair gives a code once a token is saved, then
// ConfirmPairing names the owner's id or CancelPairing ends it.
Error notRunning() { return errDetail(503, "bridges are not running"); }

// The manager and the path's bridge name.
Result<std::pair<bridges::Manager*, std::string>> bridgeNamed(const Server& s, const httpd::Request& r) {
  bridges::Manager* m = s.Bridges;
  if (m == nullptr) return Fail(notRunning());
  std::string name(r.PathValue("name"));
  if (!m->Has(name)) return Fail(errDetail(404, "unknown bridge"));
  return std::pair{m, std::move(name)};
}

// A bridge that is not connected is a 409 with the manager's text; an
// API error is the answer itself.
orim::Error bridgeErr(const orim::Error& err) {
  // The status is taken from the error's own HTTPStatus and the text from the whole error. This
  // test comes first, so a not-connected error never falls through to the cases below.
  if (const auto* nc = bridges::AsNotConnected(err)) return errDetail(nc->HTTPStatus, err.What()).Err();
  if (const Error* e = AsError(err)) return e->Err();
  // Anything else is returned untouched for the route wrapper to answer.
  return err;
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
    // A body without an id decodes to 0, and the confirm route passes that 0 to ConfirmPairing
    // like any other id.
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
  // The p != end test rejects trailing text that from_chars would accept as a prefix: "-42" gives
  // -42, while "-42x" stops at the x and gives nothing. "42", "0", an empty string and a number
  // too large for 64 bits are refused as well.
  if (ec != std::errc() || p != end || s.empty() || v >= 0) return std::nullopt;
  return v;
}

// The bridges' routes.
class BridgesRoutes final : public GroupHandlers {
 public:
  using GroupHandlers::GroupHandlers;

  void Mount() override {
    s_.Register("GET /api/bridges", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  bridges::Manager* m = s_.Bridges;
                  if (m == nullptr) return Fail(notRunning());
                  return m->Status(r.Ctx());
                }));

    s_.Register("POST /api/bridges/{name}/test", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  auto [m, name] = TRY(bridgeNamed(s_, r));
                  std::optional<json::Obj> body = TRY(testBody().decodeOpt(r));
                  std::string text;
                  // The body is optional: with none, or without a string in it, Test gets an empty
                  // text.
                  if (body && body->Val("text").IsString()) text = std::string(body->Val("text").Str());
                  auto res = m->Test(r.Ctx(), name, text);
                  if (!res) return Fail(bridgeErr(res.error()));
                  return json::Value(std::move(*res));
                }));

    s_.Register("POST /api/bridges/{name}/pairing", Access::kSessionReauth,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  auto [m, name] = TRY(bridgeNamed(s_, r));
                  if (s_.Registry == nullptr) return Fail(errDetail(409, "save the bot token first"));
                  // Only the public view of the setting is read: the route needs to know that a
                  // token is saved, not what it is.
                  json::Value token = TRY(s_.Registry->Public(r.Ctx(), "bridges." + name + ".token"));
                  const json::Value* set = token.IsObj() ? token.Get("set") : nullptr;
                  // Anything but a true boolean counts as not saved, including a view that is no
                  // object or has no "set" field.
                  if (set == nullptr || !set->IsBool() || !set->Bool()) {
                    return Fail(errDetail(409, "save the bot token first"));
                  }
                  bridges::Pairing p = TRY(m->Pair(name));
                  // The command is the line to send to the bot: a code of AB12 gives "/pair AB12".
                  return json::Value(
                      json::Obj{{"code", p.Code}, {"expires_at", pyFloat(p.Expires)}, {"command", "/pair " + p.Code}});
                }));

    s_.Register("POST /api/bridges/{name}/pairing/confirm", Access::kSessionReauth,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  auto [m, name] = TRY(bridgeNamed(s_, r));
                  json::Obj body = TRY(confirmBody().decode(r));
                  const int64_t id = body.Val("id").Int().value_or(0);
                  // Unlike the test and leave routes, every failure here becomes a 409 with the
                  // manager's text, without going through bridgeErr.
                  if (auto c = m->ConfirmPairing(r.Ctx(), name, id); !c) {
                    return Fail(errDetail(409, c.error().What()));
                  }
                  return json::Value(json::Obj{{"ok", true}, {"owner_id", id}});
                }));

    s_.Register("POST /api/bridges/{name}/groups/{id}/leave", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  auto [m, name] = TRY(bridgeNamed(s_, r));
                  const auto id = groupID(r.PathValue("id"));
                  if (!id) return Fail(errDetail(404, "not a group id"));
                  auto left = m->LeaveGroup(r.Ctx(), name, *id);
                  // Leaving has three outcomes: an error goes through bridgeErr, false means the
                  // call went through but the bot is still in the group and gives 502, and true
                  // gives ok.
                  if (!left) return Fail(bridgeErr(left.error()));
                  if (!*left) return Fail(errDetail(502, "the bot could not leave that group"));
                  return json::Value(json::Obj{{"ok", true}});
                }));

    s_.Register("DELETE /api/bridges/{name}/pairing", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  auto [m, name] = TRY(bridgeNamed(s_, r));
                  TRY(m->CancelPairing(name));
                  return json::Value(json::Obj{{"ok", true}});
                }));
  }
};

}  // namespace

std::unique_ptr<GroupHandlers> bridgesRoutes(Server& s) { return std::make_unique<BridgesRoutes>(s); }

}  // namespace orim::api
