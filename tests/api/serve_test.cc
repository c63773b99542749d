// The built orim-agent serve, run as a child on a private data folder with
// ports 0: its health answer and one chat message over loopback HTTP.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/curl_client.h"
#include "fakes/proc/proc.h"
#include "json/json.h"
#include "store/store_fixture.h"

namespace orim::api::testing {
namespace {

// The path into the build tree comes from a macro set by the build, so the agent has to be built
// before this test runs.
const std::string kAgent = std::string(ORIM_BINARY_DIR) + "/cmd/orim-agent/orim-agent";

TEST(Serve, HealthAndAChatMessage) {
  // Declared before the child process, so it is destroyed after it and the folder is not removed
  // under a running agent.
  store::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/home");
  // Port 0 lets the system choose free ports, so parallel runs do not collide. The port actually
  // taken is read from daemon.json below.
  fakes::LineProc d({kAgent, "serve"}, {"HOME=" + dir.path() + "/home", "PATH=/usr/bin:/bin",
                                        "ORIM_AGENT_DATA_DIR=" + dir.path() + "/data", "ORIM_AGENT_API_PORT=0",
                                        "ORIM_AGENT_MCP_PORT=0", "ORIM_AGENT_SKIP_ENGINE=1", "ORIM_AGENT_SKIP_BUNDLE=1"});
  // Reading daemon.json or connecting before this line appears would race with the start of the
  // child.
  ASSERT_TRUE(d.WaitFor(" serving ")) << ::testing::PrintToString(d.Lines());
  std::ifstream f(dir.path() + "/data/daemon.json");
  std::stringstream text;
  text << f.rdbuf();
  auto rec = json::ParseJSON(text.str());
  ASSERT_TRUE(rec) << text.str();
  const auto port = static_cast<uint16_t>(*(*rec)["api_port"].Int());
  ASSERT_GT(port, 0);

  auto health = Curl(port, "GET", "/health");
  ASSERT_EQ(health.status, 200) << ::testing::PrintToString(d.Lines());
  auto h = json::ParseJSON(health.body);
  ASSERT_TRUE(h) << health.body;
  EXPECT_EQ((*h)["ok"], json::Value(true));
  EXPECT_EQ((*h)["running"], json::Value(0));
  // The instance in the answer equals the one in this run's daemon.json, so the reply comes from
  // this child and not from another agent on the machine.
  EXPECT_EQ((*h)["instance"], (*rec)["instance"]);
  EXPECT_EQ((*h)["bridges"], json::Value(json::List{}));
  EXPECT_EQ((*h)["version"], (*rec)["version"]);  // a direct loopback caller
  // Compares the raw text, because the lookups by key above would not notice a changed field order
  // or 0.0 written as 0.
  EXPECT_TRUE(health.body.starts_with(R"({"ok":true,"running":0,"paused_until":0.0,"instance":")")) << health.body;

  // The same user on loopback is the owner: the message enters the chat.
  auto chat = Curl(port, "POST", "/api/chat", R"({"text":"hi"})");
  ASSERT_EQ(chat.status, 200) << chat.body;
  auto t = json::ParseJSON(chat.body);
  ASSERT_TRUE(t) << chat.body;
  EXPECT_EQ((*t)["kind"].Str(), "chat");
  auto page = json::ParseJSON(Curl(port, "GET", "/api/chat").body);
  ASSERT_TRUE(page);
  bool found = false;
  for (const auto& m : *(*page)["messages"].IfList()) found = found || (m["role"].Str() == "user" && m["text"].Str() == "hi");
  EXPECT_TRUE(found);

  // SIGTERM asks for an orderly stop; a process killed by the signal itself would not report 0.
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

// serve --log-format json: every line it writes is one JSON object with
// time, level, module and message; an unknown form is refused.
TEST(Serve, JSONLogLines) {
  store::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/home");
  const std::vector<std::string> env{"HOME=" + dir.path() + "/home", "PATH=/usr/bin:/bin",
                                     "ORIM_AGENT_DATA_DIR=" + dir.path() + "/data", "ORIM_AGENT_API_PORT=0",
                                     "ORIM_AGENT_MCP_PORT=0", "ORIM_AGENT_SKIP_ENGINE=1", "ORIM_AGENT_SKIP_BUNDLE=1"};
  {
    // The block ends this child before the next one starts on the same data folder.
    fakes::LineProc bad({kAgent, "serve", "--log-format", "xml"}, env);
    EXPECT_EQ(bad.Wait(), 2);
    EXPECT_TRUE(bad.Has("-log-format must be text or json")) << ::testing::PrintToString(bad.Lines());
  }
  fakes::LineProc d({kAgent, "serve", "--log-format", "json"}, env);
  ASSERT_TRUE(d.WaitFor(" serving ")) << ::testing::PrintToString(d.Lines());
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  // Taken after the child has exited, so the lines written during shutdown are checked too.
  const std::vector<std::string> lines = d.Lines();
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    auto v = json::ParseJSON(line);
    ASSERT_TRUE(v && v->IsObj()) << line;
    std::vector<std::string> keys;
    for (const auto& m : *v->IfObj()) keys.push_back(m.Key);
    // The order is part of the format: the same four keys in another order fail.
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "module", "message"})) << line;
    EXPECT_TRUE((*v)["level"].Str() == "info" || (*v)["level"].Str() == "error") << line;
  }
}

}  // namespace
}  // namespace orim::api::testing
