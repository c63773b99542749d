// A port on 127.0.0.1 for tests: one nobody listens on, or one held by a
// listener the test closes.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace orim::api::testing {

// With held, the listening socket is left open and its descriptor stored
// there; without, the port is closed again and free.
inline uint16_t LoopbackPort(int* held = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  if (held != nullptr) {
    ::listen(fd, 1);
    *held = fd;
  } else {
    ::close(fd);
  }
  return ntohs(a.sin_port);
}

// A port on 127.0.0.1 kept out of everyone else's hands for as long as this
// lives: a bound socket that never listens, with SO_REUSEADDR, so a server
// that also sets SO_REUSEADDR can bind and listen on it (and again after a
// restart), while the kernel hands it to no other bind(0) and no outgoing
// connection. A port taken with LoopbackPort() and closed again can be
// picked by a test running beside this one before the server opens it.
class ReservedPort {
 public:
  ReservedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~ReservedPort() { ::close(fd_); }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace orim::api::testing
