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

}  // namespace orim::api::testing
