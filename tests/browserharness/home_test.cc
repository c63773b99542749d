#include <sys/stat.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/env.h"
#include "browserharness/browserharness.h"
#include "json/json.h"
#include "testutil.h"

namespace orim::browserharness {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(Home, EnvIsTheFifteenVariables) {
  auto env = Env("/d");
  EXPECT_EQ(env.size(), 15u);
  const std::map<std::string, std::string> want = {
      {"BH_TELEMETRY", "0"},
      {"BROWSER_HARNESS_TELEMETRY", "0"},
      {"ANONYMIZED_TELEMETRY", "false"},
      {"BH_UPDATE_CHECK", "0"},
      {"BH_OPEN_LIVE_URL", "0"},
      {"BROWSER_USE_API_KEY", ""},
      {"BU_BROWSER_ID", ""},
      {"BU_AUTOSPAWN", ""},
      {"BH_TMP_DIR_SHARED", "1"},
      {"BH_RUNTIME_DIR_SHARED", "1"},
      {"BH_HOME", "/d/browser-harness/home"},
      {"BH_CONFIG_DIR", "/d/browser-harness/home"},
      {"BH_AGENT_WORKSPACE", "/d/browser-harness/home/agent-workspace"},
      {"BH_TMP_DIR", "/d/browser-harness/home/tmp"},
      {"BH_RUNTIME_DIR", "/d/browser-harness/run"},
  };
  EXPECT_EQ(env, want);
}

TEST(Home, PathsAndExeOfTheRunningSystem) {
  EXPECT_EQ(VersionDir("/d"), "/d/browser-harness/0.1.13");
  EXPECT_EQ(BinDir("/d"), "/d/browser-harness/bin");
  EXPECT_EQ(AuditPath("/d"), "/d/browser-harness/audit.log");
  EXPECT_EQ(ConsentPath("/d"), "/d/browser-harness/own-chrome-consent.json");
  EXPECT_EQ(Exe("/d"), "/d/browser-harness/0.1.13/venv/bin/browser-harness");
  EXPECT_EQ(Exe("/d", "windows"), "/d/browser-harness/0.1.13/venv/Scripts/browser-harness.exe");
}

TEST(Home, PrepareHomeWritesTelemetryOnceAndRepairsIt) {
  TempDir t;
  ASSERT_TRUE(PrepareHome(t.path));
  for (const char* d : {"browser-harness", "browser-harness/home", "browser-harness/home/agent-workspace",
                        "browser-harness/home/tmp", "browser-harness/run"}) {
    EXPECT_EQ(testing::ModeOf(t / d), 0700u) << d;
  }
  const std::string tel = t / "browser-harness/home/telemetry.json";
  EXPECT_EQ(ReadFile(tel), "{\n  \"disabled\": true\n}\n");
  EXPECT_EQ(ReadFile(tel).size(), 23u);
  EXPECT_EQ(testing::ModeOf(tel), 0600u);

  // An equal file keeps its modification time.
  timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, tel.c_str(), old, 0), 0);
  ASSERT_TRUE(PrepareHome(t.path));
  struct stat st{};
  ASSERT_EQ(::stat(tel.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);

  // One byte off is rewritten.
  WriteFile(tel, "{\n  \"disabled\": false\n}", 0600);
  ASSERT_TRUE(PrepareHome(t.path));
  EXPECT_EQ(ReadFile(tel), kTelemetryJSON);
}

TEST(Home, PrepareHomeReturnsTheFolderError) {
  TempDir t;
  WriteFile(t / "browser-harness", "not a folder");
  EXPECT_FALSE(PrepareHome(t.path));
}

TEST(Home, Consent) {
  TempDir t;
  EXPECT_FALSE(HasConsent(t.path));
  EXPECT_TRUE(SetConsent(t.path, false, Clock::now()));  // nothing to remove
  const auto at = Clock::from_time_t(1700000000) + std::chrono::milliseconds(750);
  ASSERT_TRUE(SetConsent(t.path, true, at));
  EXPECT_EQ(ReadFile(ConsentPath(t.path)), R"({"at":"2023-11-14T22:13:20Z"})");
  EXPECT_EQ(testing::ModeOf(ConsentPath(t.path)), 0600u);
  EXPECT_TRUE(HasConsent(t.path));
  for (const char* bad : {"{\"at\":\"\"}", "not json", "[]", "{\"at\":5}"}) {
    WriteFile(ConsentPath(t.path), bad);
    EXPECT_FALSE(HasConsent(t.path)) << bad;
  }
  ASSERT_TRUE(SetConsent(t.path, false, at));
  EXPECT_FALSE(HasConsent(t.path));
}

TEST(Home, RecordsEscapeHTMLCharacters) {
  auto text = EncodeJSON(json::Obj{{"a", "<b>&c"}, {"n", 1}});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"a":"\u003cb\u003e\u0026c","n":1})");
  auto back = json::ParseJSON(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->IfObj()->Get("a")->IfString(), "<b>&c");
}

TEST(Home, DaemonName) {
  const std::string max(64, 'a');
  struct Case {
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
      {std::nullopt, "default"}, {"", "default"},          {"a/b", "default"},        {"a.b", "default"},
      {"..", "default"},         {max + "a", "default"},   {"task-12", "task-12"},    {"A_z-9", "A_z-9"},
      {max, max},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.env) vars["BU_NAME"] = *c.env;
    EXPECT_EQ(daemonName(base::MapEnv(vars)), c.want) << c.env.value_or("(unset)");
  }
  std::string mixed;
  for (int i = 0; i < 64; ++i) mixed.push_back("aZ09-_"[i % 6]);
  EXPECT_EQ(daemonName(base::MapEnv({{"BU_NAME", mixed}})), mixed);
}

TEST(Home, ParseDevToolsActivePort) {
  struct Case {
    std::string text;
    int port;
    std::string err;  // empty: parses
  } cases[] = {
      {"9222\n/devtools/browser/abc-123", 9222, ""},
      {"9222\r\n/devtools/browser/abc\r\n", 9222, ""},
      {"9222\n/devtools/browser/abc\nthird line", 9222, ""},
      {"  9222 \n  /devtools/browser/abc  \n", 9222, ""},
      {"0\n/devtools/browser/abc", 0, "DevToolsActivePort: bad port \"0\""},
      {"65536\n/devtools/browser/abc", 0, "DevToolsActivePort: bad port \"65536\""},
      {"abc\n/devtools/browser/abc", 0, "DevToolsActivePort: bad port \"abc\""},
      {"\n/devtools/browser/abc", 0, "DevToolsActivePort: bad port \"\""},
      {"+80\n/devtools/browser/abc", 0, "DevToolsActivePort: bad port \"+80\""},
      {"9222\n/devtools/page/abc", 0, "DevToolsActivePort: bad path \"/devtools/page/abc\""},
      {"9222\n/devtools/browser/a_b", 0, "DevToolsActivePort: bad path \"/devtools/browser/a_b\""},
      {"9222\n/devtools/browser/" + std::string(129, 'a'), 0, "bad path"},
      {"9222", 0, "DevToolsActivePort: want a port and a path"},
      {std::string(4097, '1'), 0, "DevToolsActivePort: too long"},
  };
  for (const auto& c : cases) {
    auto r = ParseDevToolsActivePort(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().What();
      EXPECT_EQ(r->Port, c.port);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().What().find(c.err), std::string::npos) << r.error().What();
      EXPECT_TRUE(Is(r.error(), errDevToolsPort));
    }
  }
}

TEST(Home, ReadDevToolsActivePort) {
  TempDir t;
  auto missing = ReadDevToolsActivePort(t / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), errDevToolsPort));
  auto dir = ReadDevToolsActivePort(t.path);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().What(), "DevToolsActivePort: not a regular file");
  WriteFile(t / "real", "1234\n/devtools/browser/x\n");
  ASSERT_EQ(::symlink((t / "real").c_str(), (t / "link").c_str()), 0);
  auto linked = ReadDevToolsActivePort(t / "link");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->Port, 1234);
  EXPECT_EQ(linked->Path, "/devtools/browser/x");
}

TEST(Home, ResolveCDPURL) {
  for (const char* mode : {"cdp_url", "", "agent_chrome", "anything"}) {
    auto blank = Resolve(mode, "   ", true, {}, nullptr);
    ASSERT_FALSE(blank);
    EXPECT_TRUE(Is(blank.error(), errNoEndpoint));
    EXPECT_EQ(blank.error().What(), "no browser endpoint is configured (browser.cdp_url)");
    auto ep = Resolve(mode, "  http://127.0.0.1:9222 \n", false, {}, nullptr);
    ASSERT_TRUE(ep);
    EXPECT_EQ(ep->CDPURL, "http://127.0.0.1:9222");
    EXPECT_EQ(ep->WS, "");
    EXPECT_EQ(ep->HostPort(), "127.0.0.1:9222");
  }
}

TEST(Home, ResolveOwnChrome) {
  TempDir t;
  const std::string a = t / "a", b = t / "b", c = t / "c", d = t / "d";
  WriteFile(b + "/DevToolsActivePort", "bad\n/devtools/browser/x");
  WriteFile(c + "/DevToolsActivePort", "1111\n/devtools/browser/ccc");
  WriteFile(d + "/DevToolsActivePort", "2222\n/devtools/browser/ddd");
  const std::vector<std::string> dirs = {a, b, c, d};

  auto none = Resolve("own_chrome", "", false, dirs, nullptr);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), errNoConsent));

  auto first = Resolve("own_chrome", "", true, dirs, nullptr);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->WS, "ws://127.0.0.1:1111/devtools/browser/ccc");
  EXPECT_EQ(first->HostPort(), "127.0.0.1:1111");

  auto live = Resolve("own_chrome", "", true, dirs, [](int p) { return p == 2222; });
  ASSERT_TRUE(live);
  EXPECT_EQ(live->WS, "ws://127.0.0.1:2222/devtools/browser/ddd");

  auto dead = Resolve("own_chrome", "", true, dirs, [](int) { return false; });
  ASSERT_FALSE(dead);
  EXPECT_TRUE(Is(dead.error(), errNoChrome));
  EXPECT_EQ(dead.error().What(), "Chrome with remote debugging isn't running");
}

TEST(Home, HostPort) {
  EXPECT_EQ((Endpoint{"http://[::1]:9222/json", ""}.HostPort()), "[::1]:9222");
  EXPECT_EQ((Endpoint{"", "ws://127.0.0.1:5/devtools/browser/x"}.HostPort()), "127.0.0.1:5");
  EXPECT_EQ((Endpoint{"127.0.0.1:9222", ""}.HostPort()), "");
  EXPECT_EQ((Endpoint{"", ""}.HostPort()), "");
}

TEST(Home, PortLive) {
  testing::TempDir t;
  // A listening socket answers; a port nobody listens on does not.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  EXPECT_FALSE(PortLive(port));  // bound, not listening
  ASSERT_EQ(::listen(fd, 1), 0);
  EXPECT_TRUE(PortLive(port));
  ::close(fd);
  EXPECT_FALSE(PortLive(0));
}

TEST(Home, ProfileDirs) {
  auto win = ProfileDirs("windows", "C:\\Users\\o", "D:\\Local");
  ASSERT_EQ(win.size(), 7u);
  EXPECT_EQ(win[0], "D:\\Local\\Google\\Chrome\\User Data");
  EXPECT_EQ(win[6], "D:\\Local\\Microsoft\\Edge\\User Data");
  auto win_home = ProfileDirs("windows", "C:\\Users\\o", "");
  EXPECT_EQ(win_home[0], "C:\\Users\\o\\AppData\\Local\\Google\\Chrome\\User Data");
  EXPECT_EQ(win_home[5], "C:\\Users\\o\\AppData\\Local\\BraveSoftware\\Brave-Browser\\User Data");

  auto mac = ProfileDirs("darwin", "/Users/o", "");
  ASSERT_EQ(mac.size(), 8u);
  EXPECT_EQ(mac[0], "/Users/o/Library/Application Support/Google/Chrome");
  EXPECT_EQ(mac[7], "/Users/o/Library/Application Support/Arc/User Data");

  auto lin = ProfileDirs("linux", "/home/o", "ignored");
  const std::vector<std::string> want = {"/home/o/.config/google-chrome",
                                         "/home/o/.config/google-chrome-beta",
                                         "/home/o/.config/google-chrome-unstable",
                                         "/home/o/.config/chromium",
                                         "/home/o/.config/BraveSoftware/Brave-Browser",
                                         "/home/o/.config/microsoft-edge",
                                         "/home/o/.var/app/com.google.Chrome/config/google-chrome",
                                         "/home/o/.var/app/org.chromium.Chromium/config/chromium"};
  EXPECT_EQ(lin, want);
  EXPECT_EQ(ProfileDirs("freebsd", "/home/o", ""), want);
}

TEST(Home, Times) {
  const auto t = Clock::from_time_t(1700000000) + std::chrono::nanoseconds(120000000);
  EXPECT_EQ(RFC3339(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(RFC3339Nano(t), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(RFC3339Nano(Clock::from_time_t(1700000000)), "2023-11-14T22:13:20Z");
  auto back = ParseRFC3339("2023-11-14T22:13:20.12Z");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  EXPECT_FALSE(ParseRFC3339("2023-11-14 22:13:20"));
}

}  // namespace
}  // namespace orim::browserharness
