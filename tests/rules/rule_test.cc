/*
 * Feeds literal JSON to the rule validator and its helpers and compares the exact field and
 * message reported. Single rules go through Validate, whole lists through ValidateRules, and the
 * remaining tests use the validated rule object, the cleaning of lists and the recognition of an
 * older built-in rule. No engine, clock or store is started; the only collaborator is a small
 * agent finder.
 */
#include "json_text.h"
#include <gtest/gtest.h>

#include <string>

#include "rules/rule.h"

namespace orim::rules {
namespace {

using testing::J;

// Knows a single slug, so "ann" passes the agent check and "bob" is reported as unknown.
AgentFinder OnlyAnn() {
  return [](const std::string& slug) -> std::optional<store::Agent> {
    if (slug != "ann") return std::nullopt;
    store::Agent a;
    a.ID = 4;
    a.Slug = "ann";
    return a;
  };
}

// Each row expects one error, or none. The rows pin the edges: a timeout of 1 or 600 passes while
// 0.5 and 601 fail, a null title passes but a null timeout does not, and an empty list is accepted
// as match where a string is refused. A schedule rule may carry a check in place of a prompt.
TEST(Validate, Table) {
  // The members without their braces, so a row can append one more key before closing the object.
  const std::string base = R"("id": "a", "kind": "schedule", "cron": "0 9 * * *", "prompt": "p")";
  struct {
    std::string rule;
    const char* field;  // nullptr: valid
    // nullptr beside a set field means only the field is compared, as for the unclosed regex "(a".
    const char* msg;
  } cases[] = {
      {"{" + base + "}", nullptr, nullptr},
      {"[1]", "rule", "must be an object"},
      {R"({"id": "a", "kind": "Schedule", "cron": "0 9 * * *", "prompt": "p"})", "kind",
       "unknown kind 'Schedule' (schedule|event)"},
      {R"({"id": "a", "cron": "0 9 * * *", "prompt": "p"})", "kind", "unknown kind None (schedule|event)"},
      {R"({"id": "a", "kind": "schedule", "cron": "0 9 * * *", "check": "true"})", nullptr, nullptr},
      {R"({"id": "a", "kind": "event", "check": "true"})", "check", "check and notify are for schedule rules"},
      {R"({"id": "a", "kind": "event", "prompt": "p", "notify": true})", "check",
       "check and notify are for schedule rules"},
      {"{" + base + R"(, "timeout": 600})", nullptr, nullptr},
      {"{" + base + R"(, "timeout": 1})", nullptr, nullptr},
      {"{" + base + R"(, "timeout": 0.5})", "timeout", "must be a number of seconds between 1 and 600"},
      {"{" + base + R"(, "timeout": 601})", "timeout", "must be a number of seconds between 1 and 600"},
      {"{" + base + R"(, "timeout": "30"})", "timeout", "must be a number of seconds between 1 and 600"},
      {"{" + base + R"(, "timeout": true})", "timeout", "must be a number of seconds between 1 and 600"},
      {"{" + base + R"(, "timeout": null})", "timeout", "must be a number of seconds between 1 and 600"},
      {"{" + base + R"(, "cooldown": 0})", nullptr, nullptr},
      {"{" + base + R"(, "cooldown": -1})", "cooldown", "must be a number of seconds >= 0"},
      {"{" + base + R"(, "cooldown": null})", "cooldown", "must be a number of seconds >= 0"},
      {"{" + base + R"(, "agent": ""})", nullptr, nullptr},
      {"{" + base + R"(, "agent": 3})", "agent", "must be a sub-agent slug"},
      {"{" + base + R"(, "agent": "bob"})", "agent", "unknown agent 'bob'"},
      {"{" + base + R"(, "agent": "ann"})", nullptr, nullptr},
      {"{" + base + R"(, "title": null})", nullptr, nullptr},
      {"{" + base + R"(, "title": 5})", "title", "must be a str"},
      {"{" + base + R"(, "batch": "yes"})", "batch", "must be a bool"},
      {R"({"kind": "schedule", "cron": "0 9 * * *", "prompt": "p"})", "id", "required"},
      {R"({"id": "a", "kind": "schedule", "cron": "0 9 * * *"})", "prompt", "required"},
      {R"({"id": "a", "kind": "schedule", "cron": "0 9 * *", "prompt": "p"})", "cron",
       "cron needs 5 fields: '0 9 * *'"},
      {"{" + base + R"(, "group": "g"})", "group",
       "group is for watcher (check) rules; a task can call send_to_group itself"},
      {R"({"id": "e", "kind": "event", "prompt": "p", "match": {"text": {"regex": "(a"}}})", "match.text", nullptr},
      {R"({"id": "e", "kind": "event", "prompt": "p", "match": {"x": {"eq": 1}}})", "match.x",
       "unknown condition {'eq': 1}"},
      {R"({"id": "e", "kind": "event", "prompt": "p", "match": {"x": {"in": 5}}})", "match.x",
       "argument of type 'int' is not iterable"},
      {R"({"id": "e", "kind": "event", "prompt": "p", "match": []})", nullptr, nullptr},
      {R"({"id": "e", "kind": "event", "prompt": "p"})", nullptr, nullptr},
      {R"({"id": "e", "kind": "event", "prompt": "p", "match": "x"})", "match", "must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    auto r = Validate(J(c.rule), OnlyAnn());
    if (c.field == nullptr) {
      ASSERT_TRUE(r) << r.error().What();
      continue;
    }
    // Leaves the test if the rule was accepted, because the lines below read r.error().
    ASSERT_FALSE(r);
    const RuleError* re = AsRuleError(r.error());
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->Field, c.field);
    if (c.msg) {
      EXPECT_EQ(re->Msg, c.msg);
    }
    // Holds for rows without an expected message too, since both sides come from the same error.
    EXPECT_EQ(r.error().What(), re->Field + ": " + re->Msg);
  }
  // Without a finder every non-empty slug is unknown.
  auto r = Validate(J("{" + base + R"(, "agent": "ann"})"), {});
  EXPECT_EQ(r.error().What(), "agent: unknown agent 'ann'");
}

// Entry 1 is valid, so the reported indexes are 0, 2, 3 and 4. Entry 0 has the same id but failed
// on its kind, and entry 1 is still not called a duplicate; entry 3 is, because entry 1 passed.
// Entry 4 also lacks a prompt, yet only its id is reported: one item per bad rule.
TEST(Validate, ListItemsInOrder) {
  auto items = ValidateRules(J(R"([
    {"id": "a", "kind": "nope", "prompt": "p"},
    {"id": "a", "kind": "event", "prompt": "p"},
    "x",
    {"id": "a", "kind": "event", "prompt": "p"},
    {"id": 5, "kind": "event"}
  ])"),
                             {});
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].ToJSON(), (json::Obj{{"index", 0}, {"id", "a"}, {"field", "kind"},
                                          {"error", "unknown kind 'nope' (schedule|event)"}}));
  // An entry that is not an object has no id to show, so the id is null.
  EXPECT_EQ(items[1].ToJSON(), (json::Obj{{"index", 2}, {"id", nullptr}, {"field", "rule"},
                                          {"error", "must be an object"}}));
  EXPECT_EQ(items[2].ToJSON(), (json::Obj{{"index", 3}, {"id", "a"}, {"field", "id"},
                                          {"error", "duplicate id 'a'"}}));
  // The id is echoed as it was given, a number here, even though its type is the error.
  EXPECT_EQ(items[3].ToJSON(), (json::Obj{{"index", 4}, {"id", 5}, {"field", "id"}, {"error", "must be a str"}}));
  // When the whole value is not a list, there is one item with a null index.
  auto obj = ValidateRules(J("{}"), {});
  ASSERT_EQ(obj.size(), 1u);
  EXPECT_EQ(obj[0].ToJSON(), (json::Obj{{"index", nullptr}, {"id", nullptr}, {"field", "rules"},
                                        {"error", "must be a list"}}));
}

TEST(Validate, PatternsAreCachedPerRule) {
  auto r = Validate(J(R"({"id": "e", "kind": "event", "prompt": "p", "match": {"t": {"regex": "x+"}}})"), {});
  ASSERT_TRUE(r);
  auto a = (*r)->compile("x+"), b = (*r)->compile("x+");
  ASSERT_TRUE(a && b);
  // Equal addresses show that the second call returned the same compiled pattern instead of
  // building another.
  EXPECT_EQ(a->get(), b->get());
  // With returns a changed copy: it shares the compiled patterns, but the new key stays out of the
  // original's Raw.
  auto copy = (*r)->With("batch", false);
  EXPECT_EQ(copy->compile("x+")->get(), a->get());
  EXPECT_EQ(copy->Raw.Val("batch"), json::Value(false));
  EXPECT_FALSE((*r)->Raw.Has("batch"));
}

TEST(Validate, AccessorsAndClean) {
  auto ok = Validate(J(R"({"id": "a", "kind": "schedule", "cron": "* * * * *", "prompt": "p", "timeout": 2.5})"), {});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->num("timeout", 60), 2.5);
  // The key is absent, so the caller's default comes back; timeout above is present, so its
  // default of 60 is ignored.
  EXPECT_EQ((*ok)->num("cooldown", 7), 7);
  // A value of another type reads as the empty string and is not converted to "2.5".
  EXPECT_EQ((*ok)->str("timeout"), "");
  EXPECT_FALSE((*ok)->flag("enabled"));

  // Keys that start with an underscore are dropped, even a bare "_", while "a_b" stays. An entry
  // that is not an object passes through as it is.
  json::List cleaned = CleanRules(*J(R"([{"a_b": 1, "_note": 2, "_": 3, "id": "x"}, "s"])").IfList());
  EXPECT_EQ(json::Value(cleaned), J(R"([{"a_b": 1, "id": "x"}, "s"])"));
}

TEST(Validate, LegacyReflect) {
  // The trailing slashes are trimmed before the path is built, so "/w//" and "/w" name the same
  // root.
  std::string prompt = LegacyReflectPrompt("/w//");
  EXPECT_EQ(prompt,
            "Nightly reflection. Read and follow the reflect skill at /w/Agent/Skills/reflect/SKILL.md "
            "(vault root: /w). Use the day digest below as your record of yesterday's tasks, questions and "
            "answers.");
  // The match is by id: the plain string and the other rule are passed over, which gives index 2.
  json::List list{json::Value("x"), json::Obj{{"id", "other"}}, json::Obj{{"id", "nightly-reflect"}, {"prompt", prompt}}};
  LegacyMatch m = LegacyReflect(list, "/w//");
  EXPECT_EQ(m.index, 2);
  EXPECT_TRUE(m.unchanged);
  // An edited prompt is still found by its id, but unchanged turns false, so a caller can tell an
  // owner's edit from the built-in text.
  list[2] = json::Obj{{"id", "nightly-reflect"}, {"prompt", prompt + " edited"}};
  m = LegacyReflect(list, "/w");
  EXPECT_EQ(m.index, 2);
  EXPECT_FALSE(m.unchanged);
  // An index of -1 means no entry matched.
  EXPECT_EQ(LegacyReflect(json::List{}, "/w").index, -1);
}

}  // namespace
}  // namespace orim::rules
