// google import and skills as a black box: the strict input, the root
// rule, the decisions in their order; the catalogue's listing formats.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "cli/program.h"
#include "skillcatalog/skillcatalog.h"

namespace orim::cli {
namespace {

namespace fs = std::filesystem;
using testing::Program;
using testing::ProgramOptions;
using testing::RunProgram;

// Two of the report lines that DecisionsInOrder expects word for word, shared because several
// steps end in them. kNone also follows the "dropped" line, since a dropped sign-in leaves the
// store without one.
const std::string kNone = "sign-in: none (sign in once from Settings › Connectors › Google)";
const std::string kKept = "services and on/off: kept (edit them in Settings › Connectors › Google)";

// Ends every line with a newline, the last one included, so the result can be compared with a
// command's whole stdout: an extra, missing or reordered line fails the test.
std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Gives each test its own temporary directory. Imports within one test share data_, so a later
// call sees what an earlier one stored; nothing carries over between tests.
class GoogleImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orim-gimport-XXXXXX";
    // mkdtemp overwrites the X's in place, hence the writable array and the copy into dir_ only
    // afterwards. ASSERT stops here on failure, so no later step uses a directory that was not
    // made.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    ::chmod(tmpl, 0711);  // another user's run can look for its files in it
    dir_ = tmpl;
    // Only the path is set; the directory is deliberately not created. RootRuleBeforeTheStore
    // relies on its absence to tell whether the program touched the store.
    data_ = dir_ + "/data";
    fs::create_directories(dir_ + "/home");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Points home, config and key file into the temporary directory. SetUp creates no none.toml, and
  // the key sits under data_, so imports in the same test use the same key path.
  std::vector<std::string> Env() const {
    return {"PATH=/usr/bin:/bin", "HOME=" + dir_ + "/home", "ORIM_AGENT_CONFIG=" + dir_ + "/none.toml",
            "ORIM_AGENT_KEY_FILE=" + data_ + "/secret.key"};
  }
  // Runs the command with input on stdin. Flags come after --data-dir, and a plain word passed as
  // a flag becomes an extra argument. The default uid 0 meets the command's root rule; pass
  // another to test the refusal.
  testing::Ran Import(const std::string& input, std::vector<std::string> flags = {}, uid_t uid = 0) {
    std::vector<std::string> argv = {Program(), "google", "import", "--data-dir", data_};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return RunProgram(argv, ProgramOptions{Env(), false, uid}, input);
  }
  std::string dir_, data_;
};

TEST_F(GoogleImportTest, InputIsStrict) {
  // The smallest input that is accepted, 68 bytes long. The size cases pad it with 65469 spaces to
  // reach 65537 bytes and with 65468 to reach 65536. Trailing spaces are valid JSON whitespace, so
  // size alone decides between them.
  const std::string object = R"({"client_id":"id-1.apps.googleusercontent.com","client_secret":"s1"})";
  struct Case {
    std::string name;
    std::string input;
    std::string err;  // empty: imported
  } cases[] = {
      {"client id without secret", R"({"client_id":"id-1"})",
       "orim-agent: google import: client_id and client_secret are required\n"},
      {"blank secret", R"({"client_id":"id-1","client_secret":"  "})",
       "orim-agent: google import: client_id and client_secret are required\n"},
      {"token without email", R"({"client_id":"a","client_secret":"b","refresh_token":"r","scope":"s"})",
       "orim-agent: google import: a refresh_token needs the account's email and the granted scope\n"},
      {"camel-case key", R"({"clientId":"id-1","client_secret":"s1"})",
       "orim-agent: google import: stdin is not the expected JSON object\n"},
      {"wrong type", R"({"client_id":1,"client_secret":"s1"})",
       "orim-agent: google import: stdin is not the expected JSON object\n"},
      {"services not texts", R"({"client_id":"a","client_secret":"b","services":[1]})",
       "orim-agent: google import: stdin is not the expected JSON object\n"},
      {"not an object", "[]", "orim-agent: google import: stdin is not the expected JSON object\n"},
      {"empty", "", "orim-agent: google import: stdin is not the expected JSON object\n"},
      {"one byte too many", object + std::string(65537 - object.size(), ' '),
       "orim-agent: google import: stdin is too large\n"},
      {"exactly 65536 bytes", object + std::string(65536 - object.size(), ' '), ""},
  };
  for (const Case& c : cases) {
    auto r = Import(c.input);
    if (c.err.empty()) {
      EXPECT_EQ(r.code, 0) << c.name << r.err;
      EXPECT_TRUE(r.out.ends_with("changed\n")) << c.name << r.out;
    } else {
      // Refused input exits with 1 and leaves stdout empty, so no partial report appears before
      // the error.
      EXPECT_EQ(r.code, 1) << c.name;
      EXPECT_EQ(r.err, c.err) << c.name;
      EXPECT_EQ(r.out, "") << c.name;
    }
  }
  // The JSON is valid here, so the stray word alone causes the refusal. Misuse of the command line
  // exits with 2, unlike bad input, which exits with 1.
  auto extra = Import(object, {"now"});
  EXPECT_EQ(extra.code, 2);
  EXPECT_EQ(extra.err, "usage: orim-agent google import [--replace-signin] [config flags] < settings.json\n");
}

TEST_F(GoogleImportTest, RootRuleBeforeTheStore) {
  // The input would be accepted from root, which leaves the uid as the only reason to fail.
  auto r = Import(R"({"client_id":"a","client_secret":"b"})", {}, 65534);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "orim-agent: google import must run as root (it uses the agent's encryption key)\n");
  // A missing data directory shows that the refusal came before the store was created.
  EXPECT_FALSE(fs::exists(data_));
}

// One continuous sequence on a single store: each step expects the state left by the one before,
// so steps can't be reordered or removed on their own.
TEST_F(GoogleImportTest, DecisionsInOrder) {
  const std::string first = R"({"client_id":"id-1.apps.googleusercontent.com","client_secret":"s1","project_id":"orim-test-1"})";
  // Values the settings refuse: nothing is written.
  auto bad = Import(R"({"client_id":"id-1","client_secret":"s1","project_id":"Not A Project!"})");
  EXPECT_EQ(bad.code, 1);
  // Both bad values are reported in one message, joined by "; ", rather than stopping at the
  // first.
  EXPECT_TRUE(bad.err.starts_with("orim-agent: google import: invalid: google.client_id: ")) << bad.err;
  EXPECT_NE(bad.err.find("; google.project_id: "), std::string::npos) << bad.err;
  auto a = Import(first);
  EXPECT_EQ(a.code, 0) << a.err;
  // "first import" also confirms that the refused attempt above stored nothing.
  EXPECT_EQ(a.out, Lines({"client_id: updated", "client_secret (stored encrypted): updated", "project_id: updated",
                          "services and on/off: set (first import)", kNone, "changed"}));
  auto same = Import(first);
  EXPECT_EQ(same.code, 0) << same.err;
  EXPECT_EQ(same.out, Lines({"client_id: unchanged", "client_secret (stored encrypted): unchanged",
                             "project_id: unchanged", kKept, kNone, "unchanged"}));

  // Same settings as first plus a sign-in, so only the sign-in line can turn the result into
  // "changed". The scope holds two spaces between its words and is still accepted.
  const std::string with_token =
      R"({"client_id":"id-1.apps.googleusercontent.com","client_secret":"s1","project_id":"orim-test-1","refresh_token":"r1","email":"a@b.test",)"
      R"("scope":"openid  email"})";
  auto signin = Import(with_token);
  EXPECT_EQ(signin.out, Lines({"client_id: unchanged", "client_secret (stored encrypted): unchanged",
                               "project_id: unchanged", kKept, "sign-in: imported (stored encrypted)", "changed"}));
  // Without the flag, a stored sign-in for the same client wins over the one in the input.
  auto kept = Import(with_token);
  EXPECT_EQ(kept.out, Lines({"client_id: unchanged", "client_secret (stored encrypted): unchanged",
                             "project_id: unchanged", kKept, "sign-in: kept (one is already stored for this client)",
                             "unchanged"}));
  // The flag forces the write: even the identical token r1 counts as "changed".
  auto replaced = Import(with_token, {"--replace-signin"});
  EXPECT_EQ(replaced.out, Lines({"client_id: unchanged", "client_secret (stored encrypted): unchanged",
                                 "project_id: unchanged", kKept, "sign-in: imported (stored encrypted)", "changed"}));
  // Input without a token doesn't remove the stored sign-in.
  auto still = Import(first);
  EXPECT_EQ(still.out, Lines({"client_id: unchanged", "client_secret (stored encrypted): unchanged",
                              "project_id: unchanged", kKept, "sign-in: kept", "unchanged"}));

  // Another OAuth client: the old sign-in goes.
  auto other = Import(R"({"client_id":"id-2.apps.googleusercontent.com","client_secret":"s1","project_id":"orim-test-1"})");
  EXPECT_EQ(other.code, 0) << other.err;
  // Only the client id differs, yet that is enough to drop the sign-in.
  EXPECT_EQ(other.out, Lines({"client_id: updated", "client_secret (stored encrypted): unchanged",
                              "project_id: unchanged", kKept,
                              "sign-in: dropped (it was made with another OAuth client)", kNone, "changed"}));
}

// Expected listings are built from the catalogue loaded in this process, so new packs or skills
// need no edit here. The column layouts are spelled out and must match the program's.
TEST(Skills, Formats) {
  auto doc = skillcatalog::Default();
  ASSERT_TRUE(doc) << doc.error().What();
  std::string packs;
  for (const auto& p : (*doc)->Packs) {
    packs += fmt::format("{} {:<22} {:>3} skills  v{:<10} {:<11} {}\n", p.Recommended ? "*" : " ", p.Slug,
                         p.Members.size(), p.Version, p.License, p.Source.Repo);
  }
  std::string skills;
  // An entry without permissions still keeps the space before the last column, so its line ends in
  // blanks.
  for (const auto& e : (*doc)->Entries) {
    skills += fmt::format("    {:<30} {:<22} v{:<10} {}\n", e.Slug, e.Pack, e.Version,
                          e.Permissions ? base::Join(*e.Permissions, ",") : "");
  }
  const std::string legend = "* = installed by \"install recommended\"\n";
  // With no packs, the listing checks would compare little more than the legend.
  ASSERT_FALSE(packs.empty());
  // Words after "list" or "verify" are ignored unless they are "-v" for list; an unknown
  // subcommand exits with 2 and prints usage to stderr only.
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out, err;
  } cases[] = {
      {{}, 0, packs + legend, ""},
      {{"list"}, 0, packs + legend, ""},
      {{"list", "-v"}, 0, packs + skills + legend, ""},
      {{"list", "x"}, 0, packs + legend, ""},
      {{"verify"}, 0,
       fmt::format("ok: {} skills in {} packs, signature and structure verified (archives are checked when "
                   "downloaded)\n",
                   (*doc)->Entries.size(), (*doc)->Packs.size()),
       ""},
      {{"verify", "more"}, 0,
       fmt::format("ok: {} skills in {} packs, signature and structure verified (archives are checked when "
                   "downloaded)\n",
                   (*doc)->Entries.size(), (*doc)->Packs.size()),
       ""},
      {{"check"}, 2, "", "usage: orim-agent skills list [-v]|verify\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {Program(), "skills"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    auto r = RunProgram(argv, ProgramOptions{{"PATH=/usr/bin:/bin"}});
    const std::string name = base::Join(c.words, " ");
    EXPECT_EQ(r.code, c.code) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
  }
}

}  // namespace
}  // namespace orim::cli
