// Runs the built orim-agent decide as a child against the fake /decide
// endpoint (Unix socket and TCP).
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "decide/decide.h"
#include "fakes/kelmo/kelmo.h"
#include "mcpsock/mcpsock.h"

namespace orim::decide {
namespace {

const std::string kAgent = std::string(ORIM_BINARY_DIR) + "/cmd/orim-agent/orim-agent";

struct Outcome {
  int code = -1;
  std::string out, err;
};

Outcome RunDecide(const std::vector<std::string>& args, const std::string& input, const std::vector<std::string>& env) {
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> argv_s = {kAgent, "decide"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = env;
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, kAgent.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  std::thread writer([fd = in[1], input] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::write(fd, input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  Outcome o;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, 60000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? o.out : o.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  writer.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  return o;
}

std::string Line(const json::Obj& o) { return Encode(o) + "\n"; }

class DecideCommand : public ::testing::Test {
 protected:
  std::vector<std::string> Env(bool socket, bool url) {
    std::vector<std::string> e = {"ORIM_AGENT_TASK_SECRET=" + secret_};
    if (socket) e.push_back("ORIM_AGENT_MCP_SOCKET=" + ep_.SocketPath());
    if (url) e.push_back("ORIM_AGENT_MCP_URL=" + ep_.URL("/mcp"));
    return e;
  }
  const std::string secret_ = std::string(43, 'S');
  fakes::FakeDecideEndpoint ep_;
};

const std::string kReq = R"({"state":"s","questions":{"q":{"type":"yes_no","ask":"a"}}})";

TEST_F(DecideCommand, UsageAndInputErrors) {
  std::ifstream f(std::string(ORIM_TEST_DATA) + "/decide/usage.txt");
  std::stringstream golden;
  golden << f.rdbuf();
  auto help = RunDecide({"--help"}, "", {});
  EXPECT_EQ(help.code, 2);
  EXPECT_EQ(help.err, golden.str());
  EXPECT_EQ(help.out, "");
  auto empty = RunDecide({}, "", Env(true, false));
  EXPECT_EQ(empty.code, 2);
  EXPECT_EQ(empty.err, "orim-agent decide: stdin is not valid JSON\n");
  auto list = RunDecide({}, "[]", Env(true, false));
  EXPECT_EQ(list.code, 2);
  EXPECT_EQ(list.err, "orim-agent decide: stdin must be one JSON object with state and questions\n");
  EXPECT_EQ(list.out, "");
  EXPECT_TRUE(ep_.Log().empty());
}

TEST_F(DecideCommand, OutsideARun) {
  const std::string refusal = Line(Fail("unavailable", "orim-agent decide only works inside an Orim AI run"));
  for (const auto& env : {std::vector<std::string>{"ORIM_AGENT_MCP_SOCKET=" + ep_.SocketPath()},
                          std::vector<std::string>{"ORIM_AGENT_TASK_SECRET=" + secret_}}) {
    auto o = RunDecide({}, kReq, env);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, refusal);
  }
  EXPECT_TRUE(ep_.Log().empty());
}

TEST_F(DecideCommand, SocketWinsAndHeadersAreSent) {
  fakes::HttpReply r;
  r.body = R"({"status":"ok",  "answers":{"q":{"type":"yes_no","act":"unsure","yes":0.50}},"z":1e3})";
  ep_.Script(r);
  auto o = RunDecide({}, kReq, Env(true, true));
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, R"({"status":"ok","answers":{"q":{"type":"yes_no","act":"unsure","yes":0.50}},"z":1e3})"
                   "\n");
  auto log = ep_.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "/decide");
  EXPECT_EQ(log[0].body, kReq);
  EXPECT_EQ(log[0].Header("x-orim-agent-task"), secret_);
  EXPECT_EQ(log[0].Header("x-kelmo-agent-task"), secret_);
  EXPECT_EQ(log[0].Header("content-type"), "application/json");
  // The URL alone goes over TCP; a request the endpoint refuses is printed.
  fakes::HttpReply inv;
  inv.body = Encode(Fail("invalid", "mode: unknown field (allowed: state, instructions, questions)"));
  ep_.Script(inv);
  auto u = RunDecide({}, R"({"state":"s","mode":1})", Env(false, true));
  EXPECT_EQ(u.code, 0);
  EXPECT_EQ(u.out, inv.body + "\n");
  EXPECT_EQ(ep_.Log().size(), 2u);
}

TEST_F(DecideCommand, SizeLimit) {
  std::string exact = kReq;
  exact.resize(kMaxRequest, ' ');
  auto o = RunDecide({}, exact, Env(true, false));
  EXPECT_EQ(o.code, 0);
  ASSERT_EQ(ep_.Log().size(), 1u);
  EXPECT_EQ(ep_.Log()[0].body.size(), kMaxRequest);
  auto big = RunDecide({}, exact + " ", Env(true, false));
  EXPECT_EQ(big.code, 0);
  EXPECT_EQ(big.out, Line(Fail("too_large", "The request is over 1 MiB")));
  EXPECT_EQ(ep_.Log().size(), 1u);
}

TEST_F(DecideCommand, Unavailable) {
  const std::string unavailable = Line(Fail("unavailable"));
  auto bad = [&](fakes::HttpReply r) {
    ep_.Script(std::move(r));
    return RunDecide({}, kReq, Env(true, false)).out;
  };
  fakes::HttpReply e500;
  e500.status = 500;
  e500.body = R"({"status":"ok"})";
  EXPECT_EQ(bad(e500), unavailable);
  fakes::HttpReply nostatus;
  nostatus.body = R"({"answers":{},"status":"ok"})";
  EXPECT_EQ(bad(nostatus), unavailable);
  fakes::HttpReply numstatus;
  numstatus.body = R"({"status":1})";
  EXPECT_EQ(bad(numstatus), unavailable);
  fakes::HttpReply huge;
  huge.body = R"({"status":"ok","x":")" + std::string(256 * 1024, 'x') + "\"}";
  EXPECT_EQ(bad(huge), unavailable);

  // The socket path is a folder, or its folder is a link.
  namespace fs = std::filesystem;
  const std::string folder = ep_.Dir() + "/sub";
  fs::create_directory(folder);
  auto o = RunDecide({}, kReq, {"ORIM_AGENT_TASK_SECRET=" + secret_, "ORIM_AGENT_MCP_SOCKET=" + folder});
  EXPECT_EQ(o.out, unavailable);
  const std::string link = ep_.Dir() + "-link";
  fs::create_directory_symlink(ep_.Dir(), link);
  o = RunDecide({}, kReq, {"ORIM_AGENT_TASK_SECRET=" + secret_, "ORIM_AGENT_MCP_SOCKET=" + link + "/agent.sock"});
  fs::remove(link);
  EXPECT_EQ(o.out, unavailable);
  // The secret only goes to a loopback http URL.
  for (const std::string u : {"https://127.0.0.1:1/mcp", "http://example.com/mcp", "not a url"}) {
    o = RunDecide({}, kReq, {"ORIM_AGENT_TASK_SECRET=" + secret_, "ORIM_AGENT_MCP_URL=" + u});
    EXPECT_EQ(o.out, unavailable) << u;
  }
  EXPECT_EQ(ep_.Log().size(), 4u);
}

TEST(CheckSocket, Cases) {
  fakes::FakeDecideEndpoint ep;
  EXPECT_TRUE(mcpsock::CheckSocket(ep.SocketPath()));
  EXPECT_FALSE(mcpsock::CheckSocket(ep.Dir() + "/missing"));
  ::chmod(ep.Dir().c_str(), 0755);
  EXPECT_FALSE(mcpsock::CheckSocket(ep.SocketPath()));
  ::chmod(ep.Dir().c_str(), 0700);
}

}  // namespace
}  // namespace orim::decide
