// The local MCP socket: where it goes, what it refuses, and its peer check.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "fakes/mcp/mcp.h"
#include "mcpsock/mcpsock.h"
#include "store/store_fixture.h"

namespace orim::mcpsock {
namespace {

using store::testing::TempDir;

// A folder under base whose "<dir>/run/agent.sock" is exactly n bytes.
std::string DirFor(const std::string& base, size_t n) {
  const size_t tail = std::string("/run/agent.sock").size();
  std::string dir = base + "/";
  EXPECT_LT(dir.size() + tail, n);
  dir += std::string(n - tail - dir.size(), 'd');
  std::filesystem::create_directories(dir);
  return dir;
}

// Sets TMPDIR for one scope.
struct TmpDirEnv {
  std::string old;
  bool had;
  explicit TmpDirEnv(const std::string& v) {
    const char* o = std::getenv("TMPDIR");
    had = o != nullptr;
    if (had) old = o;
    ::setenv("TMPDIR", v.c_str(), 1);
  }
  ~TmpDirEnv() {
    if (had) {
      ::setenv("TMPDIR", old.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
};

TEST(Listener, PathLengthDecidesTheFolder) {
  TempDir tmp;
  const std::string short_tmp = tmp.File("t");
  std::filesystem::create_directories(short_tmp);
  TmpDirEnv env(short_tmp);

  const std::string d103 = DirFor(tmp.path(), 103);
  auto l = Listen(d103, nullptr, nullptr);
  ASSERT_TRUE(l) << l.error().What();
  EXPECT_EQ((*l)->Path(), d103 + "/run/agent.sock");
  EXPECT_EQ((*l)->Path().size(), 103u);
  EXPECT_TRUE((*l)->TmpDir().empty());
  struct stat st{};
  ASSERT_EQ(::stat((d103 + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const std::string d104 = tmp.File("x") ;
  std::filesystem::create_directories(d104);
  const std::string long_dir = DirFor(d104, 104);
  auto m = Listen(long_dir, nullptr, nullptr);
  ASSERT_TRUE(m) << m.error().What();
  const std::string folder = (*m)->TmpDir();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.rfind(short_tmp + "/kla-", 0), 0u) << folder;
  EXPECT_EQ((*m)->Path(), folder + "/agent.sock");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  ASSERT_TRUE((*m)->Close());
  EXPECT_FALSE(std::filesystem::exists(folder));
  // Closing again gives the same result and removes nothing more.
  EXPECT_TRUE((*m)->Close());
}

TEST(Listener, NoShortFolderAnywhere) {
  TempDir tmp;
  const std::string long_tmp = tmp.File(std::string(100, 't'));
  std::filesystem::create_directories(long_tmp);
  TmpDirEnv env(long_tmp);
  const std::string dir = DirFor(tmp.File("y"), 120);
  auto l = Listen(dir, nullptr, nullptr);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().What().rfind("no folder for the MCP socket: " + dir + "/run is too long and no short temp folder works: ", 0),
            0u)
      << l.error().What();
}

TEST(Listener, StaleSocketsGoFoldersAndLinksAreRefused) {
  TempDir tmp;
  // A file left behind by a killed server is replaced.
  std::filesystem::create_directories(tmp.File("a/run"));
  { std::ofstream(tmp.File("a/run/agent.sock")) << "stale"; }
  httpd::Server srv(httpd::Router{});
  auto l = Listen(tmp.File("a"), nullptr, &srv);
  ASSERT_TRUE(l) << l.error().What();
  struct stat st{};
  ASSERT_EQ(::lstat((*l)->Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_TRUE(CheckSocket((*l)->Path()));

  // A folder at the socket path.
  std::filesystem::create_directories(tmp.File("b/run/agent.sock"));
  auto b = Listen(tmp.File("b"), nullptr, nullptr);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().What(), "MCP socket: " + tmp.File("b/run/agent.sock") + " is a folder");

  // "run" as a link to another folder: refused when listening and checking.
  std::filesystem::create_directories(tmp.File("real"));
  ::chmod(tmp.File("real").c_str(), 0700);
  std::filesystem::create_directories(tmp.File("c"));
  std::filesystem::create_symlink(tmp.File("real"), tmp.File("c/run"));
  auto c = Listen(tmp.File("c"), nullptr, nullptr);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().What(), "MCP socket folder " + tmp.File("c/run") + " is not a plain folder");
  auto chk = CheckSocket(tmp.File("c/run/agent.sock"));
  ASSERT_FALSE(chk);
  EXPECT_EQ(chk.error().What(), "MCP socket folder " + tmp.File("c/run") + " is not a plain folder");

  // An open folder fails the check with its access finding; a missing
  // socket with its lookup error.
  ::chmod(tmp.File("a/run").c_str(), 0755);
  auto open = CheckSocket((*l)->Path());
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().What().find("it also grants access to"), std::string::npos) << open.error().What();
  ::chmod(tmp.File("a/run").c_str(), 0700);
  ASSERT_TRUE((*l)->Close());
  auto gone = CheckSocket((*l)->Path());
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().What().find("no such file"), std::string::npos) << gone.error().What();
  srv.Shutdown(base::Clock::now() + std::chrono::seconds(5));
}

// Sends one request as the given user from a child process; its exit
// code is 0 for an answer of 200, 3 for 403, other codes for failures.
int RequestAs(const std::string& path, uid_t uid) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(11);
    const char req[] =
        "POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 37\r\n\r\n"
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"x\"}";
    if (::write(fd, req, sizeof req - 1) != static_cast<ssize_t>(sizeof req - 1)) ::_exit(12);
    char buf[64] = {0};
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    if (n < 12) ::_exit(13);
    if (std::strncmp(buf + 9, "200", 3) == 0) ::_exit(0);
    if (std::strncmp(buf + 9, "403", 3) == 0) ::_exit(3);
    ::_exit(14);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Listener, PeersOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a child as nobody";
  TempDir tmp;
  std::vector<std::string> logs;
  std::mutex mu;
  auto logf = [&](std::string_view l) {
    std::lock_guard g(mu);
    logs.emplace_back(l);
  };
  fakes::FakeMCP fake;
  httpd::Router router;
  // The listener is made first: its Guard wraps the handler.
  auto l = Listen(tmp.File("d"), logf, nullptr);
  ASSERT_TRUE(l) << l.error().What();
  auto inner = fake.Router();
  ASSERT_TRUE(router.Handle("/", (*l)->Guard([&inner](httpd::Request& r, httpd::ResponseWriter& w) {
    inner.Serve(r, w);
  })));
  httpd::Server srv(std::move(router));
  ASSERT_TRUE(srv.ListenUnix((*l)->Path(), 0666));
  // Let the other user reach the socket, so that only the peer check stands.
  ::chmod(tmp.path().c_str(), 0755);
  ::chmod(tmp.File("d").c_str(), 0755);
  ::chmod(tmp.File("d/run").c_str(), 0755);

  EXPECT_EQ(RequestAs((*l)->Path(), 0), 0);
  EXPECT_EQ(RequestAs((*l)->Path(), 65534), 3);
  srv.Shutdown(base::Clock::now() + std::chrono::seconds(5));
  std::lock_guard g(mu);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].rfind("mcp socket: connection refused: peer uid 65534 (pid ", 0), 0u) << logs[0];
  EXPECT_EQ(fake.Requests().size(), 1u);
}

}  // namespace
}  // namespace orim::mcpsock
