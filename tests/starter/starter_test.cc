/*
 * Checks the starter pages: which paths there are, what their texts hold for a given owner name,
 * whether the scripts among them run, and how a workspace folder is seeded. Files and Content give
 * the paths and texts. Seed writes them into a folder, and the tests compare its result with the
 * disk and with the marker, a JSON file that records a version and the paths already seeded. A
 * later Seed goes by that marker, so some tests write one beforehand. The shell commands need
 * python3 and git on the path.
 */
#include "starter/starter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "base/syserr.h"
#include "store/store_fixture.h"

namespace orim::starter {
namespace {

namespace fs = std::filesystem;
using store::testing::TempDir;

// A file that cannot be opened reads as an empty string, so a missing page shows up as a text
// mismatch in the caller's comparison.
std::string Slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs a shell command; its combined output and exit status.
std::pair<int, std::string> Sh(const std::string& cmd) {
  // The redirection is added at the end of the line, so in a chain such as "cd x && python3 y" it
  // covers the last command.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The loop has read the pipe to its end, so the child cannot be stuck on a full pipe while
  // pclose waits for it. pclose gives a wait status, from which WEXITSTATUS takes the exit code.
  int rc = ::pclose(p);
  return {WEXITSTATUS(rc), out};
}

// The starter paths and the sizes their texts are written to.
const std::vector<std::pair<std::string, size_t>>& Table() {
  // Rows stand in the order Files() returns, as the two lists are compared element by element. A
  // page added, renamed or removed needs the same change here.
  static const std::vector<std::pair<std::string, size_t>> t{
      {"Agent/Skills/browser-harness/SKILL.md", 12088},
      {"Agent/Skills/browser-harness/decide_helpers.py", 21942},
      {"Agent/Skills/code-intelligence/SKILL.md", 730},
      {"Agent/Skills/kelmo-verified-coding/SKILL.md", 998},
      {"Agent/Skills/reflect/SKILL.md", 5058},
      {"Agent/Skills/workflows/SKILL.md", 830},
      {"Agent/Skills/workflows/health-watch.json", 278},
      {"Agent/Skills/workflows/health.json", 248},
      {"Agent/Skills/workflows/health_check.py", 949},
      {"Agent/Skills/workflows/run.py", 5740},
      {"Agent/Skills/workflows/watch.py", 5125},
      {"Agent/knowledge/autonomous-drive.md", 6312},
      {"Agent/knowledge/browser-fast-path.md", 4761},
      {"Agent/knowledge/decision-layer-examples.md", 11938},
      {"Agent/knowledge/decision-layer.md", 6780},
      {"Agent/knowledge/decisions-and-inbox.md", 2924},
      {"Agent/knowledge/deferred-work.md", 4101},
      {"Agent/knowledge/efficient-workflows.md", 5080},
      {"Agent/knowledge/index.md", 2066},
      {"Agent/knowledge/learning-from-the-owner.md", 3462},
      {"Agent/knowledge/normal-routines.md", 4809},
      {"Agent/knowledge/sub-agents.md", 3051},
      {"Agent/log.md", 250},
      {"Agent/workflows/drive_check.py", 1757},
      {"Agent/workflows/index.md", 1472},
      {"Autopilot.md", 767},
      {"Brain/Memory.md", 291},
  };
  return t;
}

TEST(Starter, TreeAndContent) {
  std::vector<std::string> want;
  for (const auto& [p, size] : Table()) want.push_back(p);
  ASSERT_EQ(Files(), want);
  for (const auto& [p, size] : Table()) {
    auto c = Content(p, "");
    ASSERT_TRUE(c) << p;
    // The texts stay within a broad band of their intended sizes.
    EXPECT_GE(c->size() * 10, size * 4) << p;
    // Whole-number form of 0.4 to 1.6 times the listed size: Agent/log.md, listed with 250, may
    // have 100 to 400 bytes.
    EXPECT_LE(c->size() * 10, size * 16) << p;
    // The placeholder has to be replaced even when the owner name is empty.
    EXPECT_EQ(c->find("{owner}"), std::string::npos) << p;
  }
  // These pages name the owner. The name is trimmed before use, and a blank one becomes "the
  // owner".
  for (const char* p : {"Autopilot.md", "Brain/Memory.md", "Agent/knowledge/index.md"}) {
    EXPECT_NE(Content(p, " Sam ")->find("Sam"), std::string::npos) << p;
    EXPECT_EQ(*Content(p, " Sam "), *Content(p, "Sam")) << p;
    EXPECT_NE(Content(p, "   ")->find("the owner"), std::string::npos) << p;
  }
  EXPECT_NE(Content("Agent/knowledge/index.md", "")->find("Orim AI"), std::string::npos);
  auto missing = Content("Nope.md", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
}

TEST(Starter, ScriptsCompileAndDriveCheckLists) {
  TempDir dir;
  for (const std::string& p : Files()) {
    if (!base::HasSuffix(p, ".py")) continue;
    // The folders are dropped, so the scripts land side by side under their bare names; two
    // scripts of the same name would overwrite each other. drive_check.py is run from here further
    // down.
    std::string file = dir.File(fs::path(p).filename().string());
    // The unnamed stream is closed at the end of the statement, so the text is on disk before
    // python3 opens the file.
    std::ofstream(file) << *Content(p, "x");
    auto [rc, out] = Sh("python3 -m py_compile '" + file + "'");
    EXPECT_EQ(rc, 0) << p << "\n" << out;
  }
  for (const char* p : {"Agent/Skills/workflows/health.json", "Agent/Skills/workflows/health-watch.json"}) {
    std::string file = dir.File("m.json");
    std::ofstream(file) << *Content(p, "x");
    // A text that does not parse and a version other than 1 both end python3 with a non-zero
    // status.
    EXPECT_EQ(Sh("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d[\"version\"]==1' " + file).first, 0) << p;
  }
  fs::create_directories(dir.File("work"));
  // One list for each case: an overdue and a ticked item under the first heading, a waiting item
  // without a date, a planned item with a time, and a finished one.
  std::ofstream(dir.File("work/open.md"))
      << "# Work\n\nstatus\n\n## در حال انجام\n- [ ] Write the report 📅 2025-01-02\n- [x] Ticked one\n"
         "## منتظر\n- [ ] Hear back from Ana\n## برنامه\n- [ ] Plan the trip 📅 2030-01-01 10:00\n"
         "## انجام شد\n- [x] Old thing\n";
  // A fixed --now keeps the outcome independent of the day the test runs: 2025-01-02 is past,
  // 2030-01-01 is still to come.
  auto [rc, out] = Sh("python3 '" + dir.File("drive_check.py") + "' '" + dir.File("work") + "' --now 2025-06-01");
  EXPECT_EQ(rc, 0) << out;
  // Ticked items are left out, the overdue item gets the DUE prefix, and the planned item loses
  // its 10:00.
  EXPECT_EQ(out,
            "DUE [open] Write the report (due 2025-01-02)\n[waiting] Hear back from Ana\n"
            "[open] Plan the trip (due 2030-01-01)\n");
}

// The browser skill's decision helpers, loaded as a browser script loads
// them, against a stand-in for the decide command: one JSON request on
// stdin, answers read by their act, the 16-question split, ranking, and
// every failure taken as "decided without the layer".
TEST(Starter, DecideHelpersSpeakTheDecideCommand) {
  TempDir dir;
  const std::string helpers = dir.File("decide_helpers.py");
  std::ofstream(helpers) << *Content("Agent/Skills/browser-harness/decide_helpers.py", "x");
  const std::string data = STARTER_TEST_DATA;
  // Both variables are set in front of the command, so they hold for this python3 run and leave
  // the test process's own environment alone.
  auto [rc, out] = Sh("FAKE_DECIDE_LOG='" + dir.File("log") + "' ORIM_AGENT_BIN='" + data +
                      "/fake_decide.py' python3 '" + data + "/use_decide_helpers.py' '" + helpers + "'");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out,
            "single: unsure (yes 0.50)\n"
            "batch True invoices False\n"
            "split 20\n"
            "ranked [('b', 'item_2'), ('a', 'item_0')]\n"
            "sent [{\"i\": 0, \"title\": \"a\"}, {\"i\": 2, \"title\": \"b\", \"url\": \"https://x.org/p\"}]\n"
            "refused questions.Bad: a question id is 1 to 40 of a-z, 0-9 and _\n"
            "limited: rate_limited (Decide this yourself.); decided without the layer\n"
            "missing: unavailable (orim-agent was not found); decided without the layer\n");
  // A request that the service would refuse is caught before sending.
  std::ofstream(dir.File("bad.json")) << R"({"state":{},"questions":{"a":{"type":"choice","ask":"x","options":{"a b":null}}}})";
  // Script and request are given as bare names, hence the cd. The question offers one option where
  // at least 2 are asked for, so the check prints the reason and exits with 1.
  auto [bad_rc, bad] = Sh("cd '" + dir.path() + "' && python3 decide_helpers.py --check bad.json");
  EXPECT_EQ(bad_rc, 1);
  EXPECT_EQ(bad, "questions.a.options: 2 to 32 options, name -> description or None\n");
}

// Tells whether a file was written again: replacing it by a rename gives another inode, writing it
// in place moves the modification time.
struct FileId {
  ino_t ino = 0;
  timespec mtime{};
};
// A failed stat is reported but does not stop the test; the zeroed struct is then returned.
FileId IdOf(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return {st.st_ino, st.st_mtim};
}

// Builds the marker byte for byte as Seed is expected to write it, with two-space indentation and
// one path per line. Paths go in unescaped, so they must hold no quote or backslash.
std::string MarkerText(int version, const std::vector<std::string>& paths) {
  std::string s = fmt::format("{{\n  \"version\": {},\n  \"seeded\": [", version);
  for (size_t i = 0; i < paths.size(); ++i) s += fmt::format("{}\n    \"{}\"", i ? "," : "", paths[i]);
  // An empty list closes on its own line as "seeded": [], without the line break used after a last
  // path.
  s += paths.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return s;
}

TEST(Starter, SeedIsAdditiveAndRemembered) {
  TempDir dir;
  std::string ws = dir.File("ws");
  fs::create_directories(ws + "/Brain");
  std::ofstream(ws + "/Brain/Memory.md") << "mine";
  SeedResult r = Seed(ws, "Sam");
  EXPECT_FALSE(r.err) << r.err->What();
  std::vector<std::string> all = Files();
  std::vector<std::string> created_want;
  for (const std::string& p : all) {
    // The page written above already exists, so Seed must neither overwrite it nor list it as
    // created.
    if (p != "Brain/Memory.md") created_want.push_back(p);
  }
  EXPECT_EQ(r.created, created_want);  // the existing file is recorded, not reported
  EXPECT_EQ(Slurp(ws + "/Brain/Memory.md"), "mine");
  std::string marker = ws + "/" + kMarker;
  // The marker lists the whole set, the owner's existing page included, under the current version
  // 10.
  EXPECT_EQ(Slurp(marker), MarkerText(10, all));
  // No temporary file may stay beside the marker.
  EXPECT_FALSE(fs::exists(marker + ".tmp"));
  EXPECT_EQ(Slurp(ws + "/Autopilot.md"), *Content("Autopilot.md", "Sam"));
  ReadMarker(ws);
  EXPECT_EQ(ReadMarker(ws).version, 10);
  EXPECT_EQ(ReadMarker(ws).seeded, all);

  // A rerun changes nothing and leaves the marker untouched; a deleted page
  // stays deleted.
  fs::remove(ws + "/Agent/log.md");
  FileId before = IdOf(marker);
  SeedResult again = Seed(ws, "Sam");
  EXPECT_TRUE(again.created.empty());
  EXPECT_FALSE(again.err);
  FileId after = IdOf(marker);
  EXPECT_EQ(before.ino, after.ino);
  EXPECT_EQ(before.mtime.tv_nsec, after.mtime.tv_nsec);
  EXPECT_FALSE(fs::exists(ws + "/Agent/log.md"));
}

// The marker of version 9 claims all pages although none is on disk. Seed trusts the list and
// creates nothing, but writes the marker again with version 10 and keeps the path that is no
// longer a starter page.
TEST(Starter, OlderMarkerIsRewritten) {
  TempDir dir;
  std::string ws = dir.File("ws");
  fs::create_directories(ws + "/Agent");
  std::vector<std::string> old = Files();
  old.push_back("Agent/retired.md");
  // Moves the added path to its place in byte order, after Agent/log.md and before the
  // Agent/workflows pages.
  std::sort(old.begin(), old.end());
  std::ofstream(ws + "/" + kMarker) << MarkerText(9, old);
  SeedResult r = Seed(ws, "");
  EXPECT_TRUE(r.created.empty());
  EXPECT_FALSE(r.err);
  EXPECT_EQ(Slurp(ws + "/" + kMarker), MarkerText(10, old));
}

TEST(Starter, MarkerReadsAndEmptyPaths) {
  TempDir dir;
  // A missing marker and one that is not JSON read alike: version 0 and no seeded paths.
  EXPECT_EQ(ReadMarker(dir.path()).version, 0);
  fs::create_directories(dir.File("Agent"));
  std::ofstream(dir.File(kMarker)) << "not json";
  EXPECT_EQ(ReadMarker(dir.path()).version, 0);
  EXPECT_TRUE(ReadMarker(dir.path()).seeded.empty());
  // A blank workspace path means there is nothing to seed; it is not an error.
  SeedResult none = Seed("   ", "x");
  EXPECT_TRUE(none.created.empty());
  EXPECT_FALSE(none.err);
}

TEST(Starter, FailuresAreCollectedAndSeedingGoesOn) {
  TempDir dir;
  std::string ws = dir.File("ws");
  fs::create_directories(ws);
  // A file where the Brain folder should be: its page fails, the rest go on.
  std::ofstream(ws + "/Brain") << "x";
  SeedResult r = Seed(ws, "");
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err->What().find("Brain"), std::string::npos) << r.err->What();
  // Brain/Memory.md is the one page under Brain, so exactly one is missing from the count.
  EXPECT_EQ(r.created.size(), Files().size() - 1);
  std::vector<std::string> seeded = ReadMarker(ws).seeded;
  // A page that failed must not be recorded, or the marker would claim a page that was never
  // written.
  EXPECT_EQ(std::count(seeded.begin(), seeded.end(), "Brain/Memory.md"), 0);
}

// Skip is true when a remote is given and the folder is not yet a git repository. A blank remote
// gives false, and so does the same remote after git init.
TEST(Starter, SkipAndNoCommit) {
  TempDir dir;
  std::string ws = dir.File("ws");
  fs::create_directories(ws);
  EXPECT_FALSE(Skip(ws, ""));
  EXPECT_FALSE(Skip(ws, "   "));
  EXPECT_TRUE(Skip(ws, " git@example.invalid:w.git "));
  // HOME points at the temporary folder, which keeps the user's own git settings out of the run.
  ASSERT_EQ(Sh("HOME='" + dir.path() + "' git init -q '" + ws + "'").first, 0);
  EXPECT_FALSE(Skip(ws, "git@example.invalid:w.git"));
  SeedResult r = Seed(ws, "");
  EXPECT_EQ(r.created.size(), Files().size());
  // HEAD cannot be resolved in a repository without commits, so a non-zero status shows that Seed
  // made none. The status check after it shows the pages as uncommitted files.
  auto [rc, out] = Sh("HOME='" + dir.path() + "' git -C '" + ws + "' rev-parse --verify -q HEAD");
  EXPECT_NE(rc, 0) << out;  // still no commit
  EXPECT_FALSE(Sh("HOME='" + dir.path() + "' git -C '" + ws + "' status --porcelain").second.empty());
}

}  // namespace
}  // namespace orim::starter
