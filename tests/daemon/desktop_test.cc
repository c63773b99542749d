// The daemon's desktop steps: the sign-in hand-off of the desktop mode
// (Handoff, Mint, HandoffURL) and the window's in-process handler of the
// no-port mode, wired over an API server.
#include <filesystem>

#include <gtest/gtest.h>

#include "api/desktop.h"
#include "api/own_server.h"
#include "api/server.h"
#include "auth/backoff.h"
#include "daemon/daemon.h"
#include "fakes/clocks.h"
#include "fakes/shell/shell.h"
#include "httpd/server.h"
#include "registry/registry.h"
#include "store/store.h"

namespace orim::daemon {
namespace {

namespace fs = std::filesystem;

class DesktopDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orim-desk-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string data = dir_ + "/data";
    cfg_ = config::Config{.OS = "linux", .Layout = "system"};
    cfg_.DataDir = data;
    cfg_.HomeDir = data + "/home";
    cfg_.TasksRoot = data + "/tasks";
    cfg_.KeyFile = data + "/secret.key";
    cfg_.ClaudeBin = dir_ + "/bin/claude";
    cfg_.APIHost = "127.0.0.1";
    cfg_.APIPort = cfg_.MCPPort = 0;
    opts_.Config = &cfg_;
    opts_.Logf = [](std::string_view) {};
    opts_.Installers = Installers{};
    opts_.Installers->Getenv = [](const std::string& n) {
      return n == "ORIM_AGENT_SKIP_ENGINE" || n == "ORIM_AGENT_SKIP_BUNDLE" ? std::string("1") : std::string();
    };
  }
  void TearDown() override {
    st_.reset();
    fs::remove_all(dir_);
  }

  // An API server over a store of its own, with the options of the desktop
  // window's no-port mode (window "1", token "tok").
  api::testing::OwnServer WindowServer() {
    auto st = store::Store::Open(base::Context(), dir_ + "/orim.db");
    if (!st) return {};
    st_ = std::move(*st);
    cfg_.DataDir = dir_ + "/wired";
    if (!config::EnsureDataDir(cfg_.DataDir)) return {};
    opts_.Desktop = true;
    opts_.NoTCP = true;
    opts_.IsMainWindow = [](const std::string& w) { return w == "1"; };
    opts_.WindowToken = [](const std::string& w) { return w == "1" ? std::string("tok") : std::string(); };
    return api::testing::ForStore(cfg_, st_.get());
  }

  std::string dir_;
  std::unique_ptr<store::Store> st_;
  config::Config cfg_;
  Options opts_;
};

bool Mounted(api::Server& s, const std::string& pattern) {
  for (const auto& r : s.Routes()) {
    if (r.Pattern == pattern) return true;
  }
  return false;
}

TEST_F(DesktopDaemonTest, TheDesktopModeSignsInThroughItsHandoff) {
  auto given = std::make_shared<auth::Handoff>();
  opts_.Desktop = true;
  opts_.Handoff = given;
  auto d = Build(base::Context(), opts_);
  ASSERT_TRUE(d) << d.error().What();
  EXPECT_EQ((*d)->Handoff(), given);
  EXPECT_EQ((*d)->InProcessHandler(), nullptr);
  ASSERT_TRUE(Mounted(*(*d)->API(), "GET /api/desktop/handoff"));
  ASSERT_TRUE((*d)->Listen());
  auto nonce = (*d)->Mint();
  ASSERT_TRUE(nonce);
  const std::string url = (*d)->HandoffURL(*nonce);
  const std::string prefix = "http://127.0.0.1:" + std::to_string((*d)->APIPort());
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  EXPECT_EQ(url.substr(prefix.size()), "/api/desktop/handoff?n=" + *nonce);

  // The address the window opens signs it in once.
  httpd::InProcessRequest req;
  req.target = url.substr(prefix.size());
  req.headers.Set("Host", "127.0.0.1");
  auto first = httpd::ServeInProcess((*d)->API()->Handler(), req);
  EXPECT_EQ(first.status, 303);
  EXPECT_EQ(first.headers.Get("Location"), "/");
  EXPECT_TRUE(first.headers.Get("Set-Cookie").starts_with("orim_agent_session="));
  EXPECT_EQ(httpd::ServeInProcess((*d)->API()->Handler(), req).status, 401);
  ASSERT_TRUE((*d)->Close());
}

// The hand-off the daemon makes for itself ages on the daemon's clocks: a
// nonce lapses once they have moved past its minute.
TEST_F(DesktopDaemonTest, TheDaemonsOwnHandoffLapsesOnItsClocks) {
  fakes::ManualClocks clocks;
  opts_.Desktop = true;
  opts_.Clocks = &clocks;
  auto d = Build(base::Context(), opts_);
  ASSERT_TRUE(d) << d.error().What();
  std::shared_ptr<auth::Handoff> h = (*d)->Handoff();
  ASSERT_NE(h, nullptr);
  auto kept = (*d)->Mint();
  auto lapsed = (*d)->Mint();
  ASSERT_TRUE(kept && lapsed);
  clocks.Advance(std::chrono::seconds(59));
  EXPECT_TRUE(h->Redeem(*kept));
  clocks.Advance(std::chrono::seconds(2));
  EXPECT_FALSE(h->Redeem(*lapsed));
  ASSERT_TRUE((*d)->Close());
}

TEST_F(DesktopDaemonTest, OutsideTheDesktopThereIsNoHandoff) {
  auto d = Build(base::Context(), opts_);
  ASSERT_TRUE(d) << d.error().What();
  EXPECT_EQ((*d)->Handoff(), nullptr);
  auto n = (*d)->Mint();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().What(), "daemon: the sign-in handoff exists only in desktop mode");
  EXPECT_FALSE(Mounted(*(*d)->API(), "GET /api/desktop/handoff"));
  ASSERT_TRUE((*d)->Close());
}

// update.auto defaults to on in the desktop program, off for a server of
// the "user" layout.
TEST_F(DesktopDaemonTest, AutomaticUpdatesDefaultOnInTheDesktopProgram) {
  cfg_.Layout = "user";
  for (bool desktop : {true, false}) {
    SCOPED_TRACE(desktop);
    opts_.Desktop = desktop;
    auto d = Build(base::Context(), opts_);
    ASSERT_TRUE(d) << d.error().What();
    auto on = (*d)->Reg()->Bool(base::Context(), "update.auto");
    ASSERT_TRUE(on) << on.error().What();
    EXPECT_EQ(*on, desktop);
    ASSERT_TRUE((*d)->Close());
  }
}

TEST_F(DesktopDaemonTest, TheNoPortModeGetsTheWindowsHandler) {
  auto api = WindowServer();
  ASSERT_NE(api, nullptr);
  DesktopWiring w = WireDesktop(*api, opts_);
  ASSERT_NE(w.Handoff, nullptr);
  ASSERT_NE(w.Window, nullptr);
  fakes::FakeShell shell(w.Window->Handler());
  EXPECT_EQ(shell.Get("/api/desktop/handoff").status, 200);
  EXPECT_FALSE(w.Window->Jar().get().first.empty());
  // The window checks are the options' own.
  EXPECT_EQ(shell.Do({.method = "POST", .target = "/api/logout"}).status, 403);
  EXPECT_EQ(shell.Do({.method = "POST", .target = "/api/logout", .token = "tok"}).status, 200);
  EXPECT_EQ(shell.Get("/api/status", "2").status, 403);
  // The desktop mode without the no-port mode has no window handler.
  opts_.NoTCP = false;
  auto other = api::testing::ForStore(cfg_, st_.get());
  EXPECT_EQ(WireDesktop(*other, opts_).Window, nullptr);
}

// The desktop's own-Chrome confirmation mounts the desktop browser routes;
// the console program has neither.
TEST_F(DesktopDaemonTest, TheDesktopsChromeConfirmationMountsItsBrowserRoutes) {
  const char* const routes[] = {"POST /api/desktop/browser/start", "PUT /api/desktop/own-chrome",
                                "POST /api/desktop/own-chrome/open-inspect"};
  int asked = 0;
  opts_.ConfirmOwnChrome = [&asked] {
    ++asked;
    return false;
  };
  {
    auto console = Build(base::Context(), opts_);
    ASSERT_TRUE(console) << console.error().What();
    for (const char* r : routes) EXPECT_FALSE(Mounted(*(*console)->API(), r)) << r;
    ASSERT_TRUE((*console)->Close());
  }

  auto api = WindowServer();
  ASSERT_NE(api, nullptr);
  DesktopWiring w = WireDesktop(*api, opts_);
  for (const char* r : routes) EXPECT_TRUE(Mounted(*api, r)) << r;
  ASSERT_NE(w.Window, nullptr);
  fakes::FakeShell shell(w.Window->Handler());
  auto status = shell.Get("/api/tools/browser-harness");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_NE(status.body.find(R"("desktop":true)"), std::string::npos) << status.body;
  // Connecting the owner's Chrome asks the desktop, which declines here.
  auto own = shell.Do({.method = "PUT",
                       .target = "/api/desktop/own-chrome",
                       .token = "tok",
                       .headers = {{"Content-Type", "application/json"}},
                       .body = R"({"on":true})"});
  EXPECT_EQ(own.status, 409) << own.body;
  EXPECT_EQ(own.body, R"({"detail":"not confirmed"})");
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace orim::daemon
