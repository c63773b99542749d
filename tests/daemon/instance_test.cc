/*
 * Checks how a daemon's instance record is written, read back and removed, how instance ids are
 * made, and how processes and health addresses are probed. The record tests share a temporary
 * folder and either go through WriteInstance or put raw text in the record's place to reach the
 * error paths. The id tests replace the random source with functions whose answers are known. The
 * probes meet real conditions: forked children, a local HTTP server with scripted replies, a
 * refused port and a socket that stays silent.
 */
#include "daemon/instance.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/syserr.h"
#include "fakes/httpserver/server.h"

namespace orim::daemon {
namespace {

// Returns the raw text, so that a test can pin key order and spacing that a parsed record would
// hide. A file that cannot be opened gives an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orim-daemon-inst-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Bypasses WriteInstance so that a record can be malformed. The stream is a temporary and closes
  // at the end of the statement, so the text is in the file before the next read.
  void Put(const std::string& text) { std::ofstream(InstancePath(dir_)) << text; }
  std::string dir_;
};

TEST_F(InstanceTest, WrittenCompactOwnerOnlyInKeyOrder) {
  // A leftover temporary file from a crash is replaced, not reused.
  std::ofstream(InstancePath(dir_) + ".tmp") << "junk";
  ::chmod((InstancePath(dir_) + ".tmp").c_str(), 0644);
  ASSERT_TRUE(WriteInstance(dir_, 4242, 8080, 8081, "0123456789abcdef0123456789abcdef", "1.2.3", 1767000000.5, "",
                            dir_ + "/run/ops.sock"));
  // The socket argument was empty, and its key is absent here instead of holding an empty string.
  EXPECT_EQ(Slurp(InstancePath(dir_)),
            R"({"pid":4242,"api_port":8080,"mcp_port":8081,"instance":"0123456789abcdef0123456789abcdef",)"
            R"("version":"1.2.3","started":1767000000.5,"ops_socket":")" +
                dir_ + R"(/run/ops.sock"})");
  struct stat st {};
  ASSERT_EQ(::stat(InstancePath(dir_).c_str(), &st), 0);
  // The leftover file had mode 0644, so 0600 also shows that its mode was not carried over.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(InstancePath(dir_) + ".tmp"));

  Instance in;
  ASSERT_TRUE(ReadInstance(dir_, in));
  EXPECT_EQ(in.PID, 4242);
  EXPECT_EQ(in.APIPort, 8080);
  EXPECT_EQ(in.MCPPort, 8081);
  EXPECT_EQ(in.Version, "1.2.3");
  EXPECT_DOUBLE_EQ(in.Started, 1767000000.5);
  EXPECT_EQ(in.OpsSocket, dir_ + "/run/ops.sock");
  EXPECT_FALSE(in.NoTCP());
}

TEST_F(InstanceTest, InProcessRecordHasSocketAndNoPorts) {
  // Both ports may be zero when a socket is given. The ports are still written as 0, while the
  // empty ops socket leaves its key out.
  ASSERT_TRUE(WriteInstance(dir_, 7, 0, 0, "ab", "v", 1, dir_ + "/run/agent.sock", ""));
  const std::string text = Slurp(InstancePath(dir_));
  EXPECT_NE(text.find(R"("api_port":0,"mcp_port":0)"), std::string::npos);
  EXPECT_EQ(text.find("ops_socket"), std::string::npos);
  Instance in;
  ASSERT_TRUE(ReadInstance(dir_, in));
  EXPECT_TRUE(in.NoTCP());
}

TEST_F(InstanceTest, IncompleteRecords) {
  // Each row breaks one condition and keeps the others met, so a check that is dropped shows up as
  // a row that reads without error.
  const char* cases[] = {
      R"({"pid":5,"api_port":0,"mcp_port":0,"instance":"x"})",      // no port and no socket
      R"({"pid":0,"api_port":80,"mcp_port":81,"instance":"x"})",    // no pid
      R"({"pid":5,"api_port":80,"mcp_port":81,"instance":""})",     // no id
      R"({"pid":5,"api_port":70000,"mcp_port":81,"instance":"x"})",  // port out of range
  };
  for (const char* c : cases) {
    Put(c);
    Instance in;
    auto r = ReadInstance(dir_, in);
    ASSERT_FALSE(r) << c;
    EXPECT_EQ(r.error().What(), "daemon.json: incomplete") << c;
  }
  // The decoded fields come back with the error.
  Put(R"({"pid":5,"api_port":0,"mcp_port":0,"instance":"x"})");
  Instance in;
  EXPECT_FALSE(ReadInstance(dir_, in));
  EXPECT_EQ(in.PID, 5);
  EXPECT_EQ(in.ID, "x");
}

TEST_F(InstanceTest, MissingAndBrokenFiles) {
  Instance in;
  auto missing = ReadInstance(dir_, in);
  ASSERT_FALSE(missing);
  // A missing file stays distinguishable from a damaged one, which fails with the record's name in
  // front.
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  Put("{not json");
  auto broken = ReadInstance(dir_, in);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().What().starts_with("daemon.json: ")) << broken.error().What();
}

TEST_F(InstanceTest, RemoveOnlyTheOwnFile) {
  ASSERT_TRUE(WriteInstance(dir_, 9, 80, 81, "newer", "v", 1, "", ""));
  // Removal compares ids: a daemon that ends late must not delete the record of one that has since
  // taken its place. An empty id matches nothing.
  RemoveInstance(dir_, "older");
  EXPECT_TRUE(std::filesystem::exists(InstancePath(dir_)));
  RemoveInstance(dir_, "");
  EXPECT_TRUE(std::filesystem::exists(InstancePath(dir_)));
  RemoveInstance(dir_, "newer");
  EXPECT_FALSE(std::filesystem::exists(InstancePath(dir_)));
  RemoveInstance(dir_, "newer");  // nothing there: no error, nothing happens
}

TEST(InstanceIDTest, ThirtyTwoLowerHexAndNewEachTime) {
  auto a = NewInstanceID(), b = NewInstanceID();
  ASSERT_TRUE(a && b);
  // Sixteen bytes, two hexadecimal digits each.
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(InstanceIDTest, TheRandomSourceGivesTheBytesOrTheError) {
  struct Case {
    const char* what;
    RandomSource source;
    std::string id;     // when the id is made
    std::string error;  // when it is not
  };
  const std::vector<Case> cases = {
      {"the bytes as hexadecimal",
       [](std::size_t n) -> Result<std::string> {
         std::string b(n, '\0');
         // Byte i becomes the digit pair ii: 1 * 17 is 0x11 and 15 * 17 is 0xff. The first byte
         // shows that a leading zero is kept, and from 8 * 17 = 0x88 on the values are negative
         // where char is signed, so a sign carried into the digits would show.
         for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>(i * 17);
         return b;
       },
       "00112233445566778899aabbccddeeff", ""},
      {"a failing source",
       [](std::size_t) -> Result<std::string> { return Error("entropy source closed"); }, "",
       "daemon: no randomness: entropy source closed"},
      {"a short answer",
       [](std::size_t) -> Result<std::string> { return std::string(12, 'x'); }, "",
       "daemon: no randomness: 12 of 16 bytes"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto id = NewInstanceID(tc.source);
    if (tc.error.empty()) {
      ASSERT_TRUE(id) << id.error().What();
      EXPECT_EQ(*id, tc.id);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().What(), tc.error);
    }
  }
}

TEST(ProcessAliveTest, SelfChildrenAndOthers) {
  auto self = ProcessAlive(::getpid());
  EXPECT_TRUE(self.Alive);
  EXPECT_TRUE(self.SameUser);
  // In calls such as kill, zero and negative numbers stand for process groups, so they must not
  // count as a living process.
  EXPECT_FALSE(ProcessAlive(0).Alive);
  EXPECT_FALSE(ProcessAlive(-3).Alive);

  // An exited child: not alive while a zombie, and not after it is reaped.
  pid_t done = ::fork();
  // Uses _exit so that the child does not run the test program's exit handlers or flush its copied
  // output buffers.
  if (done == 0) ::_exit(0);
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child unreaped, so the next check really meets a
  // zombie. The waitpid after it does the reaping.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(done), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(ProcessAlive(done).Alive);
  ASSERT_EQ(::waitpid(done, nullptr, 0), done);
  EXPECT_FALSE(ProcessAlive(done).Alive);

  if (::geteuid() != 0) GTEST_SKIP() << "a child as another user needs root";
  // The pipe tells the parent when the child has changed its user; a check before that would still
  // see the parent's own user. If the change fails, the child exits and the read returns 0 instead
  // of blocking, because the parent has closed its write end.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t other = ::fork();
  if (other == 0) {
    ::close(ready[0]);
    // The group goes first, since after setuid the child no longer has the right to change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  auto nobody = ProcessAlive(other);
  EXPECT_TRUE(nobody.Alive);
  EXPECT_FALSE(nobody.SameUser);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

TEST(ProbeHealthTest, Answers) {
  fakes::HttpServer server([](const fakes::HttpRequest& r) {
    fakes::HttpReply reply;
    if (r.target == "/ok/health") {
      reply.body = R"({"ok":true,"instance":"abc","bridges":[{"name":"telegram","token_fingerprint":"f1"}]})";
    } else if (r.target == "/sick/health") {
      reply.body = R"({"ok":false,"instance":"abc"})";
    } else if (r.target == "/moved/health") {
      reply.status = 302;
      // The target would answer as healthy, so a probe that followed the redirect would succeed
      // and miss the expected HTTP 302.
      reply.headers = {{"Location", "/ok/health"}};
    } else if (r.target == "/junk/health") {
      reply.body = "<html>";
    } else {
      reply.status = 404;
    }
    return reply;
  });
  // The environment's proxy settings must not be used.
  fakes::DeadPort proxy;
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
  ::setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");

  Probe p;
  // Extra slashes at the end are dropped before the path is added: /ok/// must reach /ok/health.
  auto ok = ProbeHealth(base::Context(), server.URL("/ok///"), p);
  ASSERT_TRUE(ok) << ok.error().What();
  EXPECT_TRUE(p.OK);
  EXPECT_EQ(p.Instance, "abc");
  ASSERT_EQ(p.Bots.size(), 1u);
  EXPECT_EQ(p.Bots[0].Name, "telegram");
  EXPECT_EQ(p.Bots[0].TokenFingerprint, "f1");

  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/sick", "/health: not ok"},
      {"/moved", "/health: HTTP 302"},
      {"/gone", "/health: HTTP 404"},
  };
  for (const auto& c : cases) {
    Probe q;
    auto r = ProbeHealth(base::Context(), server.URL(c.path), q);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().What(), c.want);
    // A server that gave a bad answer is still there, so none of these may count as unreachable.
    EXPECT_FALSE(isUnreachable(r.error()));
  }
  Probe sick;
  EXPECT_FALSE(ProbeHealth(base::Context(), server.URL("/sick"), sick));
  EXPECT_EQ(sick.Instance, "abc");  // the decoded fields come back with the error
  Probe junk;
  auto j = ProbeHealth(base::Context(), server.URL("/junk"), junk);
  ASSERT_FALSE(j);
  EXPECT_TRUE(j.error().What().starts_with("/health: ")) << j.error().What();
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
}

TEST(ProbeHealthTest, RefusedIsUnreachableSilenceIsATimeout) {
  fakes::DeadPort dead;
  Probe p;
  auto refused = ProbeHealth(base::Context(), "http://127.0.0.1:" + std::to_string(dead.Port()), p);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(isUnreachable(refused.error())) << refused.error().What();

  // A socket that listens but never accepts or answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  // The address was bound with port 0, which lets the system choose a free port; this call finds
  // out which.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // The system completes the connection from the listen queue although nothing accepts it, so
  // connecting succeeds and the request gets no reply. The test sets no deadline, so the probe has
  // to give up by its own limit.
  auto silent = ProbeHealth(base::Context(), "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), p);
  ::close(fd);
  ASSERT_FALSE(silent);
  EXPECT_FALSE(isUnreachable(silent.error())) << silent.error().What();

  // These errors carry nothing but text, so the refusal is recognised by its wording, here the
  // Windows one. An EOF means that a connection existed and ended, which is not a refusal.
  EXPECT_TRUE(isUnreachable(Error("dial tcp: connectex: No connection could be made because the target machine actively refused it.")));
  EXPECT_FALSE(isUnreachable(Error("EOF")));
}

}  // namespace
}  // namespace orim::daemon
