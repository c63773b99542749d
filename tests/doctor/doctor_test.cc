/*
 * Runs the doctor's checks against small shell scripts in a temporary directory, local HTTP
 * servers and a real git, then compares the status, detail and version of each result. The first
 * test pins down how a program run reports time-outs, missing programs and exit codes, and the
 * tests of single checks and of the full run build on those outcomes. The remaining tests feed
 * hand-made values to the JSON, printing, filtering and size helpers. Expected texts are mostly
 * compared whole, so a change of wording or spacing fails here.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "doctor/doctor.h"
#include "doctor/testutil.h"
#include "fakes/devtools/devtools.h"
#include "fakes/httpserver/server.h"

namespace orim::doctor {
namespace {

using testing::Program;
using testing::TempDir;

// The table holds nothing but PATH, so a check given it finds only what lies in dir. Scripts run
// with it must name outside tools in full, hence /bin/sleep; echo and exit are built into the
// shell.
std::optional<EnvTable> PathOnly(const std::string& dir) { return EnvTable{{"PATH", dir}}; }

TEST(Runner, TimeOutNotFoundAndExitCodes) {
  TempDir t;
  const std::string hang = Program(t.path, "hang", "/bin/sleep 30");
  const std::string loud = Program(t.path, "loud", "echo out; echo err >&2; exit 3");
  base::Context ctx;
  // The script sleeps 30 s against a limit of 200 ms, so the run ends with code 124 and a fixed
  // text in place of output.
  RunResult r = run(ctx, {hang}, std::chrono::milliseconds(200), std::nullopt, "");
  EXPECT_EQ(r.Code, 124);
  EXPECT_EQ(r.Output, "timed out");
  r = run(ctx, {t.path + "/missing"}, std::chrono::seconds(1), std::nullopt, "");
  EXPECT_EQ(r.Code, 127);
  EXPECT_FALSE(r.Output.empty());
  r = run(ctx, {loud}, std::chrono::seconds(5), std::nullopt, "");
  EXPECT_EQ(r.Code, 3);
  // Both output streams land in one string, in the order written and with the last newline kept,
  // even when the exit code is not 0.
  EXPECT_EQ(r.Output, "out\nerr\n");
  const std::string pwd = Program(t.path, "pwdenv", "pwd; echo \"$ONLY\"");
  // The last argument is the directory the program starts in, which pwd prints back.
  r = run(ctx, {pwd}, std::chrono::seconds(5), EnvTable{{"ONLY", "x"}}, t.path);
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Output, t.path + "\nx\n");
}

TEST(Binary, StatusDetailAndVersionCuts) {
  TempDir t;
  // Both strings are longer than their limits: a version is cut to 80 characters, failure output
  // to 200.
  const std::string long_line(100, 'v');
  const std::string long_fail(500, 'e');
  Program(t.path, "good", "echo '" + long_line + "'; echo second");
  Program(t.path, "bad", "echo '" + long_fail + "'; exit 2");
  Program(t.path, "silent", "exit 9");
  Program(t.path, "hang", "/bin/sleep 30");
  base::Context ctx;
  const auto env = PathOnly(t.path);
  const auto short_wait = std::chrono::milliseconds(300);
  // For a good program the detail is its path and the version its first output line, so "second"
  // is dropped. On failure, fatal picks "fail" over "warn", and the detail is the program's output
  // or, if it printed nothing, its exit code.
  struct Case {
    std::string name;
    bool fatal;
    std::string status, detail;
    std::optional<std::string> version;
  } cases[] = {
      {"good", true, "ok", t.path + "/good", std::string(80, 'v')},
      {"bad", false, "warn", std::string(200, 'e'), std::nullopt},
      {"silent", true, "fail", "exit 9", std::nullopt},
      {"hang", true, "fail", "timed out", std::nullopt},
      {"hang", false, "warn", "timed out", std::nullopt},
      {"none", false, "warn", "none not found", std::nullopt},
  };
  for (const auto& c : cases) {
    Check got = Binary(ctx, c.name, "", c.fatal, env, short_wait, "", "");
    EXPECT_EQ(got.Name, c.name);
    EXPECT_EQ(got.Status, c.status) << c.name;
    EXPECT_EQ(got.Detail, c.detail) << c.name;
    EXPECT_EQ(got.Version, c.version) << c.name;
    // Holds for failed runs too: the version is then known to be absent, which the JSON form
    // writes as null.
    EXPECT_TRUE(got.HasVersion);
  }
  // The label replaces the program's name in the result, and the hint replaces the usual "none not
  // found".
  Check missing = Binary(ctx, "none", "", true, env, short_wait, "engine", "install it");
  EXPECT_EQ(missing.Name, "engine");
  EXPECT_EQ(missing.Status, "fail");
  EXPECT_EQ(missing.Detail, "install it");
  EXPECT_EQ(missing.Path, "");
  // Cut counts characters, not bytes: each é takes two bytes in UTF-8, so three of them are six
  // bytes.
  EXPECT_EQ(Cut("ééééé", 3), "ééé");
}

TEST(RunAll, OrderStaysWhenTheLastFinishesFirst) {
  TempDir t;
  // The first program is the slowest (0.5 s, then 0.3 s, then no wait), so a list built in order
  // of finishing would come out reversed.
  Program(t.path, "git", "/bin/sleep 0.5; echo 'git version 2.39.5'");
  Program(t.path, "node", "/bin/sleep 0.3; echo v18.19.0");
  const std::string claude = Program(t.path, "claude", "echo '2.1.90 (Claude Code)'");
  Options o;
  o.OS = "linux";
  o.Env = PathOnly(t.path);
  o.ClaudeBin = claude;
  base::Context ctx;
  std::vector<Check> six = RunAll(ctx, o);
  std::vector<std::string> names;
  for (const auto& c : six) names.push_back(c.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"git", "node", "engine", "ffmpeg", "cdp", "wiki_remote"}));
  EXPECT_EQ(six[0].Version, "git version 2.39.5");
  EXPECT_EQ(six[2].Version, "2.1.90 (Claude Code)");
  // Proxy and account are optional: once set, each adds an entry after the first six.
  o.Proxy = netproxy::Settings{};
  o.Account = Account{true, ""};
  std::vector<Check> eight = RunAll(ctx, o);
  ASSERT_EQ(eight.size(), 8u);
  EXPECT_EQ(eight[6].Name, "proxy");
  EXPECT_EQ(eight[6].Detail, "direct (no proxy set)");
  EXPECT_EQ(eight[7].Name, "account");
  EXPECT_EQ(eight[7].Detail, "signed in as an Orim account");
  // A program named claude still lies in the PATH directory, yet the engine counts as missing:
  // without a set path it is not looked up there.
  o.ClaudeBin.clear();
  o.EngineMissing = "";
  EXPECT_EQ(EngineCheck(ctx, o).Detail, "agent engine not found: run the Orim AI installer again");
}

// The version has three forms: a string, null when HasVersion is true without a value, and no key
// at all when HasVersion is false. An empty path is left out, and <, > and & stay unescaped.
TEST(Check, JSONForms) {
  struct Case {
    Check c;
    std::string want;
  } cases[] = {
      {{"git", "ok", "/usr/bin/git", "git version 2.39.5", true, "/usr/bin/git"},
       R"({"name":"git","status":"ok","detail":"/usr/bin/git","version":"git version 2.39.5","path":"/usr/bin/git"})"},
      {{"engine", "fail", "not found", std::nullopt, true, ""},
       R"({"name":"engine","status":"fail","detail":"not found","version":null})"},
      {{"cdp", "skip", "a <b> & c", std::nullopt, false, ""}, R"({"name":"cdp","status":"skip","detail":"a <b> & c"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.c.MarshalJSON(), c.want);
}

// The status is padded to 4 columns and the name to 12, but longer ones are not cut. Only fail and
// warn are put in capitals, an unknown status passes through, and an empty version prints no
// brackets. The returned names are those with status fail, in list order.
TEST(Print, Lines) {
  std::vector<Check> checks = {
      {"git", "ok", "/usr/bin/git", "git version 2.39.5", true, "/usr/bin/git"},
      {"database", "fail", "broken", std::nullopt, true, ""},
      {"bundle_codegraph", "warn", "not installed", std::string(), true, ""},
      {"odd", "maybe", "x", std::nullopt, false, ""},
      {"cdp", "skip", "no browser DevTools URL set", std::nullopt, false, ""},
      {"git2", "fail", "y", std::nullopt, false, ""},
  };
  std::ostringstream out;
  auto failed = Print(out, checks);
  EXPECT_EQ(out.str(),
            "ok    git          /usr/bin/git [git version 2.39.5]\n"
            "FAIL  database     broken\n"
            "WARN  bundle_codegraph not installed\n"
            "maybe  odd          x\n"
            "skip  cdp          no browser DevTools URL set\n"
            "FAIL  git2         y\n");
  EXPECT_EQ(failed, (std::vector<std::string>{"database", "git2"}));
}

TEST(FilterEnv, AllowListAndProxies) {
  // PATH is matched by exact case, so "Path" is dropped, while proxy variables pass in capitals
  // and in small letters.
  EnvTable in = {{"PATH", "/bin"}, {"HOME", "/h"}, {"NO_PROXY", "x"}, {"all_proxy", "y"}, {"Path", "z"},
                 {"APPDATA", "a"}, {"LANG", "C"}, {"SECRET_TOKEN", "s"}, {"HTTPS_PROXY", "p"}};
  EXPECT_EQ(FilterEnv(in), (EnvTable{{"PATH", "/bin"}, {"HOME", "/h"}, {"NO_PROXY", "x"}, {"all_proxy", "y"},
                                     {"LANG", "C"}, {"HTTPS_PROXY", "p"}}));
}

TEST(CDP, ProbesJsonVersion) {
  fakes::FakeDevTools dt;
  base::Context ctx;
  const std::string url = "http://127.0.0.1:" + std::to_string(dt.Port());
  // Extra slashes at the end do not spoil the probe, and the detail repeats the address as it was
  // given.
  Check ok = CDPCheck(ctx, url + "//");
  EXPECT_EQ(ok.Status, "ok") << ok.Detail;
  EXPECT_EQ(ok.Detail, url + "//");
  dt.SetStatus("/json/version", 404);
  Check nf = CDPCheck(ctx, url + "/");
  EXPECT_EQ(nf.Status, "warn");
  EXPECT_EQ(nf.Detail, "browser not reachable at " + url + "/: HTTP Error 404: Not Found");
  fakes::DeadPort dead;
  Check gone = CDPCheck(ctx, "http://127.0.0.1:" + std::to_string(dead.Port()));
  EXPECT_EQ(gone.Status, "warn");
  // Only the start is compared, since the port differs between runs.
  EXPECT_TRUE(gone.Detail.starts_with("browser not reachable at http://127.0.0.1:")) << gone.Detail;
  EXPECT_EQ(CDPCheck(ctx, "").Status, "skip");
}

TEST(WikiRemote, LocalRepoHttpAuthAndDashRemote) {
  TempDir t;
  // Real git is needed here, so PATH names the system directories instead of the temporary one.
  const std::string git_path = "/usr/bin:/bin";
  base::Context ctx;
  ASSERT_EQ(run(ctx, {"git", "init", "-q", "--bare", t.path + "/bare.git"}, std::chrono::seconds(10),
                std::nullopt, "")
                .Code,
            0);
  auto env = PathOnly(git_path);
  Check ok = WikiRemoteCheck(ctx, "", t.path + "/bare.git", env);
  EXPECT_EQ(ok.Status, "ok") << ok.Detail;
  EXPECT_EQ(ok.Detail, t.path + "/bare.git");

  // The 401 makes git want a user name. With prompts disabled it fails at once instead of waiting
  // at a terminal.
  fakes::HttpServer asks([](const fakes::HttpRequest&) {
    fakes::HttpReply r;
    r.status = 401;
    r.headers = {{"WWW-Authenticate", "Basic realm=\"git\""}};
    return r;
  });
  Check auth = WikiRemoteCheck(ctx, "", "http://127.0.0.1:" + std::to_string(asks.Port()) + "/w.git", env);
  EXPECT_EQ(auth.Status, "warn");
  EXPECT_NE(auth.Detail.find("terminal prompts disabled"), std::string::npos) << auth.Detail;

  // Read as an option, this remote would make git run touch and create the marker file; its
  // absence shows that the text was not run as a command.
  const std::string marker = t.path + "/ran";
  Check dash = WikiRemoteCheck(ctx, "", "--upload-pack=touch " + marker, env);
  EXPECT_EQ(dash.Status, "warn");
  EXPECT_FALSE(std::filesystem::exists(marker));

  EXPECT_EQ(WikiRemoteCheck(ctx, t.path, "", env).Status, "skip");
  EXPECT_EQ(WikiRemoteCheck(ctx, "", "x", PathOnly(t.path)).Detail, "git not found");
}

TEST(Proxy, Forms) {
  netproxy::Settings bad;
  bad.Proxy = "ftp://x";
  EXPECT_EQ(ProxyCheck(bad).Status, "fail");
  EXPECT_TRUE(ProxyCheck(bad).Detail.starts_with("network.proxy is invalid, so every outbound request fails: "));
  netproxy::Settings good;
  good.Proxy = "http://127.0.0.1:3128";
  EXPECT_EQ(ProxyCheck(good).Status, "ok");
  EXPECT_EQ(ProxyCheck(good).Detail, "via http://127.0.0.1:3128");
  EXPECT_EQ(AccountCheck({false, ""}).Status, "warn");
  EXPECT_EQ(AccountCheck({true, "Ann"}).Detail, "signed in as Ann");
}

TEST(Size, Units) {
  EXPECT_EQ(size(512), "512 B");
  EXPECT_EQ(size(1536), "1.5 kB");
  EXPECT_EQ(size(104857600), "100.0 MB");
  // GB is the largest unit, so 5 * 1024 GB is not turned into a bigger one. The cast matters:
  // shifting a 32-bit int by 40 is undefined.
  EXPECT_EQ(size(int64_t(5) << 40), "5120.0 GB");
}

}  // namespace
}  // namespace orim::doctor
