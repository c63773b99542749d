// Runs the built programs: the real orim-agent for what a person types,
// and the signal helper (the real entry with a waiting command) for
// interrupts.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "entry.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kAgent = std::string(ORIM_BINARY_DIR) + "/cmd/orim-agent/orim-agent";

// A started program with pipes on its standard streams.
class Child {
 public:
  // Starts the program at once. The path is used as given, without a PATH search, and also becomes
  // argv[0]. The child sees only the variables in env and inherits none from the test program.
  Child(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int in[2], out[2], err[2];
    // Close-on-exec drops the six original descriptors in the child, while the dup2 copies on 0, 1
    // and 2 survive. Otherwise the child would hold the write end of its own standard input and
    // never see it end.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> argv_s = {path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // Pointers are taken only once the string vectors are complete, since growing a vector may
    // move its strings.
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = env;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), envp.data()), 0) << path;
    // After this the parent closes its copies of the child's ends; while it held a write end open,
    // Drain would never reach end of file.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  // Cleans up after a test that returned early: a child not yet waited for is killed and reaped.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    for (int fd : {in_, out_, err_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  pid_t Pid() const { return pid_; }
  void Write(const std::string& s) { EXPECT_EQ(::write(in_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void CloseStdin() {
    ::close(in_);
    // Keeps the destructor from closing the same number again, when it may already belong to
    // another descriptor.
    in_ = -1;
  }
  // ReadLine waits (at most 30 s) for one line of standard output.
  std::string ReadLine() {
    std::string line;
    while (true) {
      pollfd p{out_, POLLIN, 0};
      // The limit starts afresh for each byte. The marker is added to whatever arrived, so a
      // failed comparison shows the partial line.
      if (::poll(&p, 1, 30000) <= 0) return line + "<timeout>";
      char c;
      // Reading single bytes takes nothing beyond the newline, which leaves later output for the
      // next ReadLine or Drain.
      if (::read(out_, &c, 1) != 1) return line + "<eof>";
      if (c == '\n') return line;
      line.push_back(c);
    }
  }
  // Returns once no process holds the write end, which normally means that the child has ended.
  static std::string Drain(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }
  std::string Stdout() { return Drain(out_); }
  std::string Stderr() { return Drain(err_); }
  // Wait returns the wait status.
  int Wait() {
    int status = 0;
    // EINTR only means that a signal interrupted the wait, so the call is repeated.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // The pid may be reused once the child is reaped, so the destructor must no longer signal it.
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
};

struct Finished {
  int code = -1;
  std::string out, err;
};

// Runs the agent to its end with just the given variables plus PATH. Standard input is closed at
// once, so a command that reads it sees end of file.
Finished RunAgent(const std::vector<std::string>& args, std::vector<std::string> env = {},
                  const std::string& path = kAgent) {
  env.push_back("PATH=/usr/bin:/bin");
  Child c(path, args, env);
  c.CloseStdin();
  Finished f;
  // Output is read before waiting, because a child blocked on a full pipe would never exit.
  f.out = c.Stdout();
  f.err = c.Stderr();
  int status = c.Wait();
  EXPECT_TRUE(WIFEXITED(status)) << status;
  f.code = WEXITSTATUS(status);
  return f;
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "agent-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl holds the real directory name afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(AgentTest, NoArgumentsPrintsTheUsage) {
  Finished f = RunAgent({}, {"HOME=" + dir_});
  EXPECT_EQ(f.code, 2);
  EXPECT_EQ(f.out, "");
  // The registry's own listing (its texts are checked in tests/cli).
  std::ostringstream listing;
  orim::cli::Commands().Usage(listing);
  EXPECT_EQ(f.err, listing.str());
  EXPECT_TRUE(f.err.starts_with("usage: orim-agent <command> [arguments]\n\ncommands:\n")) << f.err;
  // The same listing goes to standard output with code 0 when asked for, and to standard error
  // with code 2 when no command is given.
  Finished help = RunAgent({"help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, f.err);
}

TEST_F(AgentTest, UnknownCommand) {
  Finished f = RunAgent({"frobnicate"});
  EXPECT_EQ(f.code, 2);
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err, "orim-agent: unknown command \"frobnicate\" (see orim-agent help)\n");
}

TEST_F(AgentTest, VersionLineAndJSON) {
  Finished f = RunAgent({"version"});
  EXPECT_EQ(f.code, 0);
  EXPECT_EQ(f.err, "");
  ASSERT_TRUE(f.out.ends_with("\n"));
  EXPECT_EQ(f.out.find('\n'), f.out.size() - 1) << f.out;  // one line
  EXPECT_TRUE(f.out.starts_with("orim-agent ")) << f.out;
  EXPECT_NE(f.out.find(") linux/amd64 gcc "), std::string::npos) << f.out;
  EXPECT_EQ(RunAgent({"--version"}).out, f.out);

  Finished js = RunAgent({"version", "--json"});
  EXPECT_EQ(js.code, 0);
  ASSERT_TRUE(js.out.starts_with("{\"arch\":\"amd64\",\"commit\":\"")) << js.out;
  size_t date = js.out.find("\",\"date\":\"");
  // ENTRY_UI_JSON is joined to its neighbours as a string literal at compile time. Together with
  // the date search this pins the order of the members.
  size_t os = js.out.find("\",\"os\":\"linux\",\"ui\":" ENTRY_UI_JSON ",\"version\":\"");
  ASSERT_NE(date, std::string::npos) << js.out;
  ASSERT_NE(os, std::string::npos) << js.out;
  EXPECT_LT(date, os);
  EXPECT_TRUE(js.out.ends_with("\"}\n")) << js.out;
  // The version and revision are the ones the line shows.
  std::string version = js.out.substr(js.out.rfind(":\"") + 2);
  // Drops the closing quote, brace and newline: a tail of 1.2"} plus newline becomes 1.2.
  version.resize(version.size() - 3);
  EXPECT_TRUE(f.out.starts_with("orim-agent " + version + " (")) << version;

  Finished bad = RunAgent({"version", "--jsn"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_TRUE(bad.err.starts_with("flag provided but not defined: -jsn\nusage: orim-agent version [--json]\n"));
}

TEST_F(AgentTest, VersionWordUnderTheLegacyName) {
  // The copy differs from the agent only in its file name, so that name decides what -v prints,
  // while the version command says orim-agent regardless.
  const std::string legacy = dir_ + "/kelmo-agent";
  fs::copy_file(kAgent, legacy);
  fs::permissions(legacy, fs::perms::owner_all);
  Finished v = RunAgent({"-v"}, {}, legacy);
  EXPECT_EQ(v.code, 0);
  EXPECT_TRUE(v.out.starts_with("kelmo-agent ")) << v.out;
  Finished cmd = RunAgent({"version"}, {}, legacy);
  EXPECT_TRUE(cmd.out.starts_with("orim-agent ")) << cmd.out;
}

TEST_F(AgentTest, ConfigShow) {
  const std::string file = dir_ + "/orim-agent.toml";
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // agent reads it.
  std::ofstream(file) << "api_port = 9001\nmcp_port = 9002\n";
  // Each port is set twice to show which source wins: the environment's 9050 beats the file's
  // 9001, and the flag's 9100 beats the file's 9002. Variables with either prefix are read.
  Finished f = RunAgent({"config", "show", "--mcp-port", "9100"},
                        {"HOME=" + dir_, "ORIM_AGENT_CONFIG=" + file, "KELMO_AGENT_API_PORT=9050",
                         "ORIM_AGENT_UI_TOKEN=hunter2", "KELMO_AGENT_TZ=UTC"});
  EXPECT_EQ(f.code, 0) << f.err;
  EXPECT_EQ(f.err, "");
  ASSERT_TRUE(f.out.starts_with("{\n  \"OS\": \"linux\",\n  \"Layout\": \"system\",\n  \"ConfigPath\": \"" + file +
                                "\",\n"))
      << f.out;
  // The console program loads the "system" layout with TCP ports, so the
  // agent browser keeps its default DevTools address.
  for (const char* line : {"  \"APIPort\": 9050,\n", "  \"MCPPort\": 9100,\n", "  \"UIToken\": \"***\",\n",
                           "  \"TZ\": \"UTC\",\n", "  \"CDPURL\": \"http://127.0.0.1:9222\",\n",
                           "  \"BGWait\": 3600\n}\n"}) {
    // The search ignores order, except that the BGWait text includes the closing brace and so must
    // come last.
    EXPECT_NE(f.out.find(line), std::string::npos) << line << f.out;
  }
  // The token must not appear anywhere in the output, not just be masked in its own member.
  EXPECT_EQ(f.out.find("hunter2"), std::string::npos);

  Finished bad = RunAgent({"config", "show", "--config", file, "--api-port", "eighty"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "orim-agent: --api-port must be a port number, got 'eighty'\n");

  // A missing subcommand is a usage error and gives 2, whereas the bad port value above gives 1.
  Finished config = RunAgent({"config"});
  EXPECT_EQ(config.code, 2);
  EXPECT_EQ(config.err, "orim-agent config: expected one of: show\n");
}

// The first interrupt or terminate request cancels the command's context;
// later ones are absorbed while the command winds down.
TEST(SignalTest, FirstRequestCancelsLaterOnesAreAbsorbed) {
  for (int first : {SIGINT, SIGTERM}) {
    Child c(ENTRY_SIGNAL_HELPER, {"wait"}, {"PATH=/usr/bin:/bin"});
    // Waiting for this line ensures the command is running under the entry before the first signal
    // is sent.
    ASSERT_EQ(c.ReadLine(), "ready");
    ASSERT_EQ(::kill(c.Pid(), first), 0);
    ASSERT_EQ(c.ReadLine(), "context canceled");
    // The first signal has been handled by now, so a second SIGINT cannot merge with a pending
    // one. SIGINT and SIGTERM are pending separately, so both are counted.
    ASSERT_EQ(::kill(c.Pid(), SIGINT), 0);
    ASSERT_EQ(::kill(c.Pid(), SIGTERM), 0);
    // Three is the first signal plus the two just sent; the helper waits until that many have been
    // seen.
    c.Write("3\n");
    EXPECT_EQ(c.ReadLine(), "seen 3");
    int status = c.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    // The helper returns 7 only if the count was reached, and 9 otherwise.
    EXPECT_EQ(WEXITSTATUS(status), 7);
  }
}

// The console program is the server's main program: a server-only command
// is accepted, not refused.
TEST(SignalTest, ServerOnlyCommandsAreAccepted) {
  Child c(ENTRY_SIGNAL_HELPER, {"install"}, {"PATH=/usr/bin:/bin"});
  c.CloseStdin();
  EXPECT_EQ(c.ReadLine(), "install ran");
  // This reads to end of file, so it also waits for the helper to finish writing.
  EXPECT_EQ(c.Stderr(), "");
  int status = c.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SignalTest, CommandsRunNormallyWithoutSignals) {
  Child c(ENTRY_SIGNAL_HELPER, {"version"}, {"PATH=/usr/bin:/bin"});
  c.CloseStdin();
  std::string line = c.ReadLine();
  EXPECT_TRUE(line.starts_with("orim-agent ")) << line;
  int status = c.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A write to a dead reader fails with EPIPE; it does not end the program.
TEST(SignalTest, BrokenPipeIsAnErrorNotTheEnd) {
  Child c(ENTRY_SIGNAL_HELPER, {"epipe"}, {"PATH=/usr/bin:/bin"});
  c.CloseStdin();
  // Under the default action of SIGPIPE the write would kill the helper, and this would read
  // "<eof>" instead.
  EXPECT_EQ(c.ReadLine(), "write: EPIPE");
  int status = c.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The count includes the descriptor that the listing itself opens, so only comparisons between two
// counts mean anything.
int OpenFds() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// With the descriptor table full, setting up the watcher fails at the
// pipe or at the stop event; either way nothing stays behind and a later
// watcher can be set up.
TEST(SignalContextTest, FailedSetupLeavesNothingBehind) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' run-time checks open descriptors of their own and stop
  // the program when they cannot.
  GTEST_SKIP() << "needs a full descriptor table, which the sanitizers cannot work with";
#endif
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // A small soft limit makes the table quick to fill. The hard limit is unchanged, which allows
  // the old value to be restored below.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const int before = OpenFds();
  for (int free_fds : {0, 1, 2}) {  // no room; room for one end of the pipe; room for the pipe alone
    SCOPED_TRACE(free_fds);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    for (int i = 0; i < free_fds; ++i) {
      ::close(filler.back());
      filler.pop_back();
    }
    EXPECT_THROW(orim::agent::SignalContext(), std::runtime_error);
    // A failed constructor must not stay registered, or the later watcher would be refused as a
    // second one.
    EXPECT_EQ(orim::agent::SignalContext::Current(), nullptr);
    // The fillers go first because OpenFds needs a free descriptor itself. A pipe end left open by
    // the failed setup would then make the count one higher than before.
    for (int fd : filler) ::close(fd);
    EXPECT_EQ(OpenFds(), before);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  orim::agent::SignalContext sc;
  EXPECT_EQ(orim::agent::SignalContext::Current(), &sc);
  // A second watcher is refused with logic_error, unlike the runtime_error for lack of
  // descriptors, and the first one stays current.
  EXPECT_THROW(orim::agent::SignalContext(), std::logic_error);
  EXPECT_EQ(orim::agent::SignalContext::Current(), &sc);
  // sc is still in scope here, so it is Stop and not the destructor that clears Current.
  sc.Stop();
  EXPECT_EQ(orim::agent::SignalContext::Current(), nullptr);
}

}  // namespace
