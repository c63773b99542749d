// Raw requests for the route tests: multipart forms, a request sent byte
// for byte over a plain socket (for bodies a client would not send as
// they stand) and chunked bodies.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace orim::api::testing {

inline constexpr const char* kBoundary = "XyZb0undary";

// One part of a form: a file part when filename is set.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string data;
};
inline std::string Form(const std::vector<FormPart>& parts, bool close = true) {
  std::string out;
  for (const FormPart& p : parts) {
    out += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) out += "; filename=\"" + *p.filename + "\"";
    out += "\r\n";
    if (p.filename) out += "Content-Type: application/octet-stream\r\n";
    out += "\r\n" + p.data + "\r\n";
  }
  if (close) out += std::string("--") + kBoundary + "--\r\n";
  return out;
}
inline const std::string kFormType = std::string("Content-Type: multipart/form-data; boundary=") + kBoundary;

// A raw HTTP exchange: the request text as it stands, the answer's status
// line, header and body as far as its Content-Length.
inline std::string Raw(uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server answered and closed before the rest
    sent += static_cast<size_t>(n);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30'000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    const size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    const size_t cl = out.find("Content-Length: ");
    if (cl != std::string::npos && cl < end) {
      const size_t len = std::stoul(out.substr(cl + 16));
      if (out.size() >= end + 4 + len) break;
    }
  }
  ::close(fd);
  return out;
}

inline std::string Chunked(const std::string& body) {
  std::string out;
  for (size_t i = 0; i < body.size(); i += 1 << 20) {
    const std::string piece = body.substr(i, 1 << 20);
    char len[32];
    std::snprintf(len, sizeof len, "%zx\r\n", piece.size());
    out += len + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

}  // namespace orim::api::testing
