#include "daemon/autoinstall.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/registry.h"
#include "store/store.h"

namespace orim::daemon {
namespace {

// A scripted engine installer that records its calls.
class FakeEngine : public EngineInstaller {
 public:
  Result<std::pair<std::string, std::string>> Check(const base::Context&, const std::string& request) override {
    requests.push_back(request);
    if (check_err) return *check_err;
    return std::pair<std::string, std::string>{"2.1.358", "linux-x64"};
  }
  Result<engine::InstallResult> Install(const base::Context&, const std::string& version,
                                        const std::string& target) override {
    installs.push_back(version + " " + target);
    if (install_err) return *install_err;
    engine::InstallResult r;
    r.Version = version;
    r.Path = target;
    return r;
  }
  std::vector<std::string> requests, installs;
  std::optional<Error> check_err, install_err;
};

bundle::Status Tool(std::string id, std::string state, std::string detail = "") {
  bundle::Status s;
  s.ID = std::move(id);
  s.Version = "1.0";
  s.State = std::move(state);
  s.Detail = std::move(detail);
  return s;
}

class AutoInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orim-autoinstall-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    cfg_.DataDir = dir_ + "/data";
    cfg_.HomeDir = dir_ + "/home";
    cfg_.ClaudeBin = dir_ + "/bin/claude";
    cfg_.Layout = "user";
    std::filesystem::create_directories(cfg_.DataDir);
    auto st = store::Store::Open(base::Context(), cfg_.DataDir + "/orim-agent.db");
    ASSERT_TRUE(st) << st.error().What();
    st_ = std::move(*st);
    reg_ = registry::New(cfg_, st_.get());

    engine_ = std::make_shared<FakeEngine>();
    ai_.Cfg = &cfg_;
    ai_.Reg = reg_.get();
    ai_.OwnsEngine = true;
    ai_.Logf = [this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    };
    ai_.Inst.Engine = engine_;
    ai_.Inst.Getenv = [this](const std::string& n) {
      auto it = env_.find(n);
      return it == env_.end() ? std::string() : it->second;
    };
    ai_.Inst.Bundle = [this](const base::Context&, const bundle::Options& o) {
      bundle_calls_.push_back(o);
      return tools_;
    };
    ai_.FindEngine = [this](const base::Context&) { return found_; };
    ai_.EngineVersion = [this](const base::Context&, const std::string&) -> Result<std::string> {
      return version_out_;
    };
    ai_.WakeRunner = [this] { ++wakes_; };
    ai_.RewritePersona = [this](const base::Context&) { ++personas_; };
    ai_.Harness = [this](const base::Context&, const browserharness::Options& o) -> Result<bool> {
      harness_offline_.push_back(o.Offline);
      if (harness_err_) return *harness_err_;
      return harness_installed_;
    };
    ai_.FindBrowser = [this] { return browser_; };
    ai_.FindUV = [] { return std::string("/data/bundle/bin/uv"); };
    ai_.Chromium = [this](const base::Context&, const bundle::Options& o) {
      chromium_calls_.push_back(o);
      return std::vector<bundle::Status>{Tool("chromium", chromium_state_, "chromium broke")};
    };
    ai_.Wait = [this](const base::Context&, std::chrono::nanoseconds d) {
      waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
      return waits_.size() < max_waits_;
    };
  }
  void TearDown() override {
    if (st_) (void)st_->Close();
    std::filesystem::remove_all(dir_);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Set(const json::Obj& changes) {
    auto r = reg_->Update(base::Context(), changes);
    ASSERT_TRUE(r) << r.error().What();
  }

  std::string dir_;
  config::Config cfg_;
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<registry::Registry> reg_;
  std::shared_ptr<FakeEngine> engine_;
  AutoInstall ai_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::map<std::string, std::string> env_;
  std::vector<bundle::Status> tools_ = {Tool("rtk", "present"), Tool("codegraph", "present"), Tool("uv", "present")};
  std::vector<bundle::Options> bundle_calls_, chromium_calls_;
  std::string found_;
  Result<std::string> version_out_ = std::string("2.1.89 (Claude Code)\n");
  int wakes_ = 0, personas_ = 0;
  std::vector<bool> harness_offline_;
  std::optional<Error> harness_err_;
  bool harness_installed_ = false;
  std::string browser_ = "/usr/bin/chromium";
  std::string chromium_state_ = "installed";
  std::vector<std::chrono::seconds> waits_;
  size_t max_waits_ = 100;
};

TEST_F(AutoInstallTest, AnEngineBelowTheMinimumIsReplacedOthersAreLeftAlone) {
  struct Case {
    std::string out;
    bool installs;
  } cases[] = {
      {"2.1.89 (Claude Code)", false},
      {"2.1.88 (Claude Code)", true},
      {"garbage output", false},
      {"3.0.0-beta.1", false},
  };
  found_ = "/usr/local/bin/claude";
  for (const auto& c : cases) {
    engine_->installs.clear();
    version_out_ = c.out;
    EXPECT_TRUE(ai_.ensureEngine(base::Context())) << c.out;
    EXPECT_EQ(!engine_->installs.empty(), c.installs) << c.out;
  }
  auto lines = Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "agent engine 2.1.88 at /usr/local/bin/claude: engine below the minimum version 2.1.89, installing a newer one");
}

TEST_F(AutoInstallTest, TargetRequestAndStates) {
  // A relative claude.bin setting: the configuration's engine path is the target.
  Set(json::Obj{{"claude.bin", "claude"}});
  env_["CLAUDE_CODE_VERSION"] = "  2.1.300 ";
  EXPECT_EQ(ai_.EngineState().first, "");
  ASSERT_TRUE(ai_.ensureEngine(base::Context()));
  ASSERT_EQ(engine_->requests, std::vector<std::string>{"2.1.300"});
  EXPECT_EQ(engine_->installs, std::vector<std::string>{"2.1.358 " + cfg_.ClaudeBin});
  EXPECT_EQ(ai_.EngineState(), (std::pair<std::string, std::string>{"installed", ""}));
  EXPECT_EQ(wakes_, 2);
  EXPECT_EQ(ai_.EngineNote(), "The agent engine is being downloaded; tasks start as soon as it is installed.");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "installing the agent engine 2.1.358 (linux-x64) at " + cfg_.ClaudeBin);
  EXPECT_EQ(lines[1], "installed the agent engine 2.1.358 at " + cfg_.ClaudeBin);

  // The engine's own variable wins and is used untrimmed; without either, "stable".
  env_["ORIM_AGENT_ENGINE_VERSION"] = "latest";
  ASSERT_TRUE(ai_.ensureEngine(base::Context()));
  env_.clear();
  ASSERT_TRUE(ai_.ensureEngine(base::Context()));
  EXPECT_EQ(engine_->requests, (std::vector<std::string>{"2.1.300", "latest", "stable"}));

  // An absolute claude.bin is the target.
  Set(json::Obj{{"claude.bin", dir_ + "/elsewhere/claude"}});
  ASSERT_TRUE(ai_.ensureEngine(base::Context()));
  EXPECT_EQ(engine_->installs.back(), "2.1.358 " + dir_ + "/elsewhere/claude");

  // A failure is masked, recorded, logged and makes the note say so.
  engine_->install_err = Error("Get \"https://x.example/y?token=sk-ant-api03-abcdefghijklmnopqrstuvwxyz\": boom");
  EXPECT_FALSE(ai_.ensureEngine(base::Context()));
  auto [state, err] = ai_.EngineState();
  EXPECT_EQ(state, "failed");
  EXPECT_EQ(err.find("sk-ant-api03-abcdefghijklmnopqrstuvwxyz"), std::string::npos) << err;
  EXPECT_EQ(ai_.EngineNote(),
            "The agent engine could not be downloaded (" + err +
                "). Check the network and the proxy setting; the app retries by itself, and orim-agent doctor shows "
                "details.");
  EXPECT_EQ(Lines().back(), "agent engine stable: " + err);
}

TEST_F(AutoInstallTest, AFailureAtTheEndOfTheContextIsNotRecorded) {
  engine_->install_err = Error(kErrCanceled, "context canceled");
  auto [ctx, cancel] = base::Context().WithCancel();
  cancel();
  EXPECT_FALSE(ai_.ensureEngine(ctx));
  EXPECT_EQ(ai_.EngineState().first, "downloading");
  for (const auto& l : Lines()) EXPECT_EQ(l.find("agent engine stable"), std::string::npos) << l;
}

TEST_F(AutoInstallTest, RetriesWithADoublingDelayUpToHalfAnHour) {
  tools_ = {Tool("rtk", "failed", "bad checksum")};
  max_waits_ = 9;
  found_ = "/usr/local/bin/claude";  // at the minimum: never re-installed
  ai_.Run(base::Context());
  std::vector<std::chrono::seconds> want;
  for (int s : {60, 120, 240, 480, 960, 1800, 1800, 1800, 1800}) want.emplace_back(s);
  EXPECT_EQ(waits_, want);
  EXPECT_TRUE(engine_->installs.empty());
  auto lines = Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "background install: retrying in 1m0s"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "background install: retrying in 30m0s"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "bundle: rtk 1.0: bad checksum"), lines.end());
  ASSERT_FALSE(bundle_calls_.empty());
  EXPECT_EQ(*bundle_calls_[0].Only, (std::vector<std::string>{"rtk", "codegraph", "uv"}));
  EXPECT_FALSE(bundle_calls_[0].Offline);
}

TEST_F(AutoInstallTest, SwitchesSystemLayoutAndSafeMode) {
  // Only "1" skips.
  env_["ORIM_AGENT_SKIP_ENGINE"] = "true";
  ai_.Run(base::Context());
  EXPECT_EQ(engine_->installs.size(), 1u);
  EXPECT_EQ(bundle_calls_.size(), 1u);

  // A system service: tools, no engine.
  engine_->installs.clear();
  bundle_calls_.clear();
  env_.clear();
  ai_.OwnsEngine = false;
  ai_.Run(base::Context());
  EXPECT_TRUE(engine_->installs.empty());
  EXPECT_EQ(bundle_calls_.size(), 1u);

  // Both skipped.
  bundle_calls_.clear();
  env_["ORIM_AGENT_SKIP_BUNDLE"] = "1";
  ai_.Run(base::Context());
  EXPECT_TRUE(bundle_calls_.empty());

  // Safe mode: one offline pass, nothing downloaded, the note says "not installed yet".
  env_.clear();
  ai_.OwnsEngine = true;
  cfg_.SafeMode = true;
  harness_offline_.clear();
  ai_.Run(base::Context());
  EXPECT_TRUE(engine_->installs.empty());
  EXPECT_EQ(ai_.EngineState().first, "safe_mode");
  ASSERT_EQ(bundle_calls_.size(), 1u);
  EXPECT_TRUE(bundle_calls_[0].Offline);
  EXPECT_EQ(harness_offline_, std::vector<bool>{true});
  EXPECT_TRUE(chromium_calls_.empty());
  EXPECT_TRUE(waits_.empty());
  EXPECT_EQ(ai_.EngineNote(),
            "The agent engine is not installed yet: the app downloads it when it starts (not in safe mode).");
}

TEST_F(AutoInstallTest, ToolsInstalledNowRewriteThePersona) {
  tools_ = {Tool("rtk", "installed"), Tool("codegraph", "unsupported", "no build for this system"), Tool("uv", "present")};
  EXPECT_TRUE(ai_.ensureBundle(base::Context(), false));
  EXPECT_EQ(personas_, 1);
  EXPECT_EQ(ai_.BundleStatus().size(), 3u);
  EXPECT_EQ(Lines(), std::vector<std::string>{"bundle: codegraph skipped: no build for this system"});
}

TEST_F(AutoInstallTest, BrowserStates) {
  // uv missing: recorded, the step succeeds.
  harness_err_ = Error(browserharness::ErrNoUV, "uv is not installed yet");
  EXPECT_TRUE(ai_.ensureBrowser(base::Context(), false));
  EXPECT_EQ(ai_.BrowserInstallState().first, "uv_missing");
  // Offline: "missing", succeeds.
  harness_err_ = Error("harness not installed");
  EXPECT_TRUE(ai_.ensureBrowser(base::Context(), true));
  EXPECT_EQ(ai_.BrowserInstallState(), (std::pair<std::string, std::string>{"missing", "harness not installed"}));
  // Online failure: install_failed, logged, fails.
  EXPECT_FALSE(ai_.ensureBrowser(base::Context(), false));
  EXPECT_EQ(ai_.BrowserInstallState().first, "install_failed");
  EXPECT_EQ(Lines().back(), "agent browser: harness not installed");
  // Installed just now: state cleared, persona rewritten.
  harness_err_.reset();
  harness_installed_ = true;
  EXPECT_TRUE(ai_.ensureBrowser(base::Context(), false));
  EXPECT_EQ(ai_.BrowserInstallState().first, "");
  EXPECT_EQ(personas_, 1);
}

TEST_F(AutoInstallTest, TheAgentChromiumIsInstalledOnlyWhenTheModeNeedsIt) {
  browser_ = "";
  struct Case {
    const char* what;
    json::Obj settings;
    bool installs;
  } cases[] = {
      {"cdp_url with an empty address", json::Obj{{"browser.mode", "cdp_url"}, {"browser.cdp_url", ""}}, true},
      {"cdp_url with an address", json::Obj{{"browser.mode", "cdp_url"}, {"browser.cdp_url", "http://127.0.0.1:9222"}},
       false},
      {"agent_chrome", json::Obj{{"browser.mode", "agent_chrome"}}, true},
      {"harness off", json::Obj{{"browser.mode", "agent_chrome"}, {"tools.browser_harness.enabled", false}}, false},
  };
  for (const auto& c : cases) {
    chromium_calls_.clear();
    Set(c.settings);
    EXPECT_TRUE(ai_.ensureBrowser(base::Context(), false)) << c.what;
    EXPECT_EQ(chromium_calls_.size(), c.installs ? 1u : 0u) << c.what;
    if (c.installs) {
      EXPECT_EQ(*chromium_calls_[0].Only, std::vector<std::string>{"chromium"});
    }
    Set(json::Obj{{"tools.browser_harness.enabled", true}});
  }
  // A Chromium install that does not end installed or present fails the step.
  Set(json::Obj{{"browser.mode", "agent_chrome"}});
  chromium_state_ = "failed";
  EXPECT_FALSE(ai_.ensureBrowser(base::Context(), false));
  EXPECT_EQ(ai_.BrowserInstallState(), (std::pair<std::string, std::string>{"install_failed", "chromium broke"}));
  // A browser on the machine: nothing to install.
  browser_ = "/usr/bin/chromium";
  chromium_calls_.clear();
  EXPECT_TRUE(ai_.ensureBrowser(base::Context(), false));
  EXPECT_TRUE(chromium_calls_.empty());
}

}  // namespace
}  // namespace orim::daemon
