/*
 * Drives the rules side of the wiki object w_: viewing Agent/rules.json, saving a list, running a
 * rule by id and removing the retired built-in rule. The tests put a file in the workspace or save
 * one, call w_, then compare the returned JSON or the file's text exactly. The fixture builds a
 * rules service over a fake API, but w_ uses it only in tests that set w_->Rules; owners and state
 * in the view come from there. Tests that need commits call InitRepo themselves, so the others
 * also cover a workspace without git.
 */
#include "rules/json_text.h"
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/strings.h"
#include "rules/engine.h"
#include "rules/fake_api.h"
#include "rules/service.h"
#include "wiki/rules_file.h"
#include "wiki_fixture.h"

namespace orim::wiki::testing {
namespace {

namespace fs = std::filesystem;

using rules::testing::J;

class RulesFileTest : public WikiTest {
 protected:
  void SetUp() override {
    WikiTest::SetUp();
    // The whole config is copied first and RulesState replaced after it; in the other order the
    // copy would overwrite the test's own state path.
    svc_.Cfg = cfg_;
    svc_.Cfg.RulesState = dir_.File("data/rules-state.json");
    svc_.Reg = reg_.get();
    svc_.API = &api_;
    svc_.Logf = [](std::string_view) {};
    api_.AddAgent("ann", 4, "active");
    // Log lines are kept so that a test can look for one; mu_ guards log_ here and wherever a test
    // reads it.
    w_->Logf = [this](std::string_view line) {
      std::lock_guard l(mu_);
      log_.emplace_back(line);
    };
  }
  std::string Path() { return Abs("Agent/rules.json"); }
  // git ends the subject with a newline, so the output is trimmed before it is compared.
  std::string Subject() { return std::string(base::TrimSpace(Sh("git -C " + ws_ + " log -1 --format=%s"))); }

  rules::testing::FakeAPI api_;
  rules::Service svc_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

TEST_F(RulesFileTest, ViewOfMissingBrokenAndBareFiles) {
  // A missing file is a normal state: exists is false and sha is null, but errors stays empty.
  json::Obj v = w_->GetRules(ctx_);
  EXPECT_EQ(json::Value(v), J(R"({"path": "Agent/rules.json", "exists": false, "sha": null, "rules": [],
                                  "errors": [], "state": {}, "owners": {}})"));

  // A file that cannot be parsed still exists and still has the sha of its raw bytes.
  Put("Agent/rules.json", "{nope");
  v = w_->GetRules(ctx_);
  EXPECT_EQ(v.Val("exists"), json::Value(true));
  EXPECT_EQ(v.Val("sha"), json::Value(BlobSHA("{nope")));
  EXPECT_EQ(v.Val("rules"), json::Value(json::List{}));
  const json::List& errs = *v.Val("errors").IfList();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Val("field"), json::Value("rules"));
  // A null index marks an error of the whole file, where a number points at one rule in the list.
  EXPECT_EQ(errs[0].Val("index"), json::Value());
  EXPECT_TRUE(base::HasPrefix(errs[0].Val("error").Str(), "rules.json unreadable: "));

  // Valid JSON without a "rules" key is reported in the same way as text that does not parse.
  Put("Agent/rules.json", R"({"other": 1})");
  v = w_->GetRules(ctx_);
  EXPECT_EQ(v.Val("errors").IfList()->at(0).Val("error"), json::Value("rules.json unreadable: 'rules'"));

  // A bare array is accepted as the rule list. Both rules stay in the view, and only the second
  // use of the id is an error, at zero-based index 1.
  Put("Agent/rules.json", R"([{"id": "a", "kind": "event", "prompt": "p"}, {"id": "a", "kind": "event", "prompt": "q"}])");
  v = w_->GetRules(ctx_);
  EXPECT_EQ(v.Val("rules").IfList()->size(), 2u);
  EXPECT_EQ(json::Value(*v.Val("errors").IfList()),
            J(R"([{"index": 1, "id": "a", "field": "id", "error": "duplicate id 'a'"}])"));
}

TEST_F(RulesFileTest, OwnersAndStateThroughTheService) {
  w_->Rules = &svc_;
  Put("Agent/rules.json", R"({"rules": [
    {"id": "a", "kind": "event", "prompt": "p", "agent": "ann"},
    {"id": "b", "kind": "event", "prompt": "p", "agent": "ann"},
    {"id": "c", "kind": "event", "prompt": "p", "agent": "bob"},
    {"id": "d", "kind": "event", "prompt": "p", "agent": ""}]})");
  // Running "a" before the view is what gives its state a last_fired number.
  ASSERT_TRUE(w_->RunRule(ctx_, "a"));
  json::Obj v = w_->GetRules(ctx_);
  // Owners are keyed by agent, so "a" and "b" share one entry. The unknown "bob" maps to null, and
  // the empty agent of "d" gives neither an entry nor an error.
  EXPECT_EQ(v.Val("owners"), J(R"({"ann": {"slug": "ann", "name": "Agent ann", "status": "active"}, "bob": null})"));
  EXPECT_EQ(json::Value(*v.Val("errors").IfList()),
            J(R"([{"index": 2, "id": "c", "field": "agent", "error": "unknown agent 'bob'"}])"));
  const json::Obj* state = v.Val("state").IfObj();
  ASSERT_NE(state, nullptr);
  EXPECT_TRUE(state->Val("a").Val("last_fired").IsNumber());
  auto none = w_->RunRule(ctx_, "zzz");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), rules::kErrNoSuchRule));
  // Without a service even "a", which ran above, is answered as an unknown rule.
  w_->Rules = nullptr;
  EXPECT_TRUE(Is(w_->RunRule(ctx_, "a").error(), rules::kErrNoSuchRule));
}

TEST_F(RulesFileTest, SavesValidateCleanAndCommit) {
  InitRepo();
  SetOwner("Ann");
  w_->Rules = &svc_;
  // One bad rule refuses the whole list: the valid rule at index 0 is not written either, so the
  // file is never created.
  auto bad = w_->SaveRules(ctx_, J(R"([{"id": "a", "kind": "event", "prompt": "p"}, {"id": "b"}])"), std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "invalid rules");
  const InvalidError* inv = AsInvalid(bad.error());
  ASSERT_NE(inv, nullptr);
  ASSERT_EQ(inv->Errors.size(), 1u);
  EXPECT_EQ(inv->Errors[0].index, std::optional<int64_t>(1));
  EXPECT_FALSE(fs::exists(Path()));

  // The saved text below lacks "_note", keeps the other keys in their given order and writes the
  // non-ASCII title unescaped.
  json::Value list = J(R"([{"id": "w", "_note": "mine", "kind": "schedule", "cron": "0 9 * * *",
                            "check": "df -h", "title": "Plätze ✓"}])");
  auto r = w_->SaveRules(ctx_, list, std::nullopt);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_TRUE(r->saved && r->committed);
  std::string text = Slurp(Path());
  EXPECT_EQ(text,
            "{\n  \"rules\": [\n    {\n      \"id\": \"w\",\n      \"kind\": \"schedule\",\n"
            "      \"cron\": \"0 9 * * *\",\n      \"check\": \"df -h\",\n      \"title\": \"Plätze ✓\"\n"
            "    }\n  ]\n}\n");
  EXPECT_EQ(Subject(), "Ann via UI: update rules");
  // The owner saved the check, so it is approved.
  EXPECT_TRUE(svc_.Engine(ctx_)->Approved("w", "df -h"));

  // No token overwrites a file that changed meanwhile; an old token conflicts.
  std::string old_sha = r->sha;
  Put("Agent/rules.json", "[]\n");
  Sh("git -C " + ws_ + " commit -qam edit");
  // With no token a rules save replaces the existing file, whereas SavePage without one conflicts
  // on an existing page. The bare "[]" comes back in the wrapped form.
  auto over = w_->SaveRules(ctx_, J("[]"), std::nullopt);
  ASSERT_TRUE(over) << over.error().What();
  EXPECT_EQ(Slurp(Path()), "{\n  \"rules\": []\n}\n");
  // old_sha names the first saved text, which two later writes have replaced.
  auto stale = w_->SaveRules(ctx_, J("[]"), old_sha);
  ASSERT_FALSE(stale);
  EXPECT_NE(AsConflict(stale.error()), nullptr);
}

TEST_F(RulesFileTest, RetiredNightlyRule) {
  EXPECT_FALSE(*w_->CleanLegacyRules(ctx_));  // no file
  // The prompt is built for this workspace path, so it has to come from the same ws_ that w_
  // cleans.
  std::string prompt = rules::LegacyReflectPrompt(ws_);
  json::Obj legacy{{"id", "nightly-reflect"}, {"kind", "schedule"}, {"cron", "0 3 * * *"}, {"prompt", prompt}};
  json::Obj other{{"id", "keep"}, {"_x", 1}, {"kind", "event"}, {"prompt", "p"}};
  auto write = [&](const json::Obj& l) {
    Put("Agent/rules.json", *json::PyDumpsIndent(json::Obj{{"rules", json::List{other, l}}}, 2, false));
  };

  // A workspace without git: the file is rewritten, nothing committed.
  write(legacy);
  auto removed = w_->CleanLegacyRules(ctx_);
  ASSERT_TRUE(removed) << removed.error().What();
  EXPECT_TRUE(*removed);
  // Both sides go through RulesText, so the search for "_x" on the next line is what proves the
  // key is gone from the file.
  EXPECT_EQ(Slurp(Path()), *RulesText(json::List{other}));
  EXPECT_EQ(Slurp(Path()).find("_x"), std::string::npos);

  InitRepo();
  write(legacy);
  Sh("git -C " + ws_ + " add -A && git -C " + ws_ + " commit -qm rules");
  ASSERT_TRUE(*w_->CleanLegacyRules(ctx_));
  EXPECT_EQ(Subject(), "Orim AI: remove the retired built-in nightly-reflect rule");
  EXPECT_EQ(Slurp(Path()), *RulesText(json::List{other}));

  // One added sentence makes the prompt differ from the built-in one, so the rule stays and the
  // reason is logged.
  write(legacy.With("prompt", prompt + " And more."));
  EXPECT_FALSE(*w_->CleanLegacyRules(ctx_));
  std::lock_guard l(mu_);
  EXPECT_NE(std::find(log_.begin(), log_.end(),
                      "rules: kept nightly-reflect in " + Path() + ": it was edited, so it is yours now"),
            log_.end());
}

TEST(RulesText, Forms) {
  // An empty list stays on one line, and an element that is not an object passes through
  // unchanged.
  EXPECT_EQ(*RulesText({}), "{\n  \"rules\": []\n}\n");
  EXPECT_EQ(*RulesText({json::Value("x")}), "{\n  \"rules\": [\n    \"x\"\n  ]\n}\n");
}

}  // namespace
}  // namespace orim::wiki::testing
