/*
 * Forks a child that opens and holds many loopback connections, and offers two helpers around
 * descriptors: a temporary soft limit and a search for a listening socket. Parent and child talk
 * over two pipes: the child writes its count to one, then blocks on the other until the parent
 * closes it. Closing that pipe is what ends the flood, so End does it before waiting for the
 * child.
 */
#include "fakes/flood/flood.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace orim::fakes {

namespace {

// The child's part: async-signal-safe calls only until it exits (the test
// process has threads). Returns the number of requests sent.
int Connect(const std::vector<uint16_t>& ports, int n, in_addr from, pollfd* fds, int cap) {
  int count = 0;
  for (uint16_t port : ports) {
    for (int i = 0; i < n && count < cap; ++i) {
      // Non-blocking, so that all connections start at once and poll collects them.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd < 0) break;
      sockaddr_in src{};
      src.sin_family = AF_INET;
      src.sin_addr = from;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // The source port is left 0 for the kernel to pick; a failure gives up on this port and goes
      // on with the next.
      if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        ::close(fd);
        break;
      }
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      // A connect still in progress is the normal case here, so its result is left to poll.
      fds[count++] = {fd, POLLOUT, 0};
    }
  }
  // The request goes out on every connection that is up within ten seconds.
  static const char kReq[] = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  int sent = 0, left = count;
  for (int round = 0; round < 100 && left > 0; ++round) {
    if (::poll(fds, static_cast<nfds_t>(count), 100) <= 0) continue;
    for (int i = 0; i < count; ++i) {
      pollfd& p = fds[i];
      if (p.fd < 0 || p.revents == 0) continue;
      if ((p.revents & POLLOUT) != 0) sent += ::send(p.fd, kReq, sizeof kReq - 1, MSG_NOSIGNAL) > 0;
      // Descriptor 7 becomes -8 and 0 becomes -1; a plain minus would leave 0 as it is, and poll
      // would go on watching it.
      p.fd = -p.fd - 1;  // done: poll skips it, the connection stays open
      --left;
    }
  }
  return sent;
}

}  // namespace

Flood::Flood(std::vector<uint16_t> ports, int n, std::string from, std::optional<uid_t> uid) {
  in_addr src{};
  if (::inet_pton(AF_INET, from.c_str(), &src) != 1) return;
  const int cap = n * static_cast<int>(ports.size());
  // Allocated before the fork: the child does not allocate.
  std::vector<pollfd> fds(static_cast<size_t>(cap));
  int ready[2], hold[2];
  if (::pipe(ready) != 0) return;
  if (::pipe(hold) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  pid_ = ::fork();
  // The child must close its copy of hold's write end, or its own read below would never see the
  // end of the pipe.
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    struct rlimit rl {};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
    int sent = -1;
    // The group is changed first: once the user is no longer root, setgid would be refused. On
    // failure sent stays -1.
    if (!uid || (::setgid(*uid) == 0 && ::setuid(*uid) == 0)) sent = Connect(ports, n, src, fds.data(), cap);
    (void)!::write(ready[1], &sent, sizeof sent);
    // Nothing is ever written to this pipe; the read returns when the parent closes its end or
    // dies. _exit then skips the exit handlers and destructors copied from the parent.
    char c;
    (void)!::read(hold[0], &c, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  ready_ = ready[0];
  hold_ = hold[1];
  // Without a child the ready pipe has no writer left, so Sent reads its end and returns -1.
  if (pid_ < 0) End();
}

int Flood::Sent() {
  int sent = -1;
  if (ready_ < 0 || ::read(ready_, &sent, sizeof sent) != static_cast<ssize_t>(sizeof sent)) return -1;
  return sent;
}

// May be called again, as the destructor does: both members are reset to -1.
void Flood::End() {
  if (hold_ >= 0) ::close(hold_);
  hold_ = -1;
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

Flood::~Flood() {
  End();
  if (ready_ >= 0) ::close(ready_);
}

SoftFileLimit::SoftFileLimit(unsigned long soft) {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_max < soft) return;
  was_ = rl.rlim_cur;
  rl.rlim_cur = soft;
  ok_ = ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

SoftFileLimit::~SoftFileLimit() {
  // Read afresh, so that just the soft value is put back and the hard limit stays as it now is.
  struct rlimit rl {};
  if (!ok_ || ::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rl.rlim_cur = was_;
  (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

int ListeningFD(uint16_t port) {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int found = -1;
  while (dirent* e = ::readdir(d)) {
    // Skips "." and "..".
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == ::dirfd(d)) continue;
    int on = 0;
    socklen_t len = sizeof on;
    // Fails on descriptors that are not sockets and gives 0 for sockets that do not listen.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) != 0 || on == 0) continue;
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    // An IPv6 listener on the same port does not match.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port) {
      found = fd;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace orim::fakes
