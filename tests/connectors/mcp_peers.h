// The local MCP servers of the connector tests (tests/fakes/mcp, on the MCP
// SDK from npm): paths, an availability check, and the streamable-HTTP
// server as a child process that says its port.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/wait.h"
#include "fakes/poll.h"
#include "fakes/proc/piped.h"
#include "winproc/winproc.h"

namespace orim::connectors::testing {

inline std::string PeerDir() { return std::string(ORIM_SOURCE_DIR) + "/tests/fakes/mcp"; }
inline std::string StdioScript() { return PeerDir() + "/stdio_server.mjs"; }

// Empty when the peers can run; else why not.
inline std::string PeersMissing() {
  if (winproc::LookPath("node", std::getenv("PATH") ? std::getenv("PATH") : "").empty()) return "node is not installed";
  struct stat st {};
  if (::stat((PeerDir() + "/node_modules/@modelcontextprotocol/sdk").c_str(), &st) != 0) {
    return "the MCP SDK is not installed in tests/fakes/mcp (scripts/setup installs it)";
  }
  return "";
}

#define ORIM_NEED_PEERS()                                          \
  do {                                                             \
    if (auto why = ::orim::connectors::testing::PeersMissing(); !why.empty()) { \
      if (std::getenv("CI")) FAIL() << why;                       \
      GTEST_SKIP() << why;                                         \
    }                                                              \
  } while (0)

// The streamable-HTTP peer, ended with its process group when destroyed.
class HTTPPeer {
 public:
  explicit HTTPPeer(const std::string& token = "", bool stateful = false) {
    std::string node = winproc::LookPath("node", std::getenv("PATH"));
    winproc::Cmd cmd = winproc::Command(node, {PeerDir() + "/http_server.mjs"});
    std::vector<std::string> env = {std::string("PATH=") + std::getenv("PATH")};
    if (!token.empty()) env.push_back("FAKE_MCP_TOKEN=" + token);
    if (stateful) env.push_back("FAKE_MCP_STATEFUL=1");
    cmd.Env = env;
    fakes::Piped p = fakes::StartPiped(std::move(cmd));
    if (!p.job) return;
    job_ = p.job;
    stdin_ = p.in;
    // The first line is "PORT <n>".
    std::string line;
    auto [ctx, cancel] = base::Context().WithTimeout(fakes::Scaled(std::chrono::seconds(30)));
    while (line.find('\n') == std::string::npos) {
      if (!base::WaitFD(ctx, p.out, POLLIN)) break;
      char buf[64];
      ssize_t n = ::read(p.out, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(p.out);
    if (line.rfind("PORT ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
  }
  ~HTTPPeer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (job_) (void)job_->Close();
  }
  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

 private:
  std::shared_ptr<winproc::Job> job_;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace orim::connectors::testing
