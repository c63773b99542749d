// The Google connector routes: the card, its settings (a new client id
// drops the stored sign-in), the sign-in through the shared callback page
// or by paste, its cancel and sign-out, and a test of the stored sign-in.
#include "api/body.h"
#include "api/connectorweb.h"
#include "api/routes.h"
#include "api/server.h"
#include "connectors/google.h"
#include "connectors/service.h"
#include "registry/registry.h"

namespace orim::api {

namespace {

// The model is built once, on the first call, and shared by later requests, so it must stay
// constant. Its fields do not have to be sent: the PUT handler takes a null value as "leave this
// setting alone".
const Model& settingsModel() {
  static const Model m = [] {
    Field enabled;
    enabled.name = "enabled";
    enabled.kind = Kind::kBool;
    enabled.nullable = true;
    Field services;
    services.name = "services";
    services.kind = Kind::kTextList;
    services.nullable = true;
    services.max = 32;
    return Model{{enabled, limitedText("client_id", 256), limitedText("client_secret", 256),
                  limitedText("project_id", 64), services}};
  }();
  return m;
}

// g points into the service that svc owns. The two travel together so that the service stays alive
// for the whole request, even if the server changes to another one meanwhile; do not keep g
// without svc.
struct Google {
  std::shared_ptr<connectors::Service> svc;
  connectors::Google* g = nullptr;
};

Result<Google> googleOf(Server& s) {
  // The pointer is taken once and both the service and its Google part are tested on that same
  // copy, so a handler works with one service from start to end.
  std::shared_ptr<connectors::Service> c = s.CurrentConnectors();
  if (!c || !c->Google) return Fail(errDetail(503, "the core is not running yet"));
  return Google{c, c->Google.get()};
}

Result<json::Value> card(const Google& g, const base::Context& ctx) { return json::Value(TRY(g.g->Status(ctx))); }

// The Google connector's routes.
class GoogleRoutes final : public GroupHandlers {
 public:
  using GroupHandlers::GroupHandlers;

  void Mount() override {
    s_.Register("GET /api/google", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  return card(TRY(googleOf(s_)), r.Ctx());
                }));

    s_.Register("PUT /api/google", Access::kSessionReauth,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  json::Obj b = TRY(settingsModel().decode(r));
                  Google g = TRY(googleOf(s_));
                  if (s_.Registry == nullptr) return Fail(errDetail(503, "the store is not open"));
                  json::Obj changes;
                  for (const char* field : {"enabled", "client_id", "client_secret", "project_id", "services"}) {
                    const json::Value& v = b.Val(field);
                    // Null never reaches the registry, so it cannot clear a setting; an empty
                    // string can be passed on. With client_id "" and client_secret "" in the body,
                    // changes holds only google.client_id.
                    if (v.IsNull()) continue;
                    // An empty secret keeps the stored one.
                    if (std::string_view(field) == "client_secret" && v.IsString() && v.Str().empty()) continue;
                    changes.Add(std::string("google.") + field, v);
                  }
                  // Validation covers the whole set before anything is written: one bad field
                  // gives a 422 with a message per setting key, and the good fields are not stored
                  // either.
                  std::map<std::string, std::string> problems = TRY(s_.Registry->Validate(r.Ctx(), changes));
                  if (!problems.empty()) {
                    json::Obj errors;
                    for (const auto& [k, msg] : problems) errors.Add(k, msg);
                    Error out;
                    out.Status = 422;
                    out.Body = json::Obj{{"errors", std::move(errors)}};
                    return Fail(out.Err());
                  }
                  // The old id must be read before Update, as afterwards it is gone. Comparing the
                  // settings before and after, not the request's field, means that sending the
                  // same client id again keeps the sign-in.
                  const std::string old_client = TRY(g.g->Settings(r.Ctx())).ClientID;
                  if (auto up = s_.Registry->Update(r.Ctx(), changes); !up) return Fail(registryErr(up.error()));
                  if (TRY(g.g->Settings(r.Ctx())).ClientID != old_client) {
                    // This comes after a successful Update, so a refused change leaves the stored
                    // sign-in in place.
                    TRY(g.svc->OAuth->Forget(r.Ctx(), {std::string(connectors::kGoogleName)}, true));
                  }
                  g.svc->GoogleEvent(r.Ctx(), "saved", "");
                  return card(g, r.Ctx());
                }));

    s_.Register("POST /api/google/signin", Access::kSessionReauth,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  static const Model m{{limitedText("origin", 512)}};
                  // The body may be left out altogether. Without one, or with an origin that is
                  // not a string, origin stays empty and redirect() makes its choice without it.
                  std::optional<json::Obj> b = TRY(m.decodeOpt(r));
                  std::optional<std::string> origin;
                  if (b && b->Val("origin").IsString()) origin = std::string(b->Val("origin").Str());
                  RedirectChoice rc = TRY(redirect(s_, r, origin));
                  Google g = TRY(googleOf(s_));
                  // The flow is started with the redirect address just chosen and the caller's
                  // session id. The paste route hands its own sessionID(r) to Complete, which ties
                  // the two requests together.
                  connectors::Started st = TRY(connectorErr(g.g->Start(r.Ctx(), rc.uri, sessionID(r))));
                  g.svc->GoogleEvent(r.Ctx(), "started", "");
                  return startedAnswer(st, rc);
                }));

    s_.Register("POST /api/google/signin/paste", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  static const Model m{{limitedText("url", 8192, true)}};
                  json::Obj b = TRY(m.decode(r));
                  // The pasted text is parsed before the service is looked up, so an unusable
                  // address is refused without touching a pending sign-in. Both parts of the
                  // result are needed below: the answer and the address it landed on.
                  connectors::Redirect landed = TRY(connectorErr(connectors::OAuth::ParseRedirect(b.Val("url"))));
                  Google g = TRY(googleOf(s_));
                  TRY(connectorErr(g.svc->OAuth->Complete(r.Ctx(), sessionID(r), landed.Answer,
                                                          std::string(connectors::kGoogleName), landed.Address)));
                  return card(g, r.Ctx());
                }));

    s_.Register("DELETE /api/google/signin/pending", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  Google g = TRY(googleOf(s_));
                  if (s_.Store == nullptr) return Fail(errDetail(503, "the store is not open"));
                  const int64_t removed =
                      TRY(s_.Store->DelOAuthPending(r.Ctx(), {std::string(connectors::kGoogleName)}, true));
                  // The event is sent only when a pending sign-in was really removed. A second
                  // cancel removes 0 rows, sends nothing and still answers with the current card.
                  if (removed > 0) g.svc->GoogleEvent(r.Ctx(), "cancelled", "");
                  return card(g, r.Ctx());
                }));

    s_.Register("DELETE /api/google/signin", Access::kSessionReauth,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  Google g = TRY(googleOf(s_));
                  // A failed sign-out returns here, so the signed_out event is not sent for it.
                  TRY(g.g->SignOut(r.Ctx()));
                  g.svc->GoogleEvent(r.Ctx(), "signed_out", "");
                  return card(g, r.Ctx());
                }));

    s_.Register("POST /api/google/test", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  Google g = TRY(googleOf(s_));
                  json::Obj out;
                  Result<json::Obj> t = g.g->Test(r.Ctx());
                  if (t) {
                    out = std::move(*t);
                  } else if (const auto* o = As<connectors::OAuthErrorInfo>(t.error())) {
                    out = json::Obj{{"ok", false}, {"error", o->Msg}};
                  } else {
                    return Fail(t.error());
                  }
                  // The status is read after the test, so the card shows the state the test left
                  // behind. It is added to the good and the refused result alike.
                  out.Add("status", TRY(g.g->Status(r.Ctx())));
                  return json::Value(std::move(out));
                }));
  }
};

}  // namespace

std::unique_ptr<GroupHandlers> googleRoutes(Server& s) { return std::make_unique<GoogleRoutes>(s); }

}  // namespace orim::api
