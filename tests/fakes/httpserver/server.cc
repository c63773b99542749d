/*
 * Runs a small blocking HTTP server and finds out which loopback ports a process listens on. One
 * thread accepts connections and gives each its own worker, which parses requests, calls the
 * handler and writes replies until either side ends the connection. The open descriptors are
 * shared under mu_, so the destructor can wake blocked workers before joining them. The port
 * helpers match the kernel's table of listening sockets against a process's descriptors, or hold a
 * port by binding it without listening.
 */
#include "fakes/httpserver/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "fakes/poll.h"

namespace orim::fakes {

// Each call makes a fresh folder holding a new key and certificate, which stays on disk until the
// caller runs Remove.
TestCert TestCert::Make() {
  char tmpl[] = "/tmp/orim-cert-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  TestCert c{tmpl, std::string(tmpl) + "/cert.pem", std::string(tmpl) + "/key.pem"};
  std::string cmd = fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:localhost "
      "-keyout {} -out {} >/dev/null 2>&1",
      c.key, c.cert);
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "openssl could not make a test certificate\n");
    std::abort();
  }
  return c;
}

void TestCert::Remove() const {
  // The error code overload keeps a failed or repeated removal from throwing.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

namespace {

// One connection, plain or TLS.
struct Conn {
  int fd;
  SSL* ssl = nullptr;
  std::string in;

  // A TLS close and a TLS error both come back as -1, while a plain close gives 0. Fill treats
  // anything not positive as the end, so callers need not tell them apart.
  long Recv(char* buf, size_t n) {
    if (ssl) {
      int r = SSL_read(ssl, buf, static_cast<int>(n));
      return r <= 0 ? -1 : r;
    }
    return ::recv(fd, buf, n, 0);
  }
  // A socket may take only part of the data, so the loop drops what was written and sends the
  // rest. False means the peer can no longer be written to.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      long w = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                   : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (w <= 0) return false;
      data.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }
  // Fill reads more bytes into `in`; false at the end or on an error.
  bool Fill() {
    char buf[16384];
    long n = Recv(buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  }
};

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// NoSigpipe keeps SIGPIPE away from the calling thread: a TLS write to a
// peer that has gone raises it (OpenSSL writes without MSG_NOSIGNAL), and
// it would end the whole test program. Blocked, it stays pending on this
// thread and goes with it.
void NoSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

// Aborts on any setup failure, so a constructed server is already listening and its port is known.
// The accept thread starts last because it reads the members set before it.
HttpServer::HttpServer(HttpHandler handler, const TestCert* tls) : handler_(std::move(handler)) {
  if (tls != nullptr) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, tls->cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls->key.c_str(), SSL_FILETYPE_PEM) != 1) {
      std::fprintf(stderr, "test server: cannot load the certificate\n");
      std::abort();
    }
    ssl_ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 128) != 0) {
    std::perror("test server: bind");
    std::abort();
  }
  // The address was bound with port 0, so the kernel chose the port and only this call tells
  // which.
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  accept_ = std::thread([this] { AcceptLoop(); });
}

HttpServer::HttpServer(HttpHandler handler, const std::string& unix_path) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path needs room for its terminating zero: with the 108-byte sun_path of Linux, 107
  // characters is the longest accepted.
  if (unix_path.size() >= sizeof a.sun_path) {
    std::fprintf(stderr, "test server: socket path too long\n");
    std::abort();
  }
  std::memcpy(a.sun_path, unix_path.c_str(), unix_path.size() + 1);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 128) != 0) {
    std::perror("test server: bind");
    std::abort();
  }
  unix_ = true;
  accept_ = std::thread([this] { AcceptLoop(); });
}

// The order matters. The flag is set first, so the accept loop returns once the shutdown wakes it,
// and after its join no new worker can appear. Shutting down the open connections then wakes
// workers blocked in a read or write. They are joined without mu_, since each takes it on its way
// out, and the TLS context goes last because workers use it. A handler still running delays the
// destructor.
HttpServer::~HttpServer() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_) w.join();
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string HttpServer::URL(const std::string& path) const {
  return fmt::format("{}://127.0.0.1:{}{}", ssl_ctx_ ? "https" : "http", port_, path);
}

void HttpServer::AcceptLoop() {
  while (!stop_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stop_) return;
      continue;
    }
    int one = 1;
    // Head and body go out in separate writes. Without this option, the second could wait for the
    // peer's acknowledgement of the first.
    if (!unix_) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++connections_;
    // Held across both insertions, so even a worker that finishes at once cannot erase its
    // descriptor before it has been recorded.
    std::lock_guard lock(mu_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

// Owns fd from here on. Every exit goes through done, which closes it and takes it off the open
// list.
void HttpServer::Serve(int fd) {
  NoSigpipe();
  Conn c{fd, nullptr, {}};
  if (ssl_ctx_) {
    c.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(c.ssl, fd);
    if (SSL_accept(c.ssl) != 1) {
      SSL_free(c.ssl);
      // Cleared so that done does not shut down or free the session a second time.
      c.ssl = nullptr;
      goto done;
    }
  }
  while (!stop_) {
    size_t end;
    // Bytes left from the previous read are searched first, so requests sent back to back in one
    // packet are answered in turn without another read.
    while ((end = c.in.find("\r\n\r\n")) == std::string::npos) {
      if (!c.Fill()) goto done;
    }
    HttpRequest req;
    {
      std::string head = c.in.substr(0, end);
      c.in.erase(0, end + 4);
      size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      auto sp1 = first.find(' ');
      auto sp2 = first.rfind(' ');
      req.method = first.substr(0, sp1);
      // The target lies between the first and last space: in "GET /a HTTP/1.1" these are at 3 and
      // 6, so two characters from 4 give "/a".
      req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      // A request with no header lines has no line break in its head, and starting at the end
      // skips the loop.
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        pos = e + 2;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // A repeated header is joined to the earlier value with a comma, so the map keeps every
        // value in the order sent.
        if (req.headers.count(name)) {
          req.headers[name] += ", " + value;
        } else {
          req.headers[name] = value;
        }
      }
    }
    // The body is measured by Content-Length alone; without that header it is taken as empty.
    size_t want = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    while (c.in.size() < want) {
      if (!c.Fill()) goto done;
    }
    req.body = c.in.substr(0, want);
    c.in.erase(0, want);
    // Counted before the handler runs, so a handler that reads Requests() finds its own request
    // included.
    ++requests_;

    HttpReply rep = handler_(req);
    // Raw bytes replace the whole reply, status line included, and the connection ends because
    // their framing is unknown.
    if (!rep.raw.empty()) {
      c.Send(rep.raw);
      goto done;
    }
    // A shared body takes precedence over body, and the reference avoids copying it.
    const std::string& body = rep.shared_body ? *rep.shared_body : rep.body;
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", rep.status, Reason(rep.status));
    bool has_length = false;
    for (const auto& [k, v] : rep.headers) {
      out += k + ": " + v + "\r\n";
      // A length given by the handler is kept as it is, so a test can announce one that differs
      // from the body.
      if (strcasecmp(k.c_str(), "content-length") == 0) has_length = true;
    }
    const bool chunked = rep.chunked || rep.stream_bytes > 0;
    if (chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    } else if (!has_length) {
      out += fmt::format("Content-Length: {}\r\n", body.size());
    }
    if (rep.close) out += "Connection: close\r\n";
    out += "\r\n";
    if (!c.Send(out)) goto done;
    // A HEAD reply carries the same headers as a GET but no body.
    if (req.method != "HEAD") {
      if (rep.stream_bytes > 0) {
        const std::string block(16384, 'x');
        // Sent block by block so a huge body never sits in memory: 40000 bytes go out as chunks of
        // 16384, 16384 and 7232, with sizes written in hex as 4000, 4000 and 1c40.
        long long left = rep.stream_bytes;
        while (left > 0) {
          size_t n = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(block.size())));
          if (!c.Send(fmt::format("{:x}\r\n", n)) || !c.Send(std::string_view(block).substr(0, n)) || !c.Send("\r\n")) {
            goto done;
          }
          left -= static_cast<long long>(n);
        }
        c.Send("0\r\n\r\n");
      } else if (chunked) {
        // An empty chunk would itself mark the end of the body, so an empty body sends only the
        // terminator.
        if (!body.empty()) c.Send(fmt::format("{:x}\r\n{}\r\n", body.size(), body));
        c.Send("0\r\n\r\n");
      } else {
        c.Send(body);
      }
    }
    if (rep.close || req.Header("connection") == "close") goto done;
  }
done:
  if (c.ssl) {
    SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
  }
  // Closing and erasing happen under one lock. Otherwise the destructor could shut down a
  // descriptor number that the kernel had already given to something else.
  std::lock_guard lock(mu_);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  std::erase(open_fds_, fd);
}

namespace {

// The sockets listening on 127.0.0.1 (on port, when not 0): inode -> port.
std::map<std::string, int> ListeningInodes(int port) {
  std::map<std::string, int> out;
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);  // the heading
  const std::string prefix = "0100007F:";
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::vector<std::string> field;
    for (std::string w; field.size() < 10 && in >> w;) field.push_back(w);
    if (field.size() != 10 || field[3] != "0A" || !field[1].starts_with(prefix)) continue;
    const int p = static_cast<int>(std::strtol(field[1].c_str() + prefix.size(), nullptr, 16));
    if (port == 0 || p == port) out[field[9]] = p;
  }
  return out;
}

// Gone: the process has ended (a zombie not yet reaped counts) or is not there.
bool Gone(int pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(f, line)) return true;
  // The program name stands in parentheses and may itself contain spaces or a closing one, so the
  // state letter is found two places after the last.
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

// The ports of the listening sockets among inodes that pid holds, sorted.
std::vector<int> OwnedPorts(int pid, const std::map<std::string, int>& inodes) {
  std::vector<int> out;
  if (inodes.empty()) return out;
  std::error_code ec;
  // With the error code, a process that has gone or cannot be read yields no entries instead of an
  // exception.
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!target.starts_with("socket:[") || target.back() != ']') continue;
    // Cuts the inode out of the link text: "socket:[12345]" has 14 characters, so five from
    // position 8 give "12345".
    if (auto it = inodes.find(target.substr(8, target.size() - 9)); it != inodes.end()) out.push_back(it->second);
  }
  std::sort(out.begin(), out.end());
  // A socket held through several descriptors appears once for each, so repeats are removed before
  // WaitOwned counts ports.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Waits until pid listens on n ports (on port, when not 0) and gives them;
// fewer when the process ended first or the budget ran out.
std::vector<int> WaitOwned(int port, int pid, size_t n) {
  std::vector<int> got;
  Poll([&] {
    // Both tables are read afresh on each try, since the process may open its sockets at any time.
    // The ports are taken before the check for its end, so the last look is what gets returned.
    got = OwnedPorts(pid, ListeningInodes(port));
    return got.size() >= n || Gone(pid);
  }, std::chrono::minutes(1));
  return got;
}

}  // namespace

bool WaitListening(int port, int pid) { return !WaitOwned(port, pid, 1).empty(); }

int ListenedPort(int pid) {
  const std::vector<int> ports = WaitOwned(0, pid, 1);
  return ports.empty() ? 0 : ports.front();
}

std::vector<int> ListenedPorts(int pid, size_t n) { return WaitOwned(0, pid, n); }

int ReservedPort() {
  static std::mutex mu;
  // A deque builds each DeadPort in place and never moves it, which matters because the type can
  // be neither copied nor moved.
  static std::deque<DeadPort> kept;
  std::lock_guard l(mu);
  return kept.emplace_back().Port();
}

// Binds port 0 so the kernel picks a free one, and never calls listen, which is why connections
// are refused.
DeadPort::DeadPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("dead port: bind");
    std::abort();
  }
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

DeadPort::~DeadPort() { ::close(fd_); }

// The kernel completes a connection once the socket listens, before the program accepts it, so
// true does not prove that requests are being answered. The probe is a real connection, and an
// HttpServer counts it in Connections().
bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

BoundSocket BindPort() {
  // A port of the kernel's choosing, held while a second socket binds it
  // by number (both reuse the address and neither listens).
  const DeadPort held;
  BoundSocket b;
  b.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (b.fd >= 0) ::setsockopt(b.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(held.Port()));
  if (b.fd < 0 || ::bind(b.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("bound socket: bind");
    std::abort();
  }
  // The holding socket closes on return, when b.fd is already bound to the port, so there is no
  // moment at which the port is free.
  b.port = held.Port();
  return b;
}

}  // namespace orim::fakes
