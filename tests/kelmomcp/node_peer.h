// Node programs of the relay tests (tests/fakes/mcp, on the MCP SDK from
// npm): an availability check and a child whose standard output is
// collected line by line.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "base/wait.h"
#include "fakes/poll.h"
#include "fakes/proc/piped.h"
#include "winproc/winproc.h"

namespace orim::kelmomcp::testing {

inline std::string PeerDir() { return std::string(ORIM_SOURCE_DIR) + "/tests/fakes/mcp"; }

inline std::string NodePath() {
  const char* path = std::getenv("PATH");
  return winproc::LookPath("node", path ? path : "");
}

// Empty when the programs can run; else why not.
inline std::string PeersMissing() {
  if (NodePath().empty()) return "node is not installed";
  struct stat st {};
  if (::stat((PeerDir() + "/node_modules/@modelcontextprotocol/sdk").c_str(), &st) != 0) {
    return "the MCP SDK is not installed in tests/fakes/mcp (scripts/setup installs it)";
  }
  return "";
}

// A node program; ended with its process group when destroyed.
class NodeChild {
 public:
  NodeChild(const std::string& script, std::vector<std::string> args) {
    args.insert(args.begin(), PeerDir() + "/" + script);
    winproc::Cmd cmd = winproc::Command(NodePath(), args);
    cmd.Env = std::vector<std::string>{std::string("PATH=") + std::getenv("PATH")};
    fakes::Piped p = fakes::StartPiped(std::move(cmd));
    if (!p.job) return;
    job_ = p.job;
    stdin_ = p.in;
    reader_ = std::thread([this, fd = p.out] {
      base::Guarded("node output", {}, [&] {
        std::string part;
        char buf[4096];
        while (true) {
          ssize_t n = ::read(fd, buf, sizeof buf);
          if (n <= 0) break;
          part.append(buf, static_cast<size_t>(n));
          size_t nl;
          while ((nl = part.find('\n')) != std::string::npos) {
            std::lock_guard lock(mu_);
            lines_.push_back(part.substr(0, nl));
            part.erase(0, nl + 1);
            cv_.notify_all();
          }
        }
        std::lock_guard lock(mu_);
        eof_ = true;
        cv_.notify_all();
      });
      ::close(fd);
    });
  }
  ~NodeChild() {
    if (stdin_ >= 0) ::close(stdin_);
    if (job_) (void)job_->Close();
    if (reader_.joinable()) reader_.join();
  }

  // The first line that starts with prefix (waiting at most 30 s); "" when
  // none came.
  std::string WaitLine(std::string_view prefix) {
    std::unique_lock lock(mu_);
    auto [ctx, cancel] = base::Context().WithTimeout(fakes::Scaled(std::chrono::seconds(30)));
    std::string found;
    (void)base::Wait(cv_, lock, ctx, [&] {
      for (const auto& l : lines_) {
        if (l.rfind(prefix, 0) == 0) {
          found = l;
          return true;
        }
      }
      return eof_;
    });
    return found;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::shared_ptr<winproc::Job> job_;
  int stdin_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

}  // namespace orim::kelmomcp::testing
