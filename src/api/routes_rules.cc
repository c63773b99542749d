// The rules routes: the rules file with its problems and firing state, the
// save of its rule list against a version token (keeping each rule's key
// order as the client sent it), and firing one rule by hand.
//
// Saving the rules or running a rule by hand approves the shell checks it
// touches, so those commands may then run unattended. A check that was not
// approved before asks for a recent sign-in, as sensitive settings do.
#include "api/body.h"
#include "api/middleware.h"
#include "api/routes.h"
#include "api/server.h"
#include "api/wikierr.h"
#include "auth/auth.h"
#include "rules/engine.h"
#include "rules/service.h"
#include "wiki/rules_file.h"
#include "wiki/wiki.h"

namespace orim::api {

namespace {

const Model& rulesModel() {
  static const Model m = [] {
    Field rules;
    rules.name = "rules";
    rules.kind = Kind::kAny;
    rules.required = true;
    rules.nullable = true;
    return Model{{rules, optionalText("sha", nullptr, true)}};
  }();
  return m;
}

// Whether the shell check of a rule object is one the engine has not
// approved yet.
bool newCheck(const rules::Engine& e, const json::Value& rule) {
  const json::Obj* o = rule.IfObj();
  if (o == nullptr) return false;
  const json::Value& id = o->Val("id");
  const json::Value& chk = o->Val("check");
  if (!id.IsString() || !chk.IsString() || chk.Str().empty()) return false;
  return !e.Approved(id.Str(), chk.Str());
}

// The caller must have signed in again lately.
Result<void> requireRecent(Server& s, httpd::Request& r) {
  std::optional<auth::Session> who = principalOf(r);
  if (!who) return ErrReauthRequired().Err();
  return s.checkRecent(r.Ctx(), *who);
}

json::Value invalidAnswer(const wiki::InvalidError& inv) {
  json::List items;
  for (const rules::ValidationItem& it : inv.Errors) {
    json::List loc{"body", "rules"};
    loc.emplace_back(it.index ? json::Value(*it.index) : json::Value());
    loc.emplace_back(it.field);
    items.emplace_back(json::Obj{{"loc", std::move(loc)},
                                 {"msg", it.error},
                                 {"type", "value_error"},
                                 {"rule_id", it.id}});
  }
  return json::Obj{{"detail", std::move(items)}};
}

// The rules file's routes.
class RulesRoutes final : public GroupHandlers {
 public:
  using GroupHandlers::GroupHandlers;

  void Mount() override {
    s_.Register("GET /api/rules", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  wiki::Wiki* w = TRY(wikiOf(s_));
                  return json::Value(w->GetRules(r.Ctx()));
                }));

    s_.Register("PUT /api/rules", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> { return put(r); }));

    s_.Register("POST /api/rules/{id}/run", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  const std::string id(r.PathValue("id"));
                  // 503 while there is no workspace, as for the other rule routes.
                  if (auto w = wikiOf(s_); !w) return Fail(w.error());
                  rules::Service* svc = ruleService();
                  if (svc == nullptr) return Fail(errDetail(404, "no such rule (or it is invalid)"));
                  // A schedule rule run by hand approves its check.
                  std::shared_ptr<rules::Engine> e = svc->Engine(r.Ctx());
                  e->Reload(r.Ctx());
                  for (const auto& rule : e->Rules()) {
                    if (rule->ID != id) continue;
                    if (rule->Kind == "schedule" && newCheck(*e, json::Value(rule->Raw))) TRY(requireRecent(s_, r));
                    break;
                  }
                  Result<rules::Fired> f = svc->RunNow(r.Ctx(), id);
                  if (!f) {
                    if (Is(f.error(), rules::kErrNoSuchRule)) return Fail(errDetail(404, "no such rule (or it is invalid)"));
                    return Fail(domainErr(f.error(), 0));
                  }
                  return f->ToJSON();
                }));
  }

 private:
  // The rule service of the server's domain bundle (none: the rules file is
  // read and saved, and no rule runs).
  rules::Service* ruleService() {
    std::shared_ptr<api::Domain> d = s_.CurrentDomain();
    return d ? d->Rules : nullptr;
  }

  // The save: the list as the client wrote it, against its version token.
  Result<json::Value> put(httpd::Request& r) {
    std::optional<std::string> raw = TRY(readRaw(r));
    json::Obj fields = TRY(rulesModel().decode(r));
    const json::Value& given = fields.Val("rules");
    if (!given.IsList()) {
      FieldError item;
      item.Type = "list_type";
      item.Loc = json::List{"body", "rules"};
      item.Msg = "Input should be a valid list";
      item.Input = given;
      return Fail(ValidationError{{std::move(item)}});
    }
    // The first decoding does not keep the members' order; the rules are
    // handed on as the client wrote them.
    json::List list;
    if (raw) {
      if (auto doc = json::ParseJSON(*raw)) {
        if (const json::Obj* o = doc->IfObj()) {
          if (const json::List* l = o->Val("rules").IfList()) list = *l;
        }
      }
    }
    std::optional<std::string> base;
    if (const json::Value& sha = fields.Val("sha"); sha.IsString()) base = std::string(sha.Str());
    wiki::Wiki* w = TRY(wikiOf(s_));
    if (rules::Service* svc = ruleService()) {
      std::shared_ptr<rules::Engine> e = svc->Engine(r.Ctx());
      for (const json::Value& rule : list) {
        if (newCheck(*e, rule)) {
          TRY(requireRecent(s_, r));
          break;
        }
      }
    }
    Result<wiki::SaveResult> res = w->SaveRules(r.Ctx(), json::Value(list), base);
    if (!res) {
      if (const wiki::InvalidError* inv = wiki::AsInvalid(res.error())) {
        Error out;
        out.Status = 422;
        out.Body = invalidAnswer(*inv);
        return Fail(out.Err());
      }
      return Fail(wikiErr(res.error()));
    }
    return json::Value(res->ToJSON());
  }
};

}  // namespace

std::unique_ptr<GroupHandlers> rulesRoutes(Server& s) { return std::make_unique<RulesRoutes>(s); }

}  // namespace orim::api
