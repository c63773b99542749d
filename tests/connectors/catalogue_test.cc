#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/catalogue.h"
#include "connectors/entries.h"
#include "json/json.h"

namespace orim::connectors {
namespace {

std::string J(const json::Value& v) { return json::Marshal(v).value_or("<invalid>"); }

const json::Value& FieldOf(const json::Value& tmpl, const std::string& key) {
  for (const auto& f : *tmpl["fields"].IfList()) {
    if (f["key"].Str() == key) return f;
  }
  static const json::Value none;
  return none;
}

TEST(Catalogue, OrderAndJSONForms) {
  const std::vector<std::string> want = {
      "github", "cloudflare", "cloudflare-docs", "supabase", "huggingface", "context7",
      "google", "notion", "mcp-atlassian", "monday", "figma", "webflow", "stripe",
      "brave-search", "playwright", "filesystem", "postgres"};
  json::Obj cat = CatalogueJSON();
  ASSERT_EQ(cat.size(), 1u);
  const json::List& list = *cat.Val("templates").IfList();
  ASSERT_EQ(list.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const json::Value& t = list[i];
    SCOPED_TRACE(want[i]);
    EXPECT_EQ(t["id"].Str(), want[i]);
    EXPECT_EQ(J(t["version"]), "1");
    ASSERT_TRUE(t["fields"].IsList());
    EXPECT_EQ(t.Get("includes") != nullptr, want[i] == "google");
    const json::Obj& tr = *t["transport"].IfObj();
    if (t["category"].Str() == "remote") {
      EXPECT_EQ(tr.size(), 1u);
      EXPECT_TRUE(tr.Has("url"));
    } else {
      EXPECT_EQ(tr.size(), 2u);
      EXPECT_TRUE(tr.Has("command") && tr.Has("args"));
    }
  }
  std::vector<std::string> keys;
  for (const auto& m : *list[0].IfObj()) keys.push_back(m.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "version", "name", "category", "auth", "description",
                                            "docs_url", "transport", "fields", "group", "icon", "repo",
                                            "license", "description_fa"}));
  EXPECT_EQ(J(list[3]["fields"]), "[]");
  EXPECT_EQ(J(FieldOf(list[0], "token")),
            R"({"key":"token","label":"Personal access token","secret":true,"required":true,"list":false,)"
            R"("placeholder":"github_pat_…","help":"A fine-grained or classic token with the repository )"
            R"(scopes the agent should have.","check":null,"target":{"type":"header","name":"Authorization",)"
            R"("prefix":"Bearer "}})");
  EXPECT_EQ(J(FieldOf(list[15], "dirs")["target"]), R"({"type":"arg","prefix":""})");
  EXPECT_EQ(J(FieldOf(list[15], "dirs")["check"]), R"("abspath")");
  EXPECT_EQ(J(FieldOf(list[7], "token")["target"]), R"({"type":"env","name":"NOTION_TOKEN"})");
  EXPECT_EQ(J(list[14]["transport"]),
            R"({"command":"npx","args":["-y","@playwright/mcp@0.0.84","--headless","--isolated"]})");
  EXPECT_NE(J(list[4]["transport"]["url"]).find("/mcp?login"), std::string::npos);
  // context7's key is secret but optional: the template stays "none".
  EXPECT_EQ(list[5]["auth"].Str(), "none");
  EXPECT_FALSE(FieldOf(list[5], "api_key")["required"].Bool());
  EXPECT_EQ(list[6]["includes"].IfList()->at(1)["package"].Str(), "analytics-mcp@0.8.0");
  EXPECT_EQ(list[6]["includes"].IfList()->size(), 3u);
  EXPECT_EQ(list[0]["description_fa"].Str(),
            "مخزنها، مسئلهها، درخواستهای ادغام و جستجوی کد، از سرور میزبانیشدهٔ خود GitHub.");
}

TEST(Catalogue, Names) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{"a", true}, {"my-server_2", true}, {std::string(64, 'x'), true}, {std::string(65, 'x'), false},
               {"", false}, {"has space", false}, {"line\n", false}, {"ünï", false}};
  for (const auto& c : cases) EXPECT_EQ(ValidName(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace orim::connectors
