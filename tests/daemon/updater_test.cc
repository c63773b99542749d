// The server's self-update wiring, in process: the update operations on the
// operator socket, the API routes they back, the auto-update switch, the
// loopback address, and a swap that restarts the server with exit code 0.
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "daemon/daemon.h"
#include "daemon/data_folder.h"
#include "daemon/instance.h"
#include "daemon/updater.h"
#include "fakes/release/release.h"
#include "fakes/ticker.h"
#include "fakes/waitfor.h"
#include "json/json.h"
#include "mcpsock/mcpsock.h"
#include "selfupdate/fixture.h"
#include "selfupdate/selfupdate.h"
#include "store/store.h"

namespace orim::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using selfupdate::Program;
using selfupdate::ReadAll;

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempFolder("orim-upd");
    ASSERT_FALSE(dir_.empty());
    fs::create_directories(dir_ + "/bin");
    std::ofstream(dir_ + "/bin/orim-agent") << "old";
    UseDataFolder(cfg_, dir_);
    UseInProcessServer(cfg_);
    opts_.Config = &cfg_;
    opts_.SelfUpdate = true;
    opts_.Components = std::vector<Component>{};
    opts_.Logf = [this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    };
    opts_.Installers = SkippingInstallers();
    opts_.UpdaterOptions = [this](selfupdate::Options& o) {
      o.Current = current_;
      o.PublicKey = fake_.Key().PublicPEM();
      o.OS = os_;
      o.Arch = "amd64";
      o.BinaryPath = dir_ + "/bin/orim-agent";
      o.BackendURL = fake_.BaseURL();
      o.AllowHosts = {fake_.Host()};
      o.TLS = outbound::TLSConfig{.CAFile = fake_.CAFile()};
      o.Tickers = fakes::ForwardTo(ticks_);
    };
  }
  void TearDown() override {
    ::unsetenv("ORIM_AGENT_AUTO_UPDATE");
    fs::remove_all(dir_);
  }
  bool Logged(const std::string& line) {
    std::lock_guard lock(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  std::pair<int, std::string> Ops(Daemon& d, const std::string& method, const std::string& path) {
    mcpsock::Transport t(d.OpsSocket());
    outbound::Request req;
    req.Method = method;
    req.URL = "http://127.0.0.1" + path;
    auto r = t.RoundTrip(base::Context(), req, 1 << 20);
    EXPECT_TRUE(r) << (r ? "" : r.error().What());
    return r ? std::pair<int, std::string>{r->StatusCode, r->Body} : std::pair<int, std::string>{0, ""};
  }
  // Builds, binds and serves (requests wait at the gates until then), on
  // fresh ports: a daemon writes the ports it bound back into the config,
  // and another process may hold them once it has closed.
  void Start() {
    cfg_.APIPort = 0;
    cfg_.MCPPort = 0;
    auto d = Build(base::Context(), opts_);
    ASSERT_TRUE(d) << d.error().What();
    d_ = std::move(*d);
    ASSERT_TRUE(d_->Listen());
    auto [c, k] = base::Context().WithCancel();
    stop_ = k;
    served_ = std::async(std::launch::async, [this, c] { return d_->Serve(c); });
  }
  int Stop() {
    stop_.Cancel();
    const int code = served_.get();
    (void)d_->Close();
    d_.reset();
    return code;
  }
  std::unique_ptr<Daemon> d_;
  base::Canceller stop_;
  std::future<int> served_;
  std::string dir_;
  std::string current_ = "0.0.44";
  std::string os_ = "linux";
  fakes::ReleaseFake fake_;
  std::shared_ptr<base::ManualTicker> ticks_ = std::make_shared<base::ManualTicker>();
  config::Config cfg_;
  Options opts_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(UpdaterTest, HelpersAutoSwitchAndLoopbackAddress) {
  struct Env {
    const char* value;
    bool off;
  } envs[] = {{nullptr, false}, {" Off ", true}, {"0", true}, {"NO", true}, {"false", true},
              {"1", false},     {"yes", false},  {"", false}};
  for (const auto& e : envs) EXPECT_EQ(AutoUpdateEnvOff(e.value), e.off) << (e.value ? e.value : "(unset)");
  EXPECT_EQ(LoopbackBase("0.0.0.0", 80), "http://127.0.0.1:80");
  EXPECT_EQ(LoopbackBase("", 8), "http://127.0.0.1:8");
  EXPECT_EQ(LoopbackBase("::", 8), "http://127.0.0.1:8");
  EXPECT_EQ(LoopbackBase("::1", 8), "http://[::1]:8");
  EXPECT_EQ(LoopbackBase("192.168.1.2", 9), "http://192.168.1.2:9");
}

TEST_F(UpdaterTest, OperatorRoutesAnswerSortedAndMapErrors) {
  fake_.SetRelease("0.0.45", {{"orim-agent_linux_amd64", Program("0.0.45")}});
  Start();
  ASSERT_NE(d_->API()->Update, nullptr);

  ::setenv("ORIM_AGENT_AUTO_UPDATE", " Off ", 1);
  auto [code, body] = Ops(*d_, "GET", "/update/status");
  EXPECT_EQ(code, 200);
  EXPECT_TRUE(body.starts_with(R"({"auto":false,"marker":null,"status":{"current":"0.0.44","newer":false,)"
                               R"("configured":true,"checked":"0001-01-01T00:00:00Z"}})"))
      << body;
  EXPECT_TRUE(body.ends_with("}\n"));
  ::unsetenv("ORIM_AGENT_AUTO_UPDATE");

  std::tie(code, body) = Ops(*d_, "POST", "/update/check");
  EXPECT_EQ(code, 200);
  auto v = json::ParseJSON(body);
  ASSERT_TRUE(v) << body;
  EXPECT_TRUE((*v)["auto"].Bool());
  EXPECT_EQ((*v)["status"]["latest"].Str(), "0.0.45");
  EXPECT_TRUE((*v)["status"]["newer"].Bool());
  EXPECT_TRUE(body.starts_with(R"({"auto":true,"status":{)")) << body;
  EXPECT_EQ(Stop(), 0);
}

TEST_F(UpdaterTest, ApplyFailureIs502AndDesktopHasNoUpdater) {
  os_ = "windows";
  {
    Start();
    auto [code, body] = Ops(*d_, "POST", "/update/apply");
    EXPECT_EQ(code, 502);
    EXPECT_EQ(body, "{\"error\":\"update: automatic updates are not supported on this platform\"}\n");
    // The check route fails only without an updater: its error is in the
    // status.
    std::tie(code, body) = Ops(*d_, "POST", "/update/check");
    EXPECT_EQ(code, 200);
    EXPECT_NE(body.find(R"("error":"update: automatic updates are not supported on this platform")"),
              std::string::npos)
        << body;
    EXPECT_EQ(Stop(), 0);
  }
  opts_.Desktop = true;
  Start();
  EXPECT_EQ(d_->API()->Update, nullptr);
  for (auto [method, path] : {std::pair{"GET", "/update/status"}, {"POST", "/update/check"}, {"POST", "/update/apply"}}) {
    auto [code, body] = Ops(*d_, method, path);
    EXPECT_EQ(code, 404) << path;
    EXPECT_EQ(body, "{\"error\":\"automatic updates are not part of this daemon (desktop app)\"}\n");
  }
  EXPECT_EQ(Stop(), 0);
}

TEST_F(UpdaterTest, ApplyWhileIdleSwapsAndRestartsWithZero) {
  fake_.SetRelease("0.0.45", {{"orim-agent_linux_amd64", Program("0.0.45")}});
  Start();
  // The loop waits for its first poll.
  {
    auto [c, k] = base::Context().WithTimeout(fakes::Scaled(std::chrono::seconds(60)));
    ASSERT_GT(ticks_->AwaitWait(c), 0);
  }
  auto [code, body] = Ops(*d_, "POST", "/update/apply");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(body, "{\"current\":\"0.0.44\",\"idle\":true,\"state\":\"staged\",\"version\":\"0.0.45\"}\n");
  // The wake-up signal swaps at once: no run is live. (A failed apply
  // leaves the daemon serving: it is stopped, not waited for.)
  const bool restarted = served_.wait_for(fakes::Scaled(std::chrono::seconds(60))) == std::future_status::ready;
  EXPECT_TRUE(restarted) << "the daemon did not end for its restart";
  if (!restarted) stop_.Cancel();
  EXPECT_EQ(served_.get(), 0);
  EXPECT_TRUE(Logged("update to 0.0.45 staged"));
  EXPECT_TRUE(Logged("update: 0.0.45 installed over 0.0.44; restarting"));
  EXPECT_TRUE(Logged("restart requested by updater"));
  EXPECT_EQ(ReadAll(dir_ + "/bin/orim-agent"), Program("0.0.45"));
  EXPECT_EQ(ReadAll(dir_ + "/bin/orim-agent.prev"), "old");
  // The backup before the swap.
  EXPECT_FALSE(fs::is_empty(cfg_.DataDir + "/backups"));
  auto m = ReadAll(cfg_.DataDir + "/update/pending.json");
  EXPECT_TRUE(m.starts_with(R"({"state":"pending","from":"0.0.44","to":"0.0.45",)")) << m;
  (void)d_->Close();
  d_.reset();
}

TEST_F(UpdaterTest, RepeatedStagingFailurePostsOneAlert) {
  fake_.SetRelease("0.0.45", {{"orim-agent_linux_amd64", Program("0.0.45")}});
  fake_.Reply("/agent/releases/download/0.0.45/kelmo-agent_linux_amd64", fakes::HttpReply{.status = 403});
  auto d = Build(base::Context(), opts_);
  ASSERT_TRUE(d) << d.error().What();
  auto& svc = *std::static_pointer_cast<UpdateService>((*d)->API()->Update);
  selfupdate::Hooks h = svc.Hooks("http://127.0.0.1:1");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(svc.Updater()->RunOnce(base::Context(), h));
  auto items = (*d)->Store()->InboxItems(base::Context(), store::InboxFilter{});
  ASSERT_TRUE(items) << items.error().What();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].Kind, "alert");
  EXPECT_EQ((*items)[0].Title, "رفتن به نسخهٔ 0.0.45 ناموفق بود");
  EXPECT_NE((*items)[0].Body.find("update: could not download orim-agent_linux_amd64"), std::string::npos)
      << (*items)[0].Body;
  (void)(*d)->Close();
}

}  // namespace
}  // namespace orim::daemon
