// Listeners: a unix socket's peer credentials and mode, a listening TCP
// socket handed over by the caller, and every listening and accepted
// descriptor close-on-exec. (Accept failures and floods: limits_test.cc.)
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "httpd/client.h"
#include "httpd/fixture.h"
#include "httpd/server.h"
#include "winproc/winproc.h"

namespace orim::httpd {
namespace {

using testing::Must;
using testing::Quick;
using testing::RawConn;

TEST(UnixSocketTest, PeerCredentialsAndMode) {
  auto dir = std::filesystem::temp_directory_path() / ("orim-httpd-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "ops.sock").string();
  Router r;
  Must(r.Handle("/who", [](Request& q, ResponseWriter& w) {
    (void)w.Reply(200, std::to_string(q.peer.uid.value_or(99999)) + " " + std::to_string(q.peer.pid.value_or(-1)) +
                           " " + (q.peer.kind == Peer::Kind::kUnix ? "unix" : "?"));
  }));
  Server srv(std::move(r), Quick());
  auto b = srv.ListenUnix(path, 0600);
  ASSERT_TRUE(b) << b.error().What();
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  RawConn c(path);
  ASSERT_TRUE(c.Connected());
  c.Send("GET /who HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.Read().body, std::to_string(::getuid()) + " " + std::to_string(::getpid()) + " unix");
  srv.Shutdown(base::Clock::now() + std::chrono::seconds(5));
  EXPECT_FALSE(std::filesystem::exists(path));
  std::filesystem::remove_all(dir);
}



// This process's socket descriptors whose local address is the TCP port or
// the unix socket path: the listener and the connections it accepted.
std::vector<int> SocketsAt(uint16_t port, const std::string& path) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (fd == ::dirfd(d) || ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
    if (ss.ss_family == AF_INET && port != 0 && ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port) == port) {
      out.push_back(fd);
    } else if (ss.ss_family == AF_UNIX && !path.empty() &&
               std::string(reinterpret_cast<sockaddr_un*>(&ss)->sun_path) == path) {
      out.push_back(fd);
    }
  }
  ::closedir(d);
  return out;
}

void ExpectCloseOnExec(const std::vector<int>& fds) {
  for (int fd : fds) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
}

TEST(ChildrenTest, ListenersAndConnectionsAreCloseOnExecAndAChildKeepsNoPort) {
  Router r;
  Must(r.Handle("/", [](Request&, ResponseWriter& w) { (void)w.Reply(200, "ok"); }));
  auto dir = std::filesystem::temp_directory_path() / ("orim-httpd-exec-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "s.sock").string();
  auto srv = std::make_unique<Server>(std::move(r), Quick());
  auto b = srv->ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(b) << b.error().What();
  const uint16_t port = b->port;
  ASSERT_TRUE(srv->ListenUnix(path, 0600));

  // With a connection open on each listener (answered, so accepted), every
  // descriptor of the server's is close-on-exec.
  RawConn tc(port), uc(path);
  ASSERT_TRUE(tc.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(uc.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(tc.Read().body, "ok");
  ASSERT_EQ(uc.Read().body, "ok");
  auto tcp_fds = SocketsAt(port, "");
  auto unix_fds = SocketsAt(0, path);
  EXPECT_EQ(tcp_fds.size(), 2u);  // the listener and the accepted connection
  EXPECT_EQ(unix_fds.size(), 2u);
  ExpectCloseOnExec(tcp_fds);
  ExpectCloseOnExec(unix_fds);

  // A child started while the server listens keeps nothing of it: once the
  // server stops, a new one binds the same port at once.
  winproc::Cmd sleep = winproc::Command("sleep", {"30"});
  winproc::Prepare(sleep);
  auto child = winproc::Start(sleep);
  ASSERT_TRUE(child) << child.error().What();
  tc.Close();
  uc.Close();
  srv->Shutdown(base::Clock::now() + std::chrono::seconds(10));
  srv.reset();
  Server again(Router{}, Quick());
  auto b2 = again.ListenTCP("127.0.0.1", port);
  EXPECT_TRUE(b2) << b2.error().What();
  again.Shutdown(base::Clock::now() + std::chrono::seconds(10));
  EXPECT_TRUE((*child)->Terminate());
  (void)(*child)->Wait(base::Context());
  std::filesystem::remove_all(dir);
}

// A TCP socket bound to 127.0.0.1 on a port the system picks, listening
// when listen is set (none of it close-on-exec); its port in *port.
int TCPSocket(bool listen, uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (listen && ::listen(fd, 16) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "tcp socket: " << std::strerror(errno);
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A listening socket the caller made is served as its own: the bound
// address and port are the socket's, requests are answered, the server
// makes it close-on-exec and closes it at shutdown.
TEST(HandedOverSocketTest, IsServedAndOwnedByTheServer) {
  Router r;
  Must(r.Handle("/", [](Request& q, ResponseWriter& w) { (void)w.Reply(200, q.peer.local_address); }));
  Server srv(std::move(r), Quick());
  uint16_t port = 0;
  const int fd = TCPSocket(true, &port);
  ASSERT_FALSE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  auto b = srv.ListenTCPSocket(fd);
  ASSERT_TRUE(b) << b.error().What();
  EXPECT_EQ(b->address, "127.0.0.1");
  EXPECT_EQ(b->port, port);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  for (int i = 0; i < 2; ++i) {
    auto resp = testing::Get(port, "/");
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "127.0.0.1");
  }
  srv.Shutdown(base::Clock::now() + std::chrono::seconds(5));
  EXPECT_TRUE(SocketsAt(port, "").empty());
}

// A descriptor that is no listening TCP socket is refused and left to the
// caller as it was: open, and not made close-on-exec.
TEST(HandedOverSocketTest, ADescriptorThatIsNoListeningTCPSocketStaysTheCallers) {
  auto dir = std::filesystem::temp_directory_path() / ("orim-httpd-fd-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  uint16_t port = 0;
  const int unlistened = TCPSocket(false, &port);
  const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int unix_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un ua{};
  ua.sun_family = AF_UNIX;
  const std::string path = (dir / "l.sock").string();
  std::snprintf(ua.sun_path, sizeof ua.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(unix_fd, reinterpret_cast<sockaddr*>(&ua), sizeof ua), 0);
  ASSERT_EQ(::listen(unix_fd, 4), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  struct Case {
    const char* what;
    int fd;
  } cases[] = {{"bound, not listening", unlistened}, {"udp", udp}, {"listening unix", unix_fd},
               {"pipe", pipe_fds[0]}};
  Server srv(Router{}, Quick());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GE(c.fd, 0);
    EXPECT_FALSE(srv.ListenTCPSocket(c.fd));
    const int flags = ::fcntl(c.fd, F_GETFD);
    EXPECT_NE(flags, -1) << "closed";
    EXPECT_FALSE(flags & FD_CLOEXEC);
    EXPECT_FALSE(::fcntl(c.fd, F_GETFL) & O_NONBLOCK);
  }
  EXPECT_FALSE(srv.ListenTCPSocket(-1));
  srv.Shutdown(base::Clock::now() + std::chrono::seconds(5));
  for (const Case& c : cases) EXPECT_EQ(::close(c.fd), 0) << c.what;
  ::close(pipe_fds[1]);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orim::httpd
