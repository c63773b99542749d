#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/strings.h"
#include "browserharness/browserharness.h"
#include "engine/engine.h"
#include "json/json.h"
#include "testutil.h"

namespace orim::browserharness {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

struct UVCall {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

std::vector<UVCall> Calls(const std::string& dd) {
  std::vector<UVCall> out;
  std::string text = ReadFile(Root(dd) + "/uv-cache/fake-uv-calls.jsonl");
  for (const auto& line : base::Split(text, "\n")) {
    if (line.empty()) continue;
    auto v = json::ParseJSON(line);
    EXPECT_TRUE(v);
    UVCall c;
    for (const auto& a : *v->IfObj()->Get("args")->IfList()) c.args.push_back(*a.IfString());
    for (const auto& m : *v->IfObj()->Get("env")->IfObj()) c.env[m.Key] = *m.Val.IfString();
    out.push_back(std::move(c));
  }
  return out;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::AcceptFakeRelease(); }
  Options Opts() {
    Options o;
    o.DataDir = dir.path;
    o.UV = testing::kFakeUV;
    o.Logf = [this](std::string_view l) { log.emplace_back(l); };
    return o;
  }
  TempDir dir;
  std::vector<std::string> log;
};

TEST_F(InstallTest, InstallsThroughUVWithExactlyItsArgumentsAndEnvironment) {
  ::setenv("FOO", "bar", 1);
  Options o = Opts();
  o.Env = std::map<std::string, std::string>{{"https_proxy", "http://127.0.0.1:1"}, {"HTTP_PROXY", "http://127.0.0.1:2"}};
  auto r = Ensure(base::Context(), o);
  ::unsetenv("FOO");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_TRUE(*r);
  EXPECT_TRUE(Installed(dir.path));
  const std::string venv = VenvDir(dir.path);
  const std::string lock = VersionDir(dir.path) + "/requirements.lock";
  auto calls = Calls(dir.path);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"venv", "--no-config", "--python", "3.12", venv}));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"pip", "install", "--no-config", "--require-hashes", "--no-build",
                                                     "--python", venv + "/bin/python", "-r", lock}));
  // Exactly uvEnv, in its order; a stray FOO never gets there.
  const auto want = uvEnv(dir.path, o.Env);
  std::map<std::string, std::string> want_map;
  for (const auto& e : want) want_map[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
  EXPECT_EQ(calls[0].env, want_map);
  EXPECT_EQ(calls[0].env.count("FOO"), 0u);
  EXPECT_EQ(want[0], "UV_CACHE_DIR=" + Root(dir.path) + "/uv-cache");
  EXPECT_EQ(want[4], "UV_PYTHON_PREFERENCE=only-managed");
  EXPECT_EQ(want[want.size() - 2], "HTTP_PROXY=http://127.0.0.1:2");  // extra entries sorted by name
  EXPECT_EQ(want.back(), "https_proxy=http://127.0.0.1:1");

  EXPECT_EQ(ReadFile(lock), kLock);
  EXPECT_EQ(testing::ModeOf(lock), 0600u);
  auto rec = json::ParseJSON(ReadFile(VersionDir(dir.path) + "/.kelmo-browser-harness.json"));
  ASSERT_TRUE(rec);
  std::vector<std::string> keys;
  for (const auto& m : *rec->IfObj()) keys.push_back(m.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "lock_sha256", "at"}));
  EXPECT_EQ(*rec->IfObj()->Get("lock_sha256")->IfString(), LockSHA());
  // The running system's layout (an empty GOOS is not "windows" here).
  EXPECT_TRUE(std::filesystem::is_regular_file(venv + "/bin/browser-harness"));
  EXPECT_EQ(VerifyIPC(IPCPath(dir.path)).has_value(), true);
  EXPECT_EQ(log.front(), "browser-harness: installing 0.1.13 (hash-pinned) into " + venv);
  EXPECT_EQ(log.back(), "browser-harness: installed 0.1.13");

  // A second Ensure installs nothing.
  auto again = Ensure(base::Context(), o);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(Calls(dir.path).size(), 2u);
}

TEST_F(InstallTest, LockPinsTwelvePackagesAnd176Hashes) {
  int hashes = 0, packages = 0;
  for (const auto& line : base::Split(kLock, "\n")) {
    if (line.find("--hash=sha256:") != std::string::npos) ++hashes;
    if (!line.empty() && line[0] != ' ' && line[0] != '#' && line.find("==") != std::string::npos) ++packages;
  }
  EXPECT_EQ(hashes, 176);
  EXPECT_EQ(packages, 12);
  EXPECT_EQ(LockSHA(), engine::SHA256Hex(kLock));
}

TEST_F(InstallTest, UVFailureKeepsTheLast600BytesRedacted) {
  ASSERT_TRUE(PrepareHome(dir.path));
  const std::string tail = "see https://user:secret@127.0.0.1/x?token=abcdef end";
  WriteFile(Root(dir.path) + "/uv-cache/fake-uv-fail", "pip\n" + std::string(1000, 'x') + tail + "\n");
  auto r = Ensure(base::Context(), Opts());
  ASSERT_FALSE(r);
  const std::string& msg = r.error().What();
  EXPECT_TRUE(base::HasPrefix(msg, "uv pip: exit status 1: ...")) << msg;
  EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("abcdef"), std::string::npos) << msg;
  EXPECT_NE(msg.find(" end"), std::string::npos);
  // 600 bytes of output before redaction: the x run is cut.
  EXPECT_LT(std::count(msg.begin(), msg.end(), 'x'), 600);
  EXPECT_TRUE(std::filesystem::exists(VersionDir(dir.path) + "/requirements.lock"));
  EXPECT_FALSE(std::filesystem::exists(VersionDir(dir.path) + "/.kelmo-browser-harness.json"));
  EXPECT_FALSE(Installed(dir.path));
}

TEST_F(InstallTest, SafeModeAndNoUVStartNoUV) {
  Options safe = Opts();
  safe.Offline = true;
  auto r = Ensure(base::Context(), safe);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "not installed; downloads are off (safe mode)");
  Options no_uv = Opts();
  no_uv.UV = "";
  auto n = Ensure(base::Context(), no_uv);
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), ErrNoUV));
  EXPECT_EQ(n.error().What(), "uv is not installed yet");
  EXPECT_TRUE(Calls(dir.path).empty());

  // Installed already: safe mode still writes the shims.
  ASSERT_TRUE(Ensure(base::Context(), Opts()));
  safe.Helper = "/usr/bin/orim-agent";
  auto s = Ensure(base::Context(), safe);
  ASSERT_TRUE(s) << s.error().What();
  EXPECT_FALSE(*s);
  EXPECT_TRUE(std::filesystem::exists(BinDir(dir.path) + "/browser-harness"));
  EXPECT_FALSE(std::filesystem::exists(BinDir(dir.path) + "/browser-harness.cmd"));
}

TEST_F(InstallTest, MissingProgramAfterTheInstall) {
  ASSERT_TRUE(PrepareHome(dir.path));
  WriteFile(Root(dir.path) + "/uv-cache/fake-uv-no-exe", "");
  auto r = Ensure(base::Context(), Opts());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "browser-harness is missing after the install (" + Exe(dir.path) + ")");
}

TEST_F(InstallTest, RunHookAndTheWindowsInterpreter) {
  std::vector<std::vector<std::string>> seen;
  Options o = Opts();
  o.GOOS = "windows";
  o.Run = [&](const base::Context&, const std::vector<std::string>&, const std::string&,
              const std::vector<std::string>& args) -> Result<void> {
    seen.push_back(args);
    return Errorf("stop here");
  };
  ASSERT_FALSE(Ensure(base::Context(), o));
  ASSERT_EQ(seen.size(), 1u);
  o.Run = [&](const base::Context&, const std::vector<std::string>&, const std::string&,
              const std::vector<std::string>& args) -> Result<void> {
    seen.push_back(args);
    return Ok();
  };
  auto r = Ensure(base::Context(), o);
  ASSERT_FALSE(r);  // no _ipc.py to patch
  EXPECT_TRUE(Is(r.error(), errIPC));
  EXPECT_EQ(seen.back()[6], VenvDir(dir.path) + "/Scripts/python.exe");
}

TEST_F(InstallTest, PatchKeepsTheModeAndLeavesNoTemporaryOrCache) {
  TempDir t;
  const std::string path = t / "pkg/_ipc.py";
  WriteFile(path, ReadFile(testing::kFakeHarness + "/browser_harness/_ipc.py"), 0640);
  WriteFile(t / "pkg/__pycache__/_ipc.cpython-311.pyc", "c");
  WriteFile(t / "pkg/__pycache__/_ipc.cpython-312.opt-1.pyc", "c");
  WriteFile(t / "pkg/__pycache__/cli.cpython-311.pyc", "c");
  ASSERT_TRUE(PatchIPC(path));
  EXPECT_EQ(ReadFile(path), kIPCReplacement);
  EXPECT_EQ(testing::ModeOf(path), 0640u);
  EXPECT_FALSE(std::filesystem::exists(path + ".kelmo.tmp"));
  std::set<std::string> cache;
  for (const auto& e : std::filesystem::directory_iterator(t / "pkg/__pycache__")) cache.insert(e.path().filename());
  EXPECT_EQ(cache, (std::set<std::string>{"cli.cpython-311.pyc"}));
  // Patched already: nothing to do.
  EXPECT_TRUE(PatchIPC(path));
  EXPECT_TRUE(VerifyIPC(path));

  WriteFile(path, "# something else\n");
  auto refused = PatchIPC(path);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), errIPC));
  EXPECT_EQ(refused.error().What(), "browser-harness's daemon IPC file is not the reviewed version (sha256 " +
                                        engine::SHA256Hex("# something else\n") + "); refusing to patch it");
  EXPECT_EQ(ReadFile(path), "# something else\n");
  auto verify = VerifyIPC(path);
  ASSERT_FALSE(verify);
  EXPECT_NE(verify.error().What().find("(sha256 "), std::string::npos);
  auto missing = VerifyIPC(t / "none.py");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), errIPC));
}

TEST_F(InstallTest, RestoredReleaseFileIsRepatchedWithoutAReinstall) {
  ASSERT_TRUE(Ensure(base::Context(), Opts()));
  const std::string ipc = IPCPath(dir.path);
  WriteFile(ipc, ReadFile(testing::kFakeHarness + "/browser_harness/_ipc.py"));
  EXPECT_FALSE(Installed(dir.path));
  auto r = Ensure(base::Context(), Opts());
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_FALSE(*r);
  EXPECT_EQ(Calls(dir.path).size(), 2u);
  EXPECT_TRUE(Installed(dir.path));
}

TEST_F(InstallTest, EditedIPCIsReinstalled) {
  ASSERT_TRUE(Ensure(base::Context(), Opts()));
  WriteFile(IPCPath(dir.path), "# edited\n");
  auto r = Ensure(base::Context(), Opts());
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_TRUE(*r);
  EXPECT_EQ(Calls(dir.path).size(), 4u);
  bool logged = false;
  for (const auto& l : log) logged = logged || (l.find("refusing to patch it; reinstalling") != std::string::npos);
  EXPECT_TRUE(logged);
}

TEST_F(InstallTest, UnknownReleaseFileIsRefusedWithoutARecord) {
  SetAcceptedReleaseIPCSHA({std::string(64, '0')});
  auto r = Ensure(base::Context(), Opts());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), errIPC));
  EXPECT_FALSE(std::filesystem::exists(VersionDir(dir.path) + "/.kelmo-browser-harness.json"));
  EXPECT_FALSE(Installed(dir.path));
}

TEST_F(InstallTest, StaleRecordsReinstallFromAFreshVenv) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> spoil;
  } cases[] = {
      {"version", [](const std::string& rec) { WriteFile(rec, R"({"version":"0.1.12","lock_sha256":")" + LockSHA() + R"(","at":"x"})"); }},
      {"lock", [](const std::string& rec) { WriteFile(rec, R"({"version":"0.1.13","lock_sha256":"ab","at":"x"})"); }},
      {"program", [this](const std::string&) { std::filesystem::remove(Exe(dir.path)); }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Ensure(base::Context(), Opts()));
    WriteFile(VenvDir(dir.path) + "/leftover", "x");
    c.spoil(VersionDir(dir.path) + "/.kelmo-browser-harness.json");
    EXPECT_FALSE(Installed(dir.path)) << c.name;
    auto r = Ensure(base::Context(), Opts());
    ASSERT_TRUE(r) << c.name;
    EXPECT_TRUE(*r) << c.name;
    EXPECT_FALSE(std::filesystem::exists(VenvDir(dir.path) + "/leftover")) << c.name;
    EXPECT_TRUE(Installed(dir.path)) << c.name;
  }
}

TEST(Shims, Texts) {
  EXPECT_EQ(ShShim("/opt/o'rim/orim-agent", "/var/lib/orim"),
            "#!/bin/sh\n# written by orim-agent (browser-harness 0.1.13)\n"
            "exec '/opt/o'\"'\"'rim/orim-agent' browser-harness --dir '/var/lib/orim' -- \"$@\"\n");
  EXPECT_EQ(CmdShim("C:\\P 100%\\orim.exe", "C:\\Data%x"),
            "@\"C:\\P 100%%\\orim.exe\" browser-harness --dir \"C:\\Data%%x\" -- %*\r\n");
}

TEST(Shims, WriteShimsTwiceLeavesThemAlone) {
  TempDir t;
  const std::string dd = t / "da%ta";
  ASSERT_TRUE(WriteShims(dd, "C:\\Program Files\\orim.exe", "windows"));
  const std::string bin = BinDir(dd);
  EXPECT_EQ(testing::ModeOf(bin), 0755u);
  for (const char* name : {"browser-harness", "browser-use"}) {
    EXPECT_EQ(ReadFile(bin + "/" + name + ".cmd"), CmdShim("C:\\Program Files\\orim.exe", dd));
    EXPECT_NE(ReadFile(bin + "/" + name + ".cmd").find("da%%ta"), std::string::npos);
    // The shell shim has forward slashes in the helper and the data dir as it is.
    EXPECT_EQ(ReadFile(bin + "/" + name), ShShim("C:/Program Files/orim.exe", dd));
    EXPECT_EQ(testing::ModeOf(bin + "/" + name), 0755u);
  }
  timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (bin + "/browser-use").c_str(), old, 0), 0);
  ASSERT_TRUE(WriteShims(dd, "C:\\Program Files\\orim.exe", "windows"));
  struct stat st{};
  ASSERT_EQ(::stat((bin + "/browser-use").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);

  TempDir u;
  ASSERT_TRUE(WriteShims(u.path, "/usr/bin/orim-agent"));
  EXPECT_FALSE(std::filesystem::exists(BinDir(u.path) + "/browser-harness.cmd"));
  EXPECT_EQ(ReadFile(BinDir(u.path) + "/browser-use"), ShShim("/usr/bin/orim-agent", u.path));
}

TEST(Shims, FailureIsReportedWithTheInstallResult) {
  TempDir t;
  testing::InstallFake(t.path);
  WriteFile(BinDir(t.path), "not a folder");
  Options o;
  o.DataDir = t.path;
  o.Helper = "/usr/bin/orim-agent";
  auto r = Ensure(base::Context(), o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::HasPrefix(r.error().What(), "writing the browser-harness commands: ")) << r.error().What();
  ASSERT_NE(As<bool>(r.error()), nullptr);
  EXPECT_FALSE(*As<bool>(r.error()));
}

TEST(IPCPath, PerSystem) {
  EXPECT_EQ(IPCPath("/d", "linux"), "/d/browser-harness/0.1.13/venv/lib/python3.12/site-packages/browser_harness/_ipc.py");
  EXPECT_EQ(IPCPath("/d", "windows"), "/d/browser-harness/0.1.13/venv/Lib/site-packages/browser_harness/_ipc.py");
}

}  // namespace
}  // namespace orim::browserharness
