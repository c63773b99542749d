/*
 * Checks how skills are found, named and opened through a real Wiki over files on disk. The helper
 * test covers front matter and name rules alone, while the SkillsTest cases share one tree built
 * in SetUp. That tree has workspace skills, plug-ins recorded under the test home, and synced
 * account folders, each mixed with entries the listing has to leave out. The listing test pins the
 * order and the fields, and the page test then opens some of the same skills by name.
 */
#include <filesystem>
#include <fstream>

#include "wiki_fixture.h"

namespace orim::wiki::testing {
namespace {

namespace fs = std::filesystem;

// Takes a full path, unlike Put, which works below the workspace. The stream is a temporary, so
// the data is flushed and closed when the statement ends.
void Write(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

TEST(SkillHelpers, Frontmatter) {
  using M = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::string text;
    M want;
  } cases[] = {
      {"none", "# title\nname: x\n", {}},
      {"plain", "---\nname: reflect\ndescription: Look back\n---\nname: body\n", {{"name", "reflect"}, {"description", "Look back"}}},
      {"block", "---\ndescription: >\n  first line\n  second line\n---\n", {{"description", "first line second line"}}},
      {"quotes", "---\na: 'x'\nb: \"y\"\n---", {{"a", "x"}, {"b", "y"}}},
      {"crlf and list", "---\r\ntags:\r\n  - one\r\n  - two\r\n---\r\n", {{"tags", "- one - two"}}},
      {"bare cr", "---\rk: v\r---\r", {{"k", "v"}}},
      {"other lines ignored", "---\n: no\n-bad: x\nok_key-1: yes\n---\n", {{"ok_key-1", "yes"}}},
  };
  // Equality on the whole map also catches extra keys: in "plain", the name line after the closing
  // dashes must not replace "reflect".
  for (const Case& c : cases) EXPECT_EQ(Frontmatter(c.text), c.want) << c.name;
  EXPECT_TRUE(ValidSkillName("a"));
  EXPECT_TRUE(ValidSkillName("tools.lint_2-x"));
  EXPECT_FALSE(ValidSkillName("has space"));
  EXPECT_FALSE(ValidSkillName(".hidden"));
  // All 65 characters are allowed ones, so the length alone causes the refusal.
  EXPECT_FALSE(ValidSkillName(std::string(65, 'a')));
}

class SkillsTest : public WikiTest {
 protected:
  // The base SetUp must run first, since it fills ws_ and home_, which the paths below are built
  // from.
  void SetUp() override {
    WikiTest::SetUp();
    Put("Agent/Skills/reflect/SKILL.md", "---\nname: reflection\ndescription: 'Look back'\n---\n");
    Put("Agent/Skills/plain/SKILL.md", "no front matter\n");
    // The folder name decides here: "spaced" would be a valid name, yet the skill is not listed.
    Put("Agent/Skills/has space/SKILL.md", "---\nname: spaced\n---\n");
    Put("Agent/Skills/nofile/README.md", "x");
    std::string plugins = home_ + "/.claude/plugins";
    std::string tools = dir_.File("plugins/tools");
    std::string other = dir_.File("plugins/other");
    std::string empty = dir_.File("plugins/empty");
    // The part before "@" becomes the plug-in name, so "tools@src" is listed as "tools". "none"
    // has no install entry and adds nothing.
    Write(plugins + "/installed_plugins.json",
          R"({"plugins": {"tools@src": [{"installPath": ")" + tools + R"("}], "other": [{"installPath": ")" + other +
              R"("}], "empty": [{"installPath": ")" + empty + R"("}], "none": []}})");
    Write(tools + "/skills/lint/SKILL.md", "---\ndescription: Lint it\n---\n");
    Write(tools + "/skills/bad name/SKILL.md", "x");
    // Only one skill may come out of this list: "extra" counts once, "../escape" leaves the
    // plug-in folder, and 7 is not a string.
    Write(other + "/.claude-plugin/plugin.json", R"({"skills": ["extra", "../escape", "extra", 7]})");
    Write(other + "/extra/fmt/SKILL.md", "---\nname: formatter\n---\n");
    Write(dir_.File("plugins/escape/evil/SKILL.md"), "x");
    Write(other + "/skills/ignored/SKILL.md", "x");  // a named list replaces the default folder
    Write(empty + "/.claude-plugin/plugin.json", R"({"skills": []})");
    Write(empty + "/skills/never/SKILL.md", "x");
    std::string synced = home_ + "/.claude/skills/synced";
    // acct-b is written before acct-a, yet "first" must be listed ahead of "second", so the order
    // cannot come from creation time.
    Write(synced + "/acct-b/shared/SKILL.md", "---\nname: second\n---\n");
    Write(synced + "/acct-a/shared/SKILL.md", "---\nname: first\n---\n");
    Write(synced + "/acct-a/solo/SKILL.md", "");
  }
};

TEST_F(SkillsTest, ListingFromEveryPlace) {
  std::vector<std::string> got;
  for (const Skill& s : w_->Skills(ctx_)) {
    got.push_back(fmt::format("{}|{}|{}|{}|{}|{}", s.Source, s.Dir, s.Name, s.Description, s.Plugin.value_or("-"), s.Path));
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "wiki|plain|plain||-|Agent/Skills/plain/SKILL.md",
                     "wiki|reflect|reflection|Look back|-|Agent/Skills/reflect/SKILL.md",
                     "plugin|other.fmt|formatter||other|other/fmt",
                     "plugin|tools.lint|lint|Lint it|tools|tools/lint",
                     "account|account.shared|first||-|account/shared",
                     "account|account.solo|solo||-|account/solo",
                     "account|account.shared|second||-|account/shared",
                 }));
  // The text is compared whole, so key order matters, and a missing plug-in must appear as null.
  EXPECT_EQ(json::Marshal(json::Value(w_->Skills(ctx_)[0].Obj())).value(),
            R"({"name":"plain","dir":"plain","description":"","source":"wiki","plugin":null,"path":"Agent/Skills/plain/SKILL.md"})");
}

TEST_F(SkillsTest, SkillPage) {
  for (const char* name : {"reflect", "reflection", "tools.lint", "account.shared"}) {
    auto p = w_->SkillPage(ctx_, name);
    ASSERT_TRUE(p) << name << ": " << p.error().What();
    EXPECT_TRUE(p->Has("content") && p->Has("sha") && p->Has("mtime"));
  }
  // Two skills share this dir, and the one listed first is opened.
  EXPECT_EQ(w_->SkillPage(ctx_, "account.shared")->Val("name").Str(), "first");
  // A plug-in skill opens only by its dir.
  auto lint = w_->SkillPage(ctx_, "lint");
  ASSERT_FALSE(lint);
  EXPECT_TRUE(IsNotFound(lint.error()));
  auto bad = w_->SkillPage(ctx_, "../x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "bad skill name");
  EXPECT_NE(AsBadPath(bad.error()), nullptr);
}

}  // namespace
}  // namespace orim::wiki::testing
