// The built orim-agent serve, run as a child on a private data folder with
// ports 0: its health answer and one chat message over loopback HTTP.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/curl_client.h"
#include "json/json.h"
#include "store/store_fixture.h"

namespace orim::api::testing {
namespace {

const std::string kAgent = std::string(ORIM_BINARY_DIR) + "/cmd/orim-agent/orim-agent";

// orim-agent serve with its standard error read here; SIGTERM and a wait
// when it goes out of scope.
class Daemon {
 public:
  explicit Daemon(const std::string& dir) {
    std::filesystem::create_directories(dir + "/home");
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> env = {
        "HOME=" + dir + "/home",          "PATH=/usr/bin:/bin",
        "ORIM_AGENT_DATA_DIR=" + dir + "/data", "ORIM_AGENT_API_PORT=0",
        "ORIM_AGENT_MCP_PORT=0",          "ORIM_AGENT_SKIP_ENGINE=1",
        "ORIM_AGENT_SKIP_BUNDLE=1",
    };
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 2);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(kAgent.c_str()), const_cast<char*>("serve"), nullptr};
      execve(kAgent.c_str(), argv, envp.data());
      _exit(127);
    }
    close(fds[1]);
    err_ = fds[0];
  }
  ~Daemon() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (drain_.joinable()) drain_.join();
    if (err_ >= 0) close(err_);
  }

  // Reads standard error until the serving line (true) or its end (false);
  // the rest is drained in the background.
  bool WaitServing() {
    std::string line;
    char c;
    while (read(err_, &c, 1) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      seen_ += line + "\n";
      if (line.find(" serving ") != std::string::npos) {
        drain_ = std::thread([this] {
          char buf[4096];
          while (read(err_, buf, sizeof buf) > 0) {
          }
        });
        return true;
      }
      line.clear();
    }
    return false;
  }
  const std::string& Seen() const { return seen_; }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  std::string seen_;
  std::thread drain_;
};

TEST(Serve, HealthAndAChatMessage) {
  store::testing::TempDir dir;
  Daemon d(dir.path());
  ASSERT_TRUE(d.WaitServing()) << d.Seen();
  std::ifstream f(dir.path() + "/data/daemon.json");
  std::stringstream text;
  text << f.rdbuf();
  auto rec = json::ParseJSON(text.str());
  ASSERT_TRUE(rec) << text.str();
  const auto port = static_cast<uint16_t>(*(*rec)["api_port"].Int());
  ASSERT_GT(port, 0);

  auto health = Curl(port, "GET", "/health");
  ASSERT_EQ(health.status, 200) << d.Seen();
  auto h = json::ParseJSON(health.body);
  ASSERT_TRUE(h) << health.body;
  EXPECT_EQ((*h)["ok"], json::Value(true));
  EXPECT_EQ((*h)["running"], json::Value(0));
  EXPECT_EQ((*h)["instance"], (*rec)["instance"]);
  EXPECT_EQ((*h)["bridges"], json::Value(json::List{}));
  EXPECT_EQ((*h)["version"], (*rec)["version"]);  // a direct loopback caller
  EXPECT_TRUE(health.body.starts_with(R"({"ok":true,"running":0,"paused_until":0.0,"instance":")")) << health.body;

  // The same user on loopback is the owner: the message enters the chat.
  auto chat = Curl(port, "POST", "/api/chat", R"({"text":"hi"})");
  ASSERT_EQ(chat.status, 200) << chat.body << d.Seen();
  auto t = json::ParseJSON(chat.body);
  ASSERT_TRUE(t) << chat.body;
  EXPECT_EQ((*t)["kind"].Str(), "chat");
  auto page = json::ParseJSON(Curl(port, "GET", "/api/chat").body);
  ASSERT_TRUE(page);
  bool found = false;
  for (const auto& m : *(*page)["messages"].IfList()) found = found || (m["role"].Str() == "user" && m["text"].Str() == "hi");
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace orim::api::testing
