/*
 * Checks the built-in connector templates through their JSON form, where the order of templates
 * and of keys becomes visible. The first test fixes the sequence of ids and compares samples of
 * fields, targets and transports as exact text. The second turns each Persian description into
 * code points and scans it for words written without their non-joiner. The last tries candidate
 * names against ValidName.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/catalogue.h"
#include "connectors/entries.h"
#include "json/json.h"

namespace orim::connectors {
namespace {

// A value that can't be marshalled becomes "<invalid>", so it fails as a text mismatch and does
// not end the test.
std::string J(const json::Value& v) { return json::Marshal(v).value_or("<invalid>"); }

// The result refers into tmpl, so the template must outlive it. For an unknown key it refers to a
// static empty value, which stays valid after the return.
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
  // Must hold before the loop, which indexes list by the positions of want.
  ASSERT_EQ(list.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const json::Value& t = list[i];
    SCOPED_TRACE(want[i]);
    EXPECT_EQ(t["id"].Str(), want[i]);
    EXPECT_EQ(J(t["version"]), "1");
    ASSERT_TRUE(t["fields"].IsList());
    // The key has to be absent from the other templates, not present with an empty list.
    EXPECT_EQ(t.Get("includes") != nullptr, want[i] == "google");
    const json::Obj& tr = *t["transport"].IfObj();
    // The category decides the shape of the transport. Comparing the size as well catches a stray
    // key from the other shape.
    if (t["category"].Str() == "remote") {
      EXPECT_EQ(tr.size(), 1u);
      EXPECT_TRUE(tr.Has("url"));
    } else {
      EXPECT_EQ(tr.size(), 2u);
      EXPECT_TRUE(tr.Has("command") && tr.Has("args"));
    }
  }
  // Keys are collected in iteration order, so moving one in the output fails the test even if its
  // value is unchanged.
  std::vector<std::string> keys;
  for (const auto& m : *list[0].IfObj()) keys.push_back(m.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "version", "name", "category", "auth", "description",
                                            "docs_url", "transport", "fields", "group", "icon", "repo",
                                            "license", "description_fa"}));
  // The indexes from here on are positions in want, such as 3 for supabase, 7 for notion and 15
  // for filesystem. Inserting a template shifts those after it.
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
            "مخزن‌ها، مسئله‌ها، درخواست‌های ادغام و جستجوی کد، از سرور میزبانی‌شدهٔ خود GitHub.");
}

// The code points of a UTF-8 text.
std::u32string Decode(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length, and 0x7F >> n keeps its payload bits. For the bytes D9 85, n
    // is 2 and the mask 0x1F, so 0x19 shifted by 6 and joined with 0x05 gives U+0645.
    const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// Persian spelling keeps the verb prefix mi- and the plural -ha apart from
// their word with a zero-width non-joiner: "می‌شوی", "مخزن‌ها", never
// "میشوی" or "مخزنها".
TEST(Catalogue, PersianDescriptionsKeepTheirNonJoiners) {
  // Letters that join the letter after them (every Arabic-script letter but
  // ا د ذ ر ز ژ و and ة).
  const std::u32string nonJoining = U"\u0627\u062F\u0630\u0631\u0632\u0698\u0648\u0622\u0629\u06C0";
  const auto joins = [&](char32_t c) {
    return c >= 0x0621 && c <= 0x06FF && nonJoining.find(c) == std::u32string::npos;
  };
  // The non-joiner U+200C lies outside this range, so it counts as a break between words, and
  // correctly written forms pass both checks below.
  const auto letter = [](char32_t c) { return c >= 0x0621 && c <= 0x06FF; };
  json::Obj cat = CatalogueJSON();
  for (const auto& t : *cat.Val("templates").IfList()) {
    const std::u32string d = Decode(std::string(t["description_fa"].Str()));
    SCOPED_TRACE(t["id"].Str());
    const auto wordEnds = [&](size_t at) { return at >= d.size() || !letter(d[at]); };
    // Written as i + 2 < size because size - 2 would wrap around for a very short text. The bound
    // covers d[i + 2]; position i + 3 is only reached through wordEnds, which tests the size
    // itself.
    for (size_t i = 0; i + 2 < d.size(); ++i) {
      const bool start = i == 0 || !letter(d[i - 1]);
      // "می" at a word's start, then a letter of the word (but "میزبان",
      // host, is a word of its own).
      const bool host = d.compare(i, 6, U"\u0645\u06CC\u0632\u0628\u0627\u0646") == 0;
      EXPECT_FALSE(start && !host && d[i] == U'\u0645' && d[i + 1] == U'\u06CC' && letter(d[i + 2])) << "at " << i;
      // A joining letter, then "ها" or "های" that ends the word.
      const bool plural = d[i] == U'\u0647' && d[i + 1] == U'\u0627' &&
                          (wordEnds(i + 2) || (d[i + 2] == U'\u06CC' && wordEnds(i + 3)));
      EXPECT_FALSE(i > 0 && joins(d[i - 1]) && plural) << "at " << i;
    }
  }
}

TEST(Catalogue, Names) {
  // Lengths from 1 to 64 pass: 64 characters are accepted and 65 refused. The trailing newline
  // must be refused as well, which a pattern whose end anchor tolerates a final newline would
  // miss.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{"a", true}, {"my-server_2", true}, {std::string(64, 'x'), true}, {std::string(65, 'x'), false},
               {"", false}, {"has space", false}, {"line\n", false}, {"ünï", false}};
  for (const auto& c : cases) EXPECT_EQ(ValidName(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace orim::connectors
