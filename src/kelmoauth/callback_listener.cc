// A minimal HTTP/1.1 listener over a POSIX socket for the sign-in callback:
// a thread per connection, one request per connection, "Connection: close".
#include "kelmoauth/callback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/strings.h"
#include "base/syserr.h"
#include "base/thread.h"
#include "base/wait.h"
#include "kelmoauth/timer.h"

namespace orim::kelmoauth {

namespace {

constexpr auto kHeaderTimeout = std::chrono::seconds(10);
constexpr size_t kMaxHeader = 16 * 1024;

std::string_view Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return "Status";
  }
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

class PosixListener : public CallbackListener {
 public:
  PosixListener(int fd, int port) : fd_(fd), port_(port) {
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~PosixListener() override {
    Close();
    ::close(fd_);
  }

  int Port() const override { return port_; }

  void Serve(CallbackHandler handler) override {
    while (!ctx_.Done()) {
      auto ev = base::WaitFD(ctx_, fd_, POLLIN);
      if (!ev) break;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        break;
      }
      conns_.Add();
      std::thread([this, c, handler] {
        base::Guarded("kelmo sign-in callback", nullptr, [&] { serveConn(c, handler); });
        ::close(c);
        conns_.Done();
      }).detach();
    }
    conns_.Wait();
  }

  void Close() override { cancel_.Cancel(); }

 private:
  void serveConn(int c, const CallbackHandler& handler) {
    std::string buf;
    const auto until = base::Clock::now() + kHeaderTimeout;
    size_t end = std::string::npos;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHeader) return;
      auto ev = base::WaitFD(ctx_, c, POLLIN, until);
      if (!ev) return;
      char tmp[4096];
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      buf.append(tmp, static_cast<size_t>(n));
    }
    const std::string_view head(buf.data(), end);
    const std::string_view line = head.substr(0, head.find("\r\n"));
    auto parts = base::Split(line, " ");
    CallbackReply reply;
    if (parts.size() != 3 || !base::HasPrefix(parts[2], "HTTP/1.")) {
      reply.Status = 400;
      reply.Body = "400 Bad Request";
    } else {
      std::string_view target = parts[1];
      const size_t q = target.find('?');
      CallbackRequest req;
      req.Method = parts[0];
      req.Path = std::string(target.substr(0, q));
      if (q != std::string_view::npos) req.Query = ParseQuery(target.substr(q + 1));
      req.Ctx = ctx_;
      if (req.Path != "/callback") {
        reply.Status = 404;
        reply.Headers = {{"Content-Type", "text/plain; charset=utf-8"}};
        reply.Body = "404 page not found\n";
      } else if (req.Method != "GET") {
        reply.Status = 405;
        reply.Headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Allow", "GET"}};
        reply.Body = "Method Not Allowed\n";
      } else {
        reply = handler(req);
      }
    }
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.Status, Reason(reply.Status));
    for (const auto& [k, v] : reply.Headers) out += k + ": " + v + "\r\n";
    out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", reply.Body.size());
    out += reply.Body;
    WriteAll(c, out);
    ::shutdown(c, SHUT_WR);
  }

  int fd_;
  int port_;
  base::Context ctx_;
  base::Canceller cancel_;
  WaitGroup conns_;
};

}  // namespace

Result<std::shared_ptr<CallbackListener>> ListenLoopback(std::string_view network, std::string_view address) {
  if (network != "tcp") return Errorf("listen {}: unknown network", network);
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || address.substr(0, colon) != "127.0.0.1") {
    return Errorf("listen tcp {}: only 127.0.0.1 is served", address);
  }
  int port = 0;
  for (char ch : address.substr(colon + 1)) {
    if (ch < '0' || ch > '9') return Errorf("listen tcp {}: bad port", address);
    port = port * 10 + (ch - '0');
    if (port > 65535) return Errorf("listen tcp {}: bad port", address);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Errorf("listen tcp {}: {}", address, base::ErrnoText(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    return Errorf("listen tcp {}: {}", address, base::ErrnoText(e));
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return std::shared_ptr<CallbackListener>(std::make_shared<PosixListener>(fd, ntohs(sa.sin_port)));
}

}  // namespace orim::kelmoauth
