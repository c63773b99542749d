// The workspace routes (the page tree, the link graph, reading and saving
// one page against its version token) and the skill routes (the skills the
// engine sees, one skill's file, and the catalogue's installs and removals).
// The workspace service does the work; the routes decode and map errors.
#include "api/body.h"
#include "api/routes.h"
#include "api/server.h"
#include "api/wikierr.h"
#include "skillcatalog/skillcatalog.h"
#include "wiki/wiki.h"

namespace orim::api {

// Looks the bundle up again on each call, so a bundle handed to UseDomain after the routes were
// mounted serves the next request. The returned pointer is borrowed: the local shared_ptr is
// released on return, and the Wiki stays owned by whoever made the bundle. A missing bundle and a
// bundle without a wiki give the same 503.
Result<wiki::Wiki*> wikiOf(Server& s) {
  std::shared_ptr<api::Domain> d = s.CurrentDomain();
  if (!d || d->Wiki == nullptr) return Fail(errDetail(503, "the core is not running yet"));
  return d->Wiki;
}

orim::Error wikiErr(const orim::Error& err) {
  // A conflict keeps its own body instead of a plain detail text, so a client whose save is
  // refused gets what ConflictError has to say along with the 409.
  if (const wiki::ConflictError* c = wiki::AsConflict(err)) {
    Error out;
    out.Status = 409;
    out.Body = c->Body();
    return out;
  }
  if (wiki::IsNotFound(err)) return ErrNotFound();
  return domainErr(err, 0);
}

// Walks the table in order and answers with the first kind that matches; an error matching no row
// goes on to wikiErr, so workspace errors raised during a catalogue call are still mapped. For
// example kErrHashMismatch becomes a 502 with "catalog_unverified".
orim::Error catalogErr(const orim::Error& err) {
  namespace sc = skillcatalog;
  struct Row {
    const ErrorKind* kind;
    int status;
    const char* detail;
  };
  // The rows hold the addresses of the error kinds, so the kinds must live as long as this static
  // table. Four kinds share "catalog_unverified", so the answer alone does not tell a client which
  // check failed.
  static const Row rows[] = {
      {&sc::kErrUnknownSkill, 404, "not found"},
      {&sc::kErrUnknownBundle, 404, "not found"},
      {&sc::kErrNotFromCatalog, 409, "skill_exists"},
      {&sc::kErrSkillEdited, 409, "skill_modified"},
      {&sc::kErrConsentNeeded, 422, "consent_required"},
      {&sc::kErrDownloadFailed, 502, "download_failed"},
      {&sc::kErrHashMismatch, 502, "catalog_unverified"},
      {&sc::kErrBadSignature, 502, "catalog_unverified"},
      {&sc::kErrHostNotAllowed, 502, "catalog_unverified"},
      {&sc::kErrUnsafeArchive, 502, "catalog_unverified"},
  };
  for (const Row& row : rows) {
    if (Is(err, *row.kind)) return errDetail(row.status, row.detail);
  }
  return wikiErr(err);
}

// Joins the field errors of two sources into one answer, a's items before b's. With a missing
// "path" in a and a missing "content" in b, the caller gets one ValidationError with both. An
// error that is not a validation error can't be merged: it is returned alone, and items collected
// so far are dropped.
Result<void> mergeValidation(const std::optional<orim::Error>& a, const std::optional<orim::Error>& b) {
  std::vector<FieldError> items;
  // Kept apart from items.empty(), so that a validation error carrying no items still counts as a
  // failure.
  bool any = false;
  for (const std::optional<orim::Error>* e : {&a, &b}) {
    if (!e->has_value()) continue;
    const ValidationError* v = AsValidation(**e);
    if (v == nullptr) return Fail(**e);
    any = true;
    items.insert(items.end(), v->Items.begin(), v->Items.end());
  }
  if (!any) return Ok();
  return Fail(ValidationError{std::move(items)});
}

namespace {

// Built once, on the first save, and shared by later requests; C++ makes the initialisation of a
// local static thread-safe, and the model is const afterwards.
const Model& pageModel() {
  static const Model m{{requiredText("content"), optionalText("sha", nullptr, true)}};
  return m;
}

// A "true"/"false" query flag (default false).
bool flag(Params& p, std::string_view name) { return p.literal(name, "false", {"true", "false"}) == "true"; }

// One array element per row, in the order given; no rows give an empty array, not null.
json::Value bundleList(const std::vector<skillcatalog::BundleResult>& rows) {
  json::List out;
  for (const auto& row : rows) out.emplace_back(row.ToJSON());
  return out;
}

// The workspace and skill routes.
class WikiRoutes final : public GroupHandlers {
 public:
  using GroupHandlers::GroupHandlers;

  // The lambdas stored in the router capture this, so the object must live as long as the routes
  // do; Server::New keeps it in groups_ for that. Each handler calls wikiOf per request rather
  // than here, because the routes may be mounted before there is a domain bundle.
  void Mount() override {
    s_.Register("GET /api/wiki/tree", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  wiki::Wiki* w = TRY(wikiOf(s_));
                  json::List files;
                  for (const wiki::Entry& e : w->Tree(r.Ctx())) files.emplace_back(e.ToJSON());
                  return json::Value(json::Obj{{"files", std::move(files)}});
                }));

    s_.Register("GET /api/wiki/graph", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  wiki::Wiki* w = TRY(wikiOf(s_));
                  return json::Value(w->Graph(r.Ctx()).ToJSON());
                }));

    s_.Register("GET /api/wiki/page", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  Params p(r);
                  const std::string path = p.required("path");
                  // required() only records a missing parameter, so path must not be used before
                  // this check. It also comes before wikiOf: a request without a path gets its
                  // validation error even while the core is down.
                  TRY(p.Err());
                  wiki::Wiki* w = TRY(wikiOf(s_));
                  return json::Value(TRY(wikiErr(w->GetPage(r.Ctx(), path))).ToJSON());
                }));

    s_.Register("PUT /api/wiki/page", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  Params p(r);
                  const std::string path = p.required("path");
                  // A body that can't be read ends the request here, before any query error is
                  // reported.
                  Body body = TRY(readBody(r));
                  // Kept as a Result instead of going through TRY, so that a body error can be
                  // reported together with a query error below.
                  Result<json::Obj> fields = pageModel().validate(body.value, body.present);
                  if (Result<void> q = p.Err(); !q) {
                    std::optional<orim::Error> berr;
                    if (!fields) berr = fields.error();
                    // This TRY always returns from the handler: q holds an error, and
                    // mergeValidation fails whenever it is given one. Execution goes on past the
                    // block only when the query is valid.
                    TRY(mergeValidation(q.error(), berr));
                  }
                  if (!fields) return Fail(fields.error());
                  std::optional<std::string> base;
                  // Only a string sets base; an absent or null "sha" leaves it nullopt, and
                  // SavePage is then called without a version token.
                  if (const json::Value& sha = fields->Val("sha"); sha.IsString()) base = std::string(sha.Str());
                  const std::string content(fields->Val("content").Str());
                  // Asked for only once the query and the body have passed, so bad input is
                  // answered as such and not with a 503.
                  wiki::Wiki* w = TRY(wikiOf(s_));
                  wiki::SaveResult res =
                      TRY(wikiErr(w->SavePage(r.Ctx(), path, content, base)));
                  return json::Value(res.ToJSON());
                }));

    s_.Register("GET /api/skills", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  wiki::Wiki* w = TRY(wikiOf(s_));
                  json::List out;
                  for (const wiki::Skill& s : w->Skills(r.Ctx())) out.emplace_back(s.Obj());
                  return json::Value(std::move(out));
                }));

    // The path /api/skills/catalog also fits the GET /api/skills/{name} pattern registered below,
    // so this route depends on the router preferring the literal segment.
    s_.Register("GET /api/skills/catalog", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  wiki::Wiki* w = TRY(wikiOf(s_));
                  return json::Value(TRY(catalogErr(w->CatalogList(r.Ctx()))).ToJSON());
                }));

    s_.Register("POST /api/skills/catalog/{slug}/install", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  Params p(r);
                  // Both flags are read before the one p.Err() check, and the install is not
                  // reached when that check fails. A flag left out counts as false.
                  const bool force = flag(p, "force");
                  const bool consent = flag(p, "consent");
                  TRY(p.Err());
                  wiki::Wiki* w = TRY(wikiOf(s_));
                  return json::Value(
                      TRY(catalogErr(w->CatalogInstall(r.Ctx(), r.PathValue("slug"), force, consent))).ToJSON());
                }));

    s_.Register("POST /api/skills/catalog/bundles/{name}/install", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  Params p(r);
                  const bool consent = flag(p, "consent");
                  TRY(p.Err());
                  wiki::Wiki* w = TRY(wikiOf(s_));
                  // An error of the whole call is mapped by catalogErr; otherwise the answer is a
                  // list with one result per row. No "force" is read for bundles or packs, only
                  // for a single skill.
                  return bundleList(TRY(catalogErr(w->CatalogInstallBundle(r.Ctx(), r.PathValue("name"), consent))));
                }));

    s_.Register("POST /api/skills/catalog/packs/{slug}/install", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  Params p(r);
                  const bool consent = flag(p, "consent");
                  TRY(p.Err());
                  wiki::Wiki* w = TRY(wikiOf(s_));
                  return bundleList(TRY(catalogErr(w->CatalogInstallPack(r.Ctx(), r.PathValue("slug"), consent))));
                }));

    s_.Register("DELETE /api/skills/catalog/packs/{slug}", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  wiki::Wiki* w = TRY(wikiOf(s_));
                  return bundleList(TRY(catalogErr(w->CatalogRemovePack(r.Ctx(), r.PathValue("slug")))));
                }));

    // Reads no query flags, unlike the install; a refusal reaches the client through catalogErr's
    // table.
    s_.Register("DELETE /api/skills/catalog/{slug}", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  wiki::Wiki* w = TRY(wikiOf(s_));
                  return json::Value(TRY(catalogErr(w->CatalogRemove(r.Ctx(), r.PathValue("slug")))).ToJSON());
                }));

    // Uses wikiErr and not catalogErr: this reads a skill through the workspace service, whatever
    // the catalogue holds.
    s_.Register("GET /api/skills/{name}", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  wiki::Wiki* w = TRY(wikiOf(s_));
                  return json::Value(TRY(wikiErr(w->SkillPage(r.Ctx(), r.PathValue("name")))));
                }));
  }
};

}  // namespace

// The class is local to this file, so this maker is how the route table reaches it. It mounts
// nothing itself; Server::New calls Mount on the result.
std::unique_ptr<GroupHandlers> wikiRoutes(Server& s) { return std::make_unique<WikiRoutes>(s); }

}  // namespace orim::api
