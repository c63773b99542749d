// The built orim-agent's serve with a run under way (the fake engine,
// black-box): SIGTERM stops the run through the runner, leaves none of the
// run's process group behind, removes the instance file and the operator
// socket, and frees the data folder for the next server at once; and
// whether the server is stopped or killed, every message it acknowledged
// reaches an engine.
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
#include "fakes/flood/flood.h"
#include "fakes/proc/proc.h"
#include "fakes/waitfor.h"
#include "json/json.h"
#include "mcpsock/mcpsock.h"
#include "paths/paths.h"
#include "registry/registry.h"
#include "store/store.h"
#include "winproc/groups.h"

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
  return fakes::Poll([&] { return fs::exists(path); }, limit);
}

class RunStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orim-runstop-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/home");
    // The engine: the fake one, driven by the scenario file.
    engine_ = dir_ + "/claude";
    {
      std::ofstream f(engine_);
      f << "#!/bin/sh\nFAKE_ENGINE_SCENARIO='" << dir_ << "/scenario.json' exec /usr/bin/python3 '" << ORIM_SOURCE_DIR
        << "/tests/fakes/engine/engine.py' \"$@\"\n";
    }
    ::chmod(engine_.c_str(), 0755);
  }
  void TearDown() override {
    // Whatever the outcome, no engine child outlives the test (ended only
    // while still in its run's group: an id may be reused).
    for (const auto& [pid, pgid] : children_) {
      if (::getpgid(pid) == pgid) ::kill(pid, SIGKILL);
    }
    fs::remove_all(dir_);
  }
  void Adopt(int pid, int pgid) { children_.emplace_back(pid, pgid); }

  // A fresh data folder, signed in as far as the runner asks: a refresh
  // token but no account record, so no token is ever fetched from the
  // account service.
  void FreshData(const std::string& name) {
    data_ = dir_ + "/" + name;
    fs::create_directories(data_);
    ::chmod(data_.c_str(), 0700);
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

  // The server, started through `wrapper` (a program and its arguments
  // that runs the rest) when one is given.
  std::unique_ptr<fakes::LineProc> Serve(std::vector<std::string> wrapper = {}) {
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
    wrapper.push_back(std::string(ORIM_BINARY_DIR) + "/cmd/orim-agent/orim-agent");
    wrapper.push_back("serve");
    return std::make_unique<fakes::LineProc>(wrapper, env);
  }

  Result<std::pair<int, std::string>> Call(const Instance& in, const std::string& method, const std::string& path,
                                           const std::string& body = "", int port = 0,
                                           const std::string& socket = "") {
    mcpsock::Transport t(socket);
    outbound::Request req;
    req.Method = method;
    req.URL = "http://127.0.0.1:" + std::to_string(port != 0 ? port : in.APIPort) + path;
    req.Body = body;
    if (!body.empty()) outbound::HeaderSet(req.Header, "Content-Type", "application/json");
    // A server that no longer answers fails the call instead of hanging it.
    auto [ctx, cancel] = base::Context().WithTimeout(fakes::Scaled(std::chrono::seconds(60)));
    auto r = t.RoundTrip(ctx, req, 16 << 20);
    cancel();
    if (!r) return r.error();
    return std::pair<int, std::string>{r->StatusCode, r->Body};
  }

  // Waits until the server has stored the session the engine named for the
  // chat; false after `limit`. The engine writes its pid file after it has
  // named the session, but the server reads that line on its own time.
  bool WaitForSession(const Instance& in, const std::string& session,
                      std::chrono::seconds limit = std::chrono::seconds(60)) {
    return fakes::Poll([&] {
      auto chat = Call(in, "GET", "/api/chat");
      if (!chat || chat->first != 200) return false;
      auto v = json::ParseJSON(chat->second);
      return v && (*v)["session_id"].Str() == session;
    }, limit);
  }

  // The engine's log records of one kind, in order (argv lists, stdin lines).
  std::vector<json::Value> EngineLog(const std::string& kind) {
    std::vector<json::Value> out;
    std::ifstream f(dir_ + "/engine.log");
    std::string line;
    while (std::getline(f, line)) {
      auto v = json::ParseJSON(line);
      if (v && (*v)["kind"].Str() == kind) out.push_back((*v)["value"]);
    }
    return out;
  }

  std::string dir_, data_, engine_;
  std::vector<std::pair<int, int>> children_;
};

// How many chat messages of a role hold `part`.
size_t Count(const std::string& chat_json, const std::string& role, const std::string& part) {
  auto chat = json::ParseJSON(chat_json);
  size_t n = 0;
  if (!chat) return n;
  if (const json::List* ms = (*chat)["messages"].IfList()) {
    for (const auto& m : *ms) {
      if (m["role"].Str() == role && m["text"].Str().find(part) != std::string::npos) ++n;
    }
  }
  return n;
}

TEST_F(RunStopTest, SigtermTwiceMidRunStopsTheRunAndTheRestartTakesTheChatUpOnce) {
  struct Case {
    const char* what;
    const char* before;  // actions ahead of the turn's long sleep
    bool session;        // the engine had named its session before the stop
  } cases[] = {
      {"an engine that ends on SIGTERM", R"({"init": "sess-stop"},)", true},
      {"an engine that ignores SIGTERM", R"({"init": "sess-stop"}, {"ignore_signals": true},)", true},
      {"an engine stopped before it named its session", "", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FreshData("data" + std::to_string(++n));
    fs::remove(dir_ + "/engine.log");
    const std::string engine_pid = dir_ + "/engine.pid", child_pid = dir_ + "/child.pid";
    {
      // Each turn: a child in the run's group that holds the engine's
      // output open, then a long sleep.
      std::ofstream f(dir_ + "/scenario.json");
      f << R"({"log": ")" << dir_ << R"(/engine.log", "turn": [[)" << c.before
        << R"({"grandchild": {"hold": "both", "seconds": 600, "pidfile": ")" << child_pid << R"("}},
              {"text": "working on it"}, {"pidfile": ")" << engine_pid << R"("}, {"sleep": 600}]]})";
    }
    // Twice: the second server takes the interrupted chat up again and is
    // stopped mid-run the same way.
    for (const char* which : {"first server", "after the restart"}) {
      SCOPED_TRACE(which);
      const bool first = std::string(which) == "first server";
      fs::remove(engine_pid);
      fs::remove(child_pid);
      auto server = Serve();
      ASSERT_TRUE(server->WaitFor(" serving ")) << ::testing::PrintToString(server->Lines());
      // The data folder was free at once, and no group of the last server
      // was left to end.
      EXPECT_FALSE(server->Has("left by an earlier run")) << ::testing::PrintToString(server->Lines());
      Instance in;
      ASSERT_TRUE(ReadInstance(data_, in));
      if (first) {
        auto posted = Call(in, "POST", "/api/chat", R"({"text":"keep working"})");
        ASSERT_TRUE(posted && posted->first == 200) << (posted ? posted->second : posted.error().What());
      }
      ASSERT_TRUE(WaitForFile(engine_pid)) << ::testing::PrintToString(server->Lines());
      ASSERT_TRUE(WaitForFile(child_pid));

      // The runner recorded the run's group under the data folder. A fresh
      // data folder's start also runs short helper commands in groups of
      // their own (the workspace's git saves), recorded while they run:
      // the count settles on the run's group alone.
      std::vector<int> groups;
      auto recorded = [&] {
        groups.clear();
        for (const auto& e : fs::directory_iterator(data_ + "/run/groups")) {
          if (!e.path().string().ends_with(".tmp")) groups.push_back(std::stoi(e.path().filename().string()));
        }
        return groups.size() == 1;
      };
      EXPECT_TRUE(fakes::Poll(recorded, std::chrono::seconds(30))) << ::testing::PrintToString(groups);
      ASSERT_EQ(groups.size(), 1u);
      const int pgid = groups[0];
      EXPECT_EQ(pgid, std::stoi(ReadAll(engine_pid)));
      const int child = std::stoi(ReadAll(child_pid));
      Adopt(child, pgid);
      EXPECT_EQ(::getpgid(child), pgid);
      ASSERT_FALSE(winproc::GroupMembers(pgid).empty());
      // A case whose engine named its session is stopped once the server
      // has stored it.
      if (first && c.session) {
        ASSERT_TRUE(WaitForSession(in, "sess-stop")) << ::testing::PrintToString(server->Lines());
      }

      if (!first) {
        // The restarted run: resumed with the restart note when the engine
        // had a session, else started afresh with the owner's message again;
        // either way the message is stored once.
        const auto argv = EngineLog("argv");
        const auto input = EngineLog("stdin");
        ASSERT_FALSE(argv.empty());
        ASSERT_FALSE(input.empty());
        const std::string args = *argv.back().MarshalJSON(), line(input.back().Str());
        EXPECT_EQ(args.find(R"("--resume","sess-stop")") != std::string::npos, c.session) << args;
        EXPECT_EQ(line.find("Orim AI restarted while you were working") != std::string::npos, c.session) << line;
        EXPECT_EQ(line.find("keep working") != std::string::npos, !c.session) << line;
        auto chat = Call(in, "GET", "/api/chat");
        ASSERT_TRUE(chat && chat->first == 200);
        EXPECT_EQ(Count(chat->second, "user", "keep working"), 1u) << chat->second;
        EXPECT_EQ(Count(chat->second, "system", "Orim AI restarted while you were working"), c.session ? 1u : 0u)
            << chat->second;
      }

      server->Signal(SIGTERM);
      server->Signal(SIGTERM);
      Options defaults;
      ASSERT_TRUE(
          server->EndsWithin(std::chrono::duration_cast<std::chrono::milliseconds>(defaults.ShutdownBudget())))
          << ::testing::PrintToString(server->Lines());
      EXPECT_EQ(server->Wait(), 0) << ::testing::PrintToString(server->Lines());
      EXPECT_TRUE(server->Has("shutting down"));
      EXPECT_EQ(winproc::GroupMembers(pgid), std::vector<int>{}) << ::testing::PrintToString(server->Lines());
      EXPECT_FALSE(fs::exists(InstancePath(data_)));
      EXPECT_FALSE(fs::exists(in.OpsSocket));
      EXPECT_FALSE(fs::exists(data_ + "/run/groups/" + std::to_string(pgid)));
    }
  }
}

// The descriptors a process has open.
size_t OpenFiles(int pid) {
  size_t n = 0;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Another local user holds more keep-alive connections to the API and MCP
// ports than the server has descriptors: the owner's /health and a run
// still work meanwhile, and once the flood ends every listener (API, MCP,
// the operator socket) takes connections again.
TEST_F(RunStopTest, AnotherUsersFloodLeavesTheOwnerServedAndARunWorking) {
  if (::geteuid() != 0) GTEST_SKIP() << "flooding as another user needs root";
  FreshData("flood");
  {
    std::ofstream f(dir_ + "/scenario.json");
    f << R"({"turn": [[{"init": "sess-flood"}, {"text": "flood answer"}, {"result": {}}]]})";
  }
  auto server = Serve({"/usr/bin/prlimit", "--nofile=1024:1024", "--"});
  ASSERT_TRUE(server->WaitFor(" serving ")) << ::testing::PrintToString(server->Lines());
  Instance in;
  ASSERT_TRUE(ReadInstance(data_, in));
  {
    fakes::Flood flood({static_cast<uint16_t>(in.APIPort), static_cast<uint16_t>(in.MCPPort)}, 1100, "127.0.0.1",
                       65534);
    ASSERT_GT(flood.Sent(), 0);
    // The server has taken what it takes of the flood.
    (void)fakes::Poll([&] { return OpenFiles(server->Pid()) >= 400; }, std::chrono::seconds(60));
    ASSERT_GE(OpenFiles(server->Pid()), 400u);

    auto health = Call(in, "GET", "/health");
    ASSERT_TRUE(health) << health.error().What() << ::testing::PrintToString(server->Lines());
    EXPECT_EQ(health->first, 200);
    auto posted = Call(in, "POST", "/api/chat", R"({"text":"hello under the flood"})");
    ASSERT_TRUE(posted && posted->first == 200) << (posted ? posted->second : posted.error().What());
    ASSERT_TRUE(WaitForSession(in, "sess-flood")) << ::testing::PrintToString(server->Lines());
    const bool answered = fakes::Poll([&] {
      auto chat = Call(in, "GET", "/api/chat");
      return chat && chat->first == 200 && Count(chat->second, "assistant", "flood answer") == 1;
    }, std::chrono::seconds(60));
    EXPECT_TRUE(answered) << ::testing::PrintToString(server->Lines());
    flood.End();
  }
  auto api = Call(in, "GET", "/health");
  ASSERT_TRUE(api) << api.error().What();
  EXPECT_EQ(api->first, 200);
  auto mcp = Call(in, "GET", "/", "", in.MCPPort);
  EXPECT_TRUE(mcp) << mcp.error().What();
  auto ops = Call(in, "GET", "/", "", 0, in.OpsSocket);
  EXPECT_TRUE(ops) << ops.error().What();
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0) << ::testing::PrintToString(server->Lines());
}

// A server killed outright leaves its instance file, its socket and the
// run's child behind; the next one starts anyway, ends that group and
// takes the chat up again.
TEST_F(RunStopTest, AfterAKilledServerTheNextEndsTheLeftGroupAndRecovers) {
  FreshData("data");
  const std::string engine_pid = dir_ + "/engine.pid", child_pid = dir_ + "/child.pid";
  {
    std::ofstream f(dir_ + "/scenario.json");
    f << R"({"log": ")" << dir_ << R"(/engine.log", "turn": [[{"init": "sess-kill"},
          {"grandchild": {"hold": "both", "seconds": 600, "pidfile": ")" << child_pid << R"("}},
          {"pidfile": ")" << engine_pid << R"("}, {"sleep": 600}]]})";
  }
  auto server = Serve();
  ASSERT_TRUE(server->WaitFor(" serving ")) << ::testing::PrintToString(server->Lines());
  Instance in;
  ASSERT_TRUE(ReadInstance(data_, in));
  auto posted = Call(in, "POST", "/api/chat", R"({"text":"keep working"})");
  ASSERT_TRUE(posted && posted->first == 200);
  ASSERT_TRUE(WaitForFile(engine_pid));
  ASSERT_TRUE(WaitForFile(child_pid));
  const int pgid = std::stoi(ReadAll(engine_pid));
  const int child = std::stoi(ReadAll(child_pid));
  Adopt(child, pgid);
  // Killed only once the session is stored: the next server resumes it.
  ASSERT_TRUE(WaitForSession(in, "sess-kill")) << ::testing::PrintToString(server->Lines());
  server->Signal(SIGKILL);
  EXPECT_EQ(server->Wait(), 128 + SIGKILL);
  server.reset();
  ASSERT_TRUE(fs::exists(InstancePath(data_)));
  ASSERT_EQ(::kill(child, 0), 0) << "the child outlived the server, as a killed server leaves it";

  fs::remove(engine_pid);
  auto again = Serve();
  ASSERT_TRUE(again->WaitFor(" serving ")) << ::testing::PrintToString(again->Lines());
  // The run loop ends what is left before it starts a run.
  ASSERT_TRUE(WaitForFile(engine_pid)) << ::testing::PrintToString(again->Lines());
  EXPECT_TRUE(again->Has("ended process group " + std::to_string(pgid) + " left by an earlier run"))
      << ::testing::PrintToString(again->Lines());
  EXPECT_EQ(winproc::GroupMembers(pgid), std::vector<int>{});
  Instance now;
  ASSERT_TRUE(ReadInstance(data_, now));
  EXPECT_NE(now.ID, in.ID);
  EXPECT_EQ(now.PID, again->Pid());
  const auto argv = EngineLog("argv");
  ASSERT_FALSE(argv.empty());
  EXPECT_NE(argv.back().MarshalJSON()->find(R"("--resume","sess-kill")"), std::string::npos);
  auto chat = Call(now, "GET", "/api/chat");
  ASSERT_TRUE(chat && chat->first == 200);
  EXPECT_EQ(Count(chat->second, "user", "keep working"), 1u) << chat->second;
  EXPECT_EQ(Count(chat->second, "system", "Orim AI restarted while you were working"), 1u) << chat->second;
  again->Signal(SIGTERM);
  EXPECT_EQ(again->Wait(), 0) << ::testing::PrintToString(again->Lines());
  EXPECT_FALSE(fs::exists(InstancePath(data_)));
}

// Owner messages written into live runs behind the turn under way, then the
// server stopped (SIGTERM) or killed (SIGKILL) and started again: every
// message answered 200 reaches an engine (the engines log each input line
// they read). A stop hands back exactly what the engines had not taken up,
// so each message is read once; after a kill a turn may be read twice (the
// resumed session may hold it already), but none is lost.
TEST_F(RunStopTest, EveryAcknowledgedMessageReachesAnEngineAfterAStopOrAKill) {
  struct Case {
    const char* what;
    int sig;
    bool once;  // each message read exactly once, else at least once
  } cases[] = {
      {"the server stopped", SIGTERM, true},
      {"the server killed", SIGKILL, false},
  };
  constexpr int kMessages = 6;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FreshData("owner" + std::to_string(++n));
    fs::remove(dir_ + "/engine.log");
    // A background task beside the main chat.
    int64_t task = 0;
    {
      auto st = store::Store::Open(base::Context(), data_ + "/orim-agent.db");
      ASSERT_TRUE(st) << st.error().What();
      store::NewTask t;
      t.Kind = "task";
      t.Title = "job";
      t.Prompt = "task message 1 of 6";
      auto added = (*st)->AddTask(base::Context(), t);
      ASSERT_TRUE(added) << added.error().What();
      task = added->ID;
      ASSERT_TRUE((*st)->Close(base::Context()));
    }
    // Each engine (in its task's folder): the first turn names the session
    // and waits for the file "go"; the next two are answered at once; the
    // fourth stays at work. A restarted engine answers its first turn.
    {
      std::ofstream f(dir_ + "/scenario.json");
      f << R"({"log": ")" << dir_ << R"(/engine.log", "turn": [
            [{"init": "sess-owner"}, {"pidfile": "first.pid"}, {"wait_file": "go"}, {"result": {}}],
            [{"result": {}}], [{"result": {}}],
            [{"text": "working"}, {"pidfile": "busy.pid"}, {"sleep": 600}]]})";
    }
    auto server = Serve();
    ASSERT_TRUE(server->WaitFor(" serving ")) << ::testing::PrintToString(server->Lines());
    Instance in;
    ASSERT_TRUE(ReadInstance(data_, in));
    std::vector<std::string> acked = {"task message 1 of 6"};
    auto post = [&](const std::string& path, const std::string& text) {
      auto r = Call(in, "POST", path, *json::Marshal(json::Obj{{"text", text}}));
      ASSERT_TRUE(r && r->first == 200) << (r ? r->second : r.error().What());
      acked.push_back(text);
    };
    post("/api/chat", "chat message 1 of 6");
    int64_t chat = 0;
    {
      auto page = Call(in, "GET", "/api/chat");
      ASSERT_TRUE(page && page->first == 200);
      chat = json::ParseJSON(page->second).value_or(json::Value())["id"].Int().value_or(0);
      ASSERT_NE(chat, 0) << page->second;
    }
    const std::string tasks = paths::TasksRoot(data_) + "/";
    auto folder = [&](int64_t id) { return tasks + std::to_string(id); };
    // Both runs are at their first turn, with their sessions stored.
    for (int64_t id : {chat, task}) {
      ASSERT_TRUE(WaitForFile(folder(id) + "/first.pid")) << ::testing::PrintToString(server->Lines());
      const bool named = fakes::Poll([&] {
        auto page = Call(in, "GET", "/api/tasks/" + std::to_string(id));
        return page && page->first == 200 &&
               json::ParseJSON(page->second).value_or(json::Value())["session_id"].Str() == "sess-owner";
      }, std::chrono::seconds(60));
      ASSERT_TRUE(named) << ::testing::PrintToString(server->Lines());
    }
    // The rest is written to the live runs while they are on that turn.
    for (int k = 2; k <= kMessages; ++k) {
      post("/api/chat", fmt::format("chat message {} of 6", k));
      post("/api/tasks/" + std::to_string(task) + "/messages", fmt::format("task message {} of 6", k));
    }
    // The engines take up three more turns; the last two stay in their input.
    for (int64_t id : {chat, task}) {
      std::ofstream(folder(id) + "/go").put('\n');
    }
    for (int64_t id : {chat, task}) {
      ASSERT_TRUE(WaitForFile(folder(id) + "/busy.pid")) << ::testing::PrintToString(server->Lines());
      fs::remove(folder(id) + "/first.pid");
    }
    server->Signal(c.sig);
    EXPECT_EQ(server->Wait(), c.sig == SIGTERM ? 0 : 128 + SIGKILL) << ::testing::PrintToString(server->Lines());
    server.reset();

    auto again = Serve();
    ASSERT_TRUE(again->WaitFor(" serving ")) << ::testing::PrintToString(again->Lines());
    // The resumed runs have read their input.
    for (int64_t id : {chat, task}) {
      ASSERT_TRUE(WaitForFile(folder(id) + "/first.pid")) << ::testing::PrintToString(again->Lines());
    }
    std::vector<std::string> read;
    for (const auto& line : EngineLog("stdin")) read.emplace_back(line.Str());
    for (const auto& text : acked) {
      size_t times = 0;
      for (const auto& line : read) times += line.find(text) != std::string::npos;
      if (c.once) {
        EXPECT_EQ(times, 1u) << text << " in " << ::testing::PrintToString(read);
      } else {
        EXPECT_GE(times, 1u) << text << " in " << ::testing::PrintToString(read);
      }
    }
    // Each message is stored once.
    Instance now;
    ASSERT_TRUE(ReadInstance(data_, now));
    auto page = Call(now, "GET", "/api/chat");
    ASSERT_TRUE(page && page->first == 200);
    for (int k = 1; k <= kMessages; ++k) {
      EXPECT_EQ(Count(page->second, "user", fmt::format("chat message {} of 6", k)), 1u) << page->second;
    }
    again->Signal(SIGTERM);
    EXPECT_EQ(again->Wait(), 0) << ::testing::PrintToString(again->Lines());
  }
}

}  // namespace
}  // namespace orim::daemon
