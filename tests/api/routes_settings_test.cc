// The settings routes over a real listener: the schema, one section's
// values and changes (change detection, field errors, re-authentication,
// secrets), the engine settings with their typed body, and a change that
// was stored but could not be applied.
#include <gtest/gtest.h>

#include "api/routes_fixture.h"
#include "api/settings.h"
#include "auth/secret.h"
#include "registry/registry.h"

namespace orim::api::testing {
namespace {

class SettingsRoutesTest : public OwnerRoutesTest {
 public:
  // Lets the sign-in's re-authentication window pass.
  void Stale() { api_clocks_.AdvanceSeconds(700); }
  void Reauth() {
    auto a = As("POST", "/api/reauth", std::string(R"({"password": ")") + kPassword + R"("})");
    ASSERT_EQ(a.status, 200) << a.body;
  }
  json::Value Stored(const std::string& key) {
    auto v = reg_->Get(ctx_, {key});
    return v ? v->Val(key) : json::Value("<error>");
  }
  // The settings events published since the last call.
  int Events() {
    int n = 0;
    while (auto ev = bus_->C.TryRecv()) n += ev->Type() == "settings";
    return n;
  }
  void Listen() { bus_ = st_->Bus.Subscribe(); }

  std::shared_ptr<bus::Subscription> bus_;
};

TEST_F(SettingsRoutesTest, SchemaListsTheSevenSectionsInOrder) {
  auto a = As("GET", "/api/config/schema");
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value v = JSON(a);
  std::vector<std::string> ids;
  for (const json::Value& s : *v["sections"].IfList()) {
    ids.push_back(std::string(s["id"].Str()));
    EXPECT_EQ(Keys(s), (std::vector<std::string>{"id", "label", "help", "fields"}));
    for (const json::Value& f : *s["fields"].IfList()) {
      EXPECT_EQ(Keys(f), (std::vector<std::string>{"key", "type", "secret", "secret_leaves", "apply", "sensitive",
                                                   "section", "label", "help", "internal", "choices", "default"}))
          << f["key"].Str();
      EXPECT_EQ(f["section"].Str(), s["id"].Str());
      EXPECT_FALSE(f["internal"].Bool());
    }
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"identity", "engine", "kelmo", "guardrails", "connectors", "bridges",
                                           "network"}));
  EXPECT_NE(a.body.find(R"({"id":"engine","label":"Tasks","help":"How many tasks run, when, and the kill switch.",)"
                        R"("fields":[{"key":"max_tasks","type":"int","secret":false,"secret_leaves":false,)"),
            std::string::npos)
      << a.body;
  // A secret shows no default; a field without choices shows null.
  EXPECT_NE(a.body.find(R"("key":"bridges.telegram.token","type":"str","secret":true,)"), std::string::npos);
  for (const json::Value& s : *v["sections"].IfList()) {
    for (const json::Value& f : *s["fields"].IfList()) {
      const std::string key(f["key"].Str());
      if (key == "bridges.telegram.token") { EXPECT_TRUE(f["default"].IsNull()); }
      if (key == "max_tasks") { EXPECT_TRUE(f["choices"].IsNull()); }
      if (key == "update.channel") { EXPECT_EQ(f["choices"], json::Value(json::List{"stable"})); }
      if (key == "bridges.telegram.chat_id") { EXPECT_TRUE(f["sensitive"].Bool()); }
    }
  }
  // Internal settings never show.
  EXPECT_EQ(a.body.find("setup.progress"), std::string::npos);
  EXPECT_EQ(a.body.find("kelmo.refresh_token"), std::string::npos);
}

TEST_F(SettingsRoutesTest, SectionValuesKeepTheRegistryOrderUnescaped) {
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"owner.name", "<Sara & co>"}}));
  auto a = As("GET", "/api/config/identity");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.body.starts_with(R"({"needs_reentry":[],"section":"identity","values":{"owner.name":"<Sara & co>",)"))
      << a.body;
  EXPECT_EQ(Keys(JSON(a)["values"]),
            (std::vector<std::string>{"owner.name", "owner.language", "owner.timezone"}));
}

TEST_F(SettingsRoutesTest, PatchCases) {
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"max_tasks", 4}}));
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"bridges.telegram.token", "123:abc"}}));
  const json::Value token_status = Stored("bridges.telegram.token");
  ASSERT_TRUE(token_status.IsObj());
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"mcp.servers",
                                            json::Obj{{"docs", json::Obj{{"url", "https://a.example/mcp"},
                                                                         {"enabled", true}}}}}}));
  const std::string deny_before = *encodeJSON(Stored("guardrails.deny"));
  Stale();  // nothing below may need a recent sign-in unless it says so
  Listen();
  struct Case {
    const char* name;
    const char* section;
    std::string body;
    int status;
    std::string want;  // the whole answer, or its start when it ends with '*'
    int events;        // settings events published
  } cases[] = {
      {"unknown section", "nope", R"({"a": 1})", 404, R"({"detail":"unknown section"})", 0},
      {"same number", "engine", R"({"max_tasks": 4})", 200, R"({"changed":[],"needs_reentry":[],"scopes":{},)"
                                                             R"("section":"engine","values":{"max_tasks":4,*)",
       0},
      {"same number as a float", "engine", R"({"max_tasks": 4.0})", 200, R"({"changed":[],*)", 0},
      {"a key of another section", "engine", R"({"owner.timezone": "UTC"})", 422,
       R"({"errors":{"owner.timezone":"not a setting of the engine section"}})", 0},
      {"a refused value", "engine", R"({"max_tasks": 99, "night": "x"})", 422,
       R"j({"errors":{"max_tasks":"max_tasks must be 1-15","night":"night must be HH:MM-HH:MM (00:00-23:59)"}})j", 0},
      {"not an object", "engine", "[1]", 422,
       R"({"detail":[{"type":"dict_type","loc":["body"],"msg":"Input should be a valid dictionary","input":[1]}]})",
       0},
      {"the secret's status sent back", "bridges",
       R"({"bridges.telegram.token": )" + *encodeJSON(token_status) + "}", 200, R"({"changed":[],*)", 0},
      {"a sensitive secret cleared", "bridges", R"({"bridges.telegram.token": null})", 403,
       R"({"detail":"reauth_required"})", 0},
      {"a sensitive list", "guardrails", R"({"guardrails.deny": ["rm -rf"]})", 403, R"({"detail":"reauth_required"})",
       0},
      {"the mirrored chat", "bridges", R"({"bridges.telegram.chat_id": -100123})", 403,
       R"({"detail":"reauth_required"})", 0},
      {"a connector turned off", "connectors",
       R"({"mcp.servers": {"docs": {"url": "https://a.example/mcp", "enabled": false}}})", 200,
       R"({"changed":["mcp.servers"],"needs_reentry":[],"scopes":{"mcp.servers":"new_runs"},*)", 1},
      {"a connector moved", "connectors",
       R"({"mcp.servers": {"docs": {"url": "https://b.example/mcp", "enabled": false}}})", 403,
       R"({"detail":"reauth_required"})", 0},
      {"a plain change", "engine", R"({"max_tasks": 6})", 200,
       R"({"changed":["max_tasks"],"needs_reentry":[],"scopes":{"max_tasks":"live"},"section":"engine",)"
       R"("values":{"max_tasks":6,*)",
       1},
  };
  for (const Case& c : cases) {
    auto a = As("PATCH", std::string("/api/config/") + c.section, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    std::string want = c.want;
    if (want.ends_with('*')) {
      want.pop_back();
      EXPECT_TRUE(a.body.starts_with(want)) << c.name << ": " << a.body;
    } else {
      EXPECT_EQ(a.body, want) << c.name;
    }
    EXPECT_EQ(Events(), c.events) << c.name;
  }
  // The refusals wrote nothing.
  EXPECT_TRUE(Stored("bridges.telegram.token")["set"].Bool());
  EXPECT_EQ(*encodeJSON(Stored("guardrails.deny")), deny_before);
  EXPECT_TRUE(Stored("bridges.telegram.chat_id").IsNull());
  EXPECT_EQ(*encodeJSON(Stored("mcp.servers")), R"({"docs":{"enabled":false,"url":"https://a.example/mcp"}})");

  // After the password again, the same requests pass.
  Reauth();
  auto deny = As("PATCH", "/api/config/guardrails", R"({"guardrails.deny": ["rm -rf"]})");
  EXPECT_EQ(deny.status, 200) << deny.body;
  EXPECT_TRUE(deny.body.starts_with(R"({"changed":["guardrails.deny"],)")) << deny.body;
  auto cleared = As("PATCH", "/api/config/bridges", R"({"bridges.telegram.token": null})");
  EXPECT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_FALSE(Stored("bridges.telegram.token")["set"].Bool());
  // Null for a plain setting is a change: back to its default.
  auto reset = As("PATCH", "/api/config/engine", R"({"max_tasks": null})");
  EXPECT_TRUE(reset.body.starts_with(R"({"changed":["max_tasks"],)")) << reset.body;
}

TEST_F(SettingsRoutesTest, ClearASecret) {
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"bridges.telegram.token", "123:abc"}}));
  auto none = As("DELETE", "/api/config/secret/max_tasks");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, R"({"detail":"not a secret setting"})");
  EXPECT_EQ(As("DELETE", "/api/config/secret/kelmo.refresh_token").body, R"({"detail":"not a secret setting"})");
  auto a = As("DELETE", "/api/config/secret/bridges.telegram.token");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.body.starts_with(R"({"changed":["bridges.telegram.token"],"scopes":{"bridges.telegram.token":)"
                                 R"("bridge:telegram"},"status":{"set":false,)"))
      << a.body;
  Stale();
  EXPECT_EQ(As("DELETE", "/api/config/secret/bridges.telegram.token").body, R"({"detail":"reauth_required"})");
}

TEST_F(SettingsRoutesTest, EngineSettings) {
  Stale();  // none of the three needs a recent sign-in
  const std::string before = As("GET", "/api/settings").body;
  ASSERT_TRUE(before.starts_with(R"({"killed":false,"max_tasks":)")) << before;
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {"nothing", "{}", 200, before},
      {"one-digit hour", R"({"night": "22:00-7:00"})", 422,
       R"j({"detail":[{"type":"value_error","loc":["body","night"],"msg":"Value error, night must be HH:MM-HH:MM )j"
       R"j((00:00-23:59)","input":"22:00-7:00","ctx":{"error":{}}}]})j"},
      {"above the registry's bound", R"({"max_tasks": 16})", 422, R"({"errors":{"max_tasks":"max_tasks must be 1-15"}})"},
      {"a null night", R"({"night": null, "max_tasks": "5"})", 200,
       R"({"killed":false,"max_tasks":5,"night":)" + *encodeJSON((*json::ParseJSON(before))["night"]) + "}"},
      {"all three", R"({"night": "22:00-07:00", "killed": "yes", "max_tasks": 2.0})", 200,
       R"({"killed":true,"max_tasks":2,"night":"22:00-07:00"})"},
  };
  for (const Case& c : cases) {
    auto a = As("PATCH", "/api/settings", c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.want) << c.name;
  }
  EXPECT_EQ(As("GET", "/api/settings").body, R"({"killed":true,"max_tasks":2,"night":"22:00-07:00"})");
}

// The change is stored and announced before the engine applies it: a
// failure there must not read as if nothing had changed.
class RefusingEngine : public Engine {
 public:
  explicit RefusingEngine(Engine* e) : e_(e) {}
  Result<void> ApplySettings(const base::Context&, const json::Obj&, const json::Obj&) override {
    return Fail(orim::Error("runner: gone"));
  }
  Result<json::Value> ClaudeCheck(const base::Context& ctx) override { return e_->ClaudeCheck(ctx); }
  Result<json::Value> Doctor(const base::Context& ctx, bool fresh) override { return e_->Doctor(ctx, fresh); }
  HealthInfo Health() override { return e_->Health(); }
  Result<json::Obj> Status(const base::Context& ctx) override { return e_->Status(ctx); }

 private:
  Engine* e_;
};

class RefusingFace : public daemon::CoreFace {
 public:
  explicit RefusingFace(core::Core* c)
      : CoreFace(CoreFace::Of(*c)), engine_(this) {}
  Engine* AsEngine() override { return &engine_; }

 private:
  RefusingEngine engine_;
};

TEST_F(SettingsRoutesTest, StoredButNotApplied) {
  api_.UseCore(std::make_shared<RefusingFace>(core_.get()));
  Listen();
  auto a = As("PATCH", "/api/settings", R"({"killed": true})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, R"({"detail":"the settings were saved but not applied: runner: gone"})");
  EXPECT_EQ(Stored("killed"), json::Value(true));
  EXPECT_EQ(Events(), 1);
}

TEST(PyEqual, Table) {
  auto num = [](const char* t) { return json::Value(json::Number{t}); };
  struct Case {
    const char* name;
    json::Value a, b;
    bool equal;
  } cases[] = {
      {"int and float", 5, num("5.0"), true},
      {"float text and int", num("5.0"), 5, true},
      {"true and one", true, 1, true},
      {"false and zero text", false, num("0"), true},
      {"text and number", "5", 5, false},
      {"number and text", 5, "5", false},
      {"beyond a double, at 256 bits", num("1.0000000000000000000000000000001"), num("1"), false},
      {"exponent forms", num("1e2"), num("100.0"), true},
      {"unparsable number text", num("0x10"), num("0x10"), false},
      {"null", json::Value(), json::Value(), true},
      {"null and zero", json::Value(), 0, false},
      {"lists item by item", json::List{1, "a"}, json::List{num("1.0"), "a"}, true},
      {"lists of other lengths", json::List{1}, json::List{1, 1}, false},
      {"objects in any order", json::Obj{{"a", 1}, {"b", true}}, json::Obj{{"b", 1}, {"a", 1}}, true},
      {"objects with a missing member", json::Obj{{"a", 1}}, json::Obj{{"b", 1}}, false},
      {"texts by bytes", "é", "é", true},
  };
  for (const Case& c : cases) EXPECT_EQ(pyEqual(c.a, c.b), c.equal) << c.name;
}

}  // namespace
}  // namespace orim::api::testing
