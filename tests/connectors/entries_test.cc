/*
 * Turns connector templates and form values into server entries and checks the result as exact
 * text. Rows of the big table go through BuildText, which folds an entry, a set of field errors
 * and a plain error into one string, so success and refusal are compared the same way. Since whole
 * JSON strings are compared, key order and the package versions in the arguments are part of what
 * is checked. The other tests read a stored entry back into form values, pick a free name and look
 * at the order of field errors.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "connectors/entries.h"
#include "json/json.h"

namespace orim::connectors {
namespace {

std::string J(const json::Value& v) { return json::Marshal(v).value_or("<invalid>"); }
// EXPECT_TRUE reports a bad literal but does not stop the test, so the return repeats the check
// and falls back to an empty object instead of reading a failed parse.
json::Obj O(std::string_view text) {
  auto v = json::ParseJSON(text);
  EXPECT_TRUE(v && v->IsObj()) << text;
  return v && v->IsObj() ? *v->IfObj() : json::Obj{};
}

// Build's answer as text: the entry, or the field errors as JSON, or the
// error text.
std::string BuildText(std::string_view id, std::string_view values, std::string_view old = "") {
  // An empty old stands for a new entry: Build then gets a null pointer, not a pointer to an empty
  // object.
  json::Obj o = old.empty() ? json::Obj{} : O(old);
  auto r = Build(id, O(values), old.empty() ? nullptr : &o);
  if (r) return J(*r);
  // The typed error is looked for before the plain text, so a row wanting "errors {...}" also
  // proves that the error came back as FieldErrors.
  if (const auto* f = As<FieldErrors>(r.error())) return "errors " + f->MarshalJSON();
  return "error " + r.error().What();
}

// In the edit rows the old entry carries masked secrets such as {"set":true}, and a secret that is
// kept comes out as null. An absent or null value keeps it, while an empty string drops an
// optional one: confluence_token "" removes CONFLUENCE_API_TOKEN though it was set. Plain fields
// are not carried over from the old entry, so editing only jira_token reports jira_url and
// jira_username as required.
TEST(Build, Table) {
  // Left without the closing bracket so that each row can append its own folders and then close
  // the array.
  const std::string fsArgs = R"("args":["-y","@modelcontextprotocol/server-filesystem@2.1.0")";
  struct Case {
    std::string name, id, values, old, want;
  } cases[] = {
      {"github token trimmed", "github", R"({"token":" t "})", "",
       R"({"type":"http","url":"https://api.githubcopilot.com/mcp/","headers":{"Authorization":"Bearer t"},)"
       R"("template":{"id":"github","version":1},"enabled":true})"},
      {"filesystem one string", "filesystem", R"({"dirs":"/srv/a"})", "",
       R"({"command":"npx",)" + fsArgs + R"(,"/srv/a"],"template":{"id":"filesystem","version":1},"enabled":true})"},
      {"filesystem blank dropped", "filesystem", R"({"dirs":["/a"," ","/b"]})", "",
       R"({"command":"npx",)" + fsArgs + R"(,"/a","/b"],"template":{"id":"filesystem","version":1},"enabled":true})"},
      {"filesystem relative", "filesystem", R"({"dirs":["rel"]})", "", R"(errors {"dirs":"must be an absolute paths"})"},
      {"filesystem tab", "filesystem", "{\"dirs\":\"/a\\tb\"}", "",
       R"(errors {"dirs":"must not contain control characters"})"},
      {"filesystem relative with tab", "filesystem", "{\"dirs\":[\"a\\tb\"]}", "",
       R"(errors {"dirs":"must not contain control characters"})"},
      {"filesystem missing", "filesystem", "{}", "", R"(errors {"dirs":"required"})"},
      {"filesystem not a list", "filesystem", R"({"dirs":5})", "", R"(errors {"dirs":"must be a list of strings"})"},
      {"playwright", "playwright", "{}", "",
       R"({"command":"npx","args":["-y","@playwright/mcp@0.0.84","--headless","--isolated"],)"
       R"("template":{"id":"playwright","version":1},"enabled":true})"},
      {"cloudflare oauth", "cloudflare", "{}", "",
       R"({"type":"http","url":"https://mcp.cloudflare.com/mcp","auth":"oauth",)"
       R"("template":{"id":"cloudflare","version":1},"enabled":true})"},
      {"google refused", "google", R"({"x":1})", "",
       R"x(errors {"template":"the Google connector is set up from its own card (Settings › Connectors › Google)"})x"},
      {"unknown template", "nope", "{}", "", "error unknown template nope"},
      {"notion unknown field first", "notion", R"({"zz":"1","token":5})", "",
       R"(errors {"zz":"unknown field","token":"must be a string"})"},
      {"edit keeps a set secret", "notion", "{}",
       R"({"command":"npx","env":{"NOTION_TOKEN":{"set":true,"hint":null}}})",
       R"({"command":"npx","args":["-y","@notionhq/notion-mcp-server@2.6.1"],"env":{"NOTION_TOKEN":null},)"
       R"("template":{"id":"notion","version":1},"enabled":true})"},
      {"edit unset secret required", "notion", "{}", R"({"env":{"NOTION_TOKEN":{"set":false}}})",
       R"(errors {"token":"required"})"},
      {"empty optional secret drops", "mcp-atlassian",
       R"({"jira_url":"https://x","jira_username":"u","confluence_token":""})",
       R"({"env":{"JIRA_API_TOKEN":{"set":true},"CONFLUENCE_API_TOKEN":{"set":true}}})",
       R"({"command":"uvx","args":["mcp-atlassian@0.23.1"],"env":{"JIRA_URL":"https://x","JIRA_USERNAME":"u",)"
       R"("JIRA_API_TOKEN":null},"template":{"id":"mcp-atlassian","version":1},"enabled":true})"},
      {"null optional secret keeps", "mcp-atlassian",
       R"({"jira_url":"https://x","jira_username":"u","confluence_token":null})",
       R"({"env":{"JIRA_API_TOKEN":{"set":true},"CONFLUENCE_API_TOKEN":{"set":true}}})",
       R"({"command":"uvx","args":["mcp-atlassian@0.23.1"],"env":{"JIRA_URL":"https://x","JIRA_USERNAME":"u",)"
       R"("JIRA_API_TOKEN":null,"CONFLUENCE_API_TOKEN":null},"template":{"id":"mcp-atlassian","version":1},)"
       R"("enabled":true})"},
      {"atlassian edit with only a token", "mcp-atlassian", R"({"jira_token":"new"})",
       R"({"env":{"JIRA_URL":{"set":true},"JIRA_USERNAME":{"set":true},"JIRA_API_TOKEN":{"set":true}}})",
       R"(errors {"jira_url":"required","jira_username":"required"})"},
      {"context7 optional", "context7", "{}", "",
       R"({"type":"http","url":"https://mcp.context7.com/mcp","template":{"id":"context7","version":1},"enabled":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildText(c.id, c.values, c.old), c.want) << c.name;
}

TEST(ValuesOf, ReadsBack) {
  const Template* fs = FindTemplate("filesystem");
  // One argument is fewer than the two the template itself puts first, so no folder can follow;
  // the list is empty but still present.
  auto v = ValuesOf(*fs, O(R"({"args":["-y"]})"));
  EXPECT_EQ(J(v.Values), R"({"dirs":[]})");
  // The first two arguments belong to the template and are skipped. The number 5 is not a string
  // and reads as "", yet it keeps its place in the list.
  v = ValuesOf(*fs, O(R"({"args":["-y","@modelcontextprotocol/server-filesystem@2.1.0","/a",5]})"));
  EXPECT_EQ(J(v.Values), R"({"dirs":["/a",""]})");
  const Template* gh = FindTemplate("github");
  v = ValuesOf(*gh, O(R"({"headers":{"Authorization":"Bearer t"}})"));
  EXPECT_TRUE(v.Keys.empty());  // the only field is a secret header
  const Template* at = FindTemplate("mcp-atlassian");
  // A masked JIRA_USERNAME and the absent Confluence fields read as empty strings. The API token
  // is left out altogether, even though this entry holds it as plain text.
  v = ValuesOf(*at, O(R"({"env":{"JIRA_URL":"https://x","JIRA_USERNAME":{"set":true},"JIRA_API_TOKEN":"s"}})"));
  EXPECT_EQ(J(v.Values), R"({"jira_url":"https://x","jira_username":"","confluence_url":"","confluence_username":""})");
}

TEST(UniqueName, Counts) {
  std::set<std::string> taken = {"github", "github-2"};
  auto in = [&](const std::string& n) { return taken.contains(n); };
  EXPECT_EQ(UniqueName("github", in), "github-3");
  EXPECT_EQ(UniqueName("notion", in), "notion");
}

// Setting b a second time replaces its message but keeps its first position, so b still stands
// before a. Text leaves the angle brackets as they are, while the JSON form escapes them.
TEST(FieldErrors, OrderAndText) {
  FieldErrors f;
  f.Set("b", "one");
  f.Set("a", "<two>");
  f.Set("b", "three");
  EXPECT_EQ(f.Text(), "b: three; a: <two>");
  EXPECT_EQ(f.MarshalJSON(), R"({"b":"three","a":"\u003ctwo\u003e"})");
}

}  // namespace
}  // namespace orim::connectors
