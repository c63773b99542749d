// The built orim-agent's serve with a run under way (the fake engine,
// black-box): SIGTERM stops the run through the runner, leaves none of the
// run's process group behind, removes the instance file and the operator
// socket, and frees the data folder for the next server at once.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "daemon/instance.h"
#include "daemon/options.h"
#include "fakes/proc/proc.h"
#include "json/json.h"
#include "mcpsock/mcpsock.h"
#include "registry/registry.h"
#include "runner/groups.h"
#include "store/store.h"

namespace orim::daemon {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Waits for a file another process writes (by rename); false after `limit`.
bool WaitForFile(const std::string& path, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class RunStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orim-runstop-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    data_ = dir_ + "/data";
    fs::create_directories(data_);
    fs::create_directories(dir_ + "/home");
    ::chmod(data_.c_str(), 0700);
    // The engine: the fake one, driven by the scenario file.
    engine_ = dir_ + "/claude";
    {
      std::ofstream f(engine_);
      f << "#!/bin/sh\nFAKE_ENGINE_SCENARIO='" << dir_ << "/scenario.json' exec /usr/bin/python3 '" << ORIM_SOURCE_DIR
        << "/tests/fakes/engine/engine.py' \"$@\"\n";
    }
    ::chmod(engine_.c_str(), 0755);
    // Signed in, as far as the runner asks: a refresh token but no account
    // record, so no token is ever fetched from the account service.
    config::Config cfg;
    cfg.DataDir = data_;
    cfg.KeyFile = data_ + "/secret.key";
    auto st = store::Store::Open(base::Context(), data_ + "/orim-agent.db");
    ASSERT_TRUE(st) << st.error().What();
    auto reg = registry::New(cfg, st->get());
    auto up = reg->Update(base::Context(), json::Obj{{"kelmo.refresh_token", "rt-test"}});
    ASSERT_TRUE(up) << up.error().What();
    ASSERT_TRUE((*st)->Close(base::Context()));
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<fakes::LineProc> Serve() {
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "HOME=" + dir_ + "/home",
        "ORIM_AGENT_DATA_DIR=" + data_,
        "ORIM_AGENT_KEY_FILE=" + data_ + "/secret.key",
        "ORIM_AGENT_CONFIG=" + dir_ + "/none.toml",
        "ORIM_AGENT_CLAUDE_BIN=" + engine_,
        "ORIM_AGENT_API_PORT=0",
        "ORIM_AGENT_MCP_PORT=0",
        "ORIM_AGENT_STOP_GRACE=2",
        "ORIM_AGENT_SKIP_ENGINE=1",
        "ORIM_AGENT_SKIP_BUNDLE=1",
        "ORIM_AGENT_ALLOW_NONROOT=1",
    };
    return std::make_unique<fakes::LineProc>(
        std::vector<std::string>{std::string(ORIM_BINARY_DIR) + "/cmd/orim-agent/orim-agent", "serve"}, env);
  }

  int PostChat(const Instance& in, const std::string& text) {
    mcpsock::Transport t("");
    outbound::Request req;
    req.Method = "POST";
    req.URL = "http://127.0.0.1:" + std::to_string(in.APIPort) + "/api/chat";
    json::Value body = json::Obj{{"text", text}};
    req.Body = *body.MarshalJSON();
    outbound::HeaderSet(req.Header, "Content-Type", "application/json");
    auto r = t.RoundTrip(base::Context(), req, 1 << 20);
    EXPECT_TRUE(r) << (r ? "" : r.error().What());
    return r ? r->StatusCode : 0;
  }

  std::string dir_, data_, engine_;
};

TEST_F(RunStopTest, SigtermTwiceMidRunStopsTheRunAndLeavesNoGroup) {
  struct Case {
    const char* what;
    const char* before;  // actions ahead of the turn's long sleep
  } cases[] = {
      {"an engine that ends on SIGTERM, with a child holding its output", ""},
      {"an engine that ignores SIGTERM, with a child holding its output", R"({"ignore_signals": true},)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string engine_pid = dir_ + "/engine.pid", child_pid = dir_ + "/child.pid";
    {
      std::ofstream f(dir_ + "/scenario.json");
      f << R"({"start": [{"init": "sess-stop"}], "turn": [[)" << c.before
        << R"({"grandchild": {"hold": "both", "seconds": 600, "pidfile": ")" << child_pid << R"("}},
              {"text": "working on it"}, {"pidfile": ")" << engine_pid << R"("}, {"sleep": 600}]]})";
    }
    // Twice: the second server takes the interrupted chat up again and is
    // stopped mid-run the same way.
    for (const char* which : {"first server", "after the restart"}) {
      SCOPED_TRACE(which);
      fs::remove(engine_pid);
      fs::remove(child_pid);
      auto server = Serve();
      ASSERT_TRUE(server->WaitFor(" serving ")) << ::testing::PrintToString(server->Lines());
      // The data folder was free at once, and no group of the last server
      // was left to end.
      EXPECT_FALSE(server->Has("left by an earlier run")) << ::testing::PrintToString(server->Lines());
      Instance in;
      ASSERT_TRUE(ReadInstance(data_, in));
      if (std::string(which) == "first server") {
        ASSERT_EQ(PostChat(in, "keep working"), 200);
      }
      ASSERT_TRUE(WaitForFile(engine_pid)) << ::testing::PrintToString(server->Lines());
      ASSERT_TRUE(WaitForFile(child_pid));

      // The runner recorded the run's group under the data folder.
      std::vector<int> groups;
      for (const auto& e : fs::directory_iterator(data_ + "/run/groups")) {
        if (!e.path().string().ends_with(".tmp")) groups.push_back(std::stoi(e.path().filename().string()));
      }
      ASSERT_EQ(groups.size(), 1u);
      const int pgid = groups[0];
      EXPECT_EQ(pgid, std::stoi(ReadAll(engine_pid)));
      EXPECT_EQ(::getpgid(std::stoi(ReadAll(child_pid))), pgid);
      ASSERT_FALSE(runner::GroupMembers(pgid).empty());

      server->Signal(SIGTERM);
      server->Signal(SIGTERM);
      Options defaults;
      ASSERT_TRUE(
          server->EndsWithin(std::chrono::duration_cast<std::chrono::milliseconds>(defaults.ShutdownBudget())))
          << ::testing::PrintToString(server->Lines());
      EXPECT_EQ(server->Wait(), 0) << ::testing::PrintToString(server->Lines());
      EXPECT_TRUE(server->Has("shutting down"));
      EXPECT_EQ(runner::GroupMembers(pgid), std::vector<int>{}) << ::testing::PrintToString(server->Lines());
      EXPECT_FALSE(fs::exists(InstancePath(data_)));
      EXPECT_FALSE(fs::exists(in.OpsSocket));
      EXPECT_FALSE(fs::exists(data_ + "/run/groups/" + std::to_string(pgid)));
    }
  }
}

}  // namespace
}  // namespace orim::daemon
