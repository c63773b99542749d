/*
 * Serves a folder's files, or scripted answers, over TLS on a loopback port, and logs the path of
 * each request. The constructor makes the certificates and the listening socket, then starts
 * Accept, which gives each connection a thread running Serve; that thread answers requests one
 * after another until the connection ends. mu_ guards the scripts, log, socket list and flags,
 * while cv_ links stalled answers with WaitStalled and Release. Shutdown depends on order: sockets
 * are shut first so that blocked threads return and can be joined.
 */
#include "fakes/bucket/bucket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "fakes/poll.h"

namespace orim::fakes {

// mkdtemp makes a fresh folder for each call, so parallel runs do not share keys.
TestCA TestCA::Make() {
  char tmpl[] = "/tmp/orim-ca-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  const std::string d = tmpl;
  // These names must match the files the command below writes.
  TestCA c{d, d + "/ca.pem", d + "/cert.pem", d + "/key.pem"};
  // Makes a self-signed CA, then a server key and request, then signs that request with the CA.
  // Clients check the address against subjectAltName, so ext.cnf lists both the IP and localhost.
  // The && chain stops at the first failure and passes its status on.
  const std::string cmd = fmt::format(
      "cd {0} && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=orim-test-ca -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign "
      "-keyout ca-key.pem -out ca.pem && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 "
      "-keyout key.pem -out req.pem && "
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && "
      "openssl x509 -req -in req.pem -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 "
      "-extfile ext.cnf -out cert.pem",
      d);
  // The parentheses make the redirections cover the whole chain, not just its last command.
  if (std::system(("(" + cmd + ") </dev/null >/dev/null 2>&1").c_str()) != 0) {
    std::fprintf(stderr, "openssl could not make the test CA\n");
    std::abort();
  }
  return c;
}

// The error_code form does not throw when removal fails, which matters because ~Bucket calls this.
void TestCA::Remove() const {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

namespace {

// One TLS connection. Serve frees fd and ssl; in may hold bytes beyond the current request, which
// begin the next one.
struct Conn {
  int fd;
  SSL* ssl;
  std::string in;
  bool Send(std::string_view data) {
    while (!data.empty()) {
      // SSL_write takes an int length, so each write is capped at 1 << 30 bytes and the loop sends
      // the rest.
      int w = SSL_write(ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
      if (w <= 0) return false;
      data.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }
  bool Fill() {
    char buf[16384];
    int n = SSL_read(ssl, buf, sizeof buf);
    // A closed connection and an error are treated alike: both end the connection.
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  }
};

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

Bucket::Bucket(std::string root) : root_(std::move(root)), ca_(TestCA::Make()) {
  std::filesystem::create_directories(root_);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(ctx, ca_.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, ca_.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    std::fprintf(stderr, "bucket: cannot load the certificate\n");
    std::abort();
  }
  ssl_ctx_ = ctx;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in a is still 0, so the system picks a free one, which getsockname then reads back.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0) {
    std::perror("bucket: bind");
    std::abort();
  }
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, since the thread uses the listening socket and its workers use ssl_ctx_.
  accept_ = std::thread([this] { Accept(); });
}

Bucket::~Bucket() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    released_ = true;
    // Only shuts the sockets down, which wakes blocked reads and writes. Serve does the closing
    // and takes its fd off the list under mu_, so each fd here is still open.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Accept is the only one that adds to workers_, so it must have ended before the loop below
  // walks the list. Both joins run without mu_, which those threads need in order to finish.
  accept_.join();
  ::close(listen_fd_);
  for (auto& w : workers_) w.join();
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
  ca_.Remove();
}

// Replaces existing content. rel must be relative: with an absolute path, the / operator would
// discard root_.
void Bucket::Put(const std::string& rel, const std::string& content) const {
  std::filesystem::path p = std::filesystem::path(root_) / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string Bucket::URL(const std::string& path) const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }

// The path is matched without its query, so it should hold none. A script answers every request
// for its path until it is replaced or cleared.
void Bucket::Set(const std::string& path, Script s) {
  std::lock_guard lock(mu_);
  scripts_[path] = std::move(s);
}

void Bucket::Clear() {
  std::lock_guard lock(mu_);
  scripts_.clear();
}

std::vector<std::string> Bucket::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::string Bucket::LastUserAgent() const {
  std::lock_guard lock(mu_);
  return last_ua_;
}

void Bucket::ClearLog() {
  std::lock_guard lock(mu_);
  log_.clear();
}

// Takes one stall off the count, so each call pairs with one stalled answer, even one that stalled
// before the call.
void Bucket::WaitStalled() {
  std::unique_lock lock(mu_);
  fakes::AwaitOrEnd(cv_, lock, [&] { return stalled_ > 0 || stop_; }, "a stalled request");
  --stalled_;
}

void Bucket::Release() {
  {
    std::lock_guard lock(mu_);
    // Nothing sets this back to false, so answers that stall after a Release end at once.
    released_ = true;
  }
  cv_.notify_all();
}

void Bucket::Accept() {
  while (true) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Testing stop_ and adding the socket happen under one lock. Either the destructor finds the
    // new fd in fds_ and shuts it, or this thread sees stop_ and closes it.
    std::lock_guard lock(mu_);
    if (stop_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void Bucket::Serve(int fd) {
  // Writing to a socket the client has closed would raise SIGPIPE and end the program; with it
  // blocked, the write fails and Send returns false.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Conn c{fd, SSL_new(static_cast<SSL_CTX*>(ssl_ctx_)), {}};
  SSL_set_fd(c.ssl, fd);
  bool ok = SSL_accept(c.ssl) == 1;
  while (ok) {
    size_t end;
    while ((end = c.in.find("\r\n\r\n")) == std::string::npos) {
      if (!c.Fill()) {
        ok = false;
        break;
      }
    }
    if (!ok) break;
    const std::string head = c.in.substr(0, end);
    // Only the head is removed, so requests are expected to carry no body; what remains is read as
    // the next request.
    c.in.erase(0, end + 4);
    const size_t sp1 = head.find(' ');
    const size_t sp2 = head.find(' ', sp1 + 1);
    // "GET /a/b?x=1 HTTP/1.1" gives "/a/b"; the request method is not looked at.
    std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    if (auto q = target.find('?'); q != std::string::npos) target.resize(q);
    std::string ua;
    {
      std::string lower = head;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      // The name is found in the lower-case copy but the value cut from head, whose offsets are
      // the same. 14 is the length of the searched text, line break included.
      if (auto p = lower.find("\r\nuser-agent: "); p != std::string::npos) {
        auto e = head.find("\r\n", p + 2);
        ua = head.substr(p + 14, e - p - 14);
      }
    }
    Script s;
    bool scripted = false;
    {
      std::lock_guard lock(mu_);
      log_.push_back(target);
      last_ua_ = ua;
      if (auto it = scripts_.find(target); it != scripts_.end()) {
        // A copy, so Set or Clear during the answer does not affect it.
        s = it->second;
        scripted = true;
      }
    }
    // The body: the script's, or the file's (streamed from disk).
    int file = -1;
    int64_t length = 0;
    if (s.body) {
      length = static_cast<int64_t>(s.body->size());
    } else if (s.status == 200 || !scripted) {
      const std::string path = root_ + target;
      struct stat st{};
      if (target.find("..") == std::string::npos && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        length = st.st_size;
      } else {
        s.status = 404;
        s.body = "not found\n";
        length = static_cast<int64_t>(s.body->size());
      }
    } else {
      s.body = "";
    }
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", s.status, Reason(s.status));
    if (!s.location.empty()) out += "Location: " + s.location + "\r\n";
    if (s.chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    } else {
      out += fmt::format("Content-Length: {}\r\n", s.declared >= 0 ? s.declared : length);
    }
    // In these cases the client cannot tell where the body ends, so the connection is not used
    // again.
    const bool cut = s.send >= 0 || s.stall_after >= 0 || (s.declared >= 0 && s.declared != length);
    if (cut) out += "Connection: close\r\n";
    out += "\r\n";
    ok = c.Send(out);
    // The smallest bound wins: length 100, send 40 and stall_after 10 send 10 bytes.
    int64_t limit = length;
    if (s.send >= 0) limit = std::min(limit, s.send);
    if (s.stall_after >= 0) limit = std::min(limit, s.stall_after);
    // Sends n bytes of the body from offset off.
    auto send_part = [&](int64_t off, int64_t n) {
      constexpr int64_t kChunk = 256 << 10;
      std::string buf;
      while (ok && n > 0) {
        const int64_t k = std::min(n, kChunk);
        if (file >= 0) {
          buf.resize(static_cast<size_t>(k));
          ssize_t r = ::pread(file, buf.data(), buf.size(), off);
          if (r <= 0) {
            ok = false;
            break;
          }
          // A read may be short, so the offset, the count and the chunk size all follow the bytes
          // actually read.
          buf.resize(static_cast<size_t>(r));
        } else {
          buf = s.body->substr(static_cast<size_t>(off), static_cast<size_t>(k));
        }
        if (s.chunked) ok = c.Send(fmt::format("{:x}\r\n", buf.size()));
        ok = ok && c.Send(buf);
        if (s.chunked) ok = ok && c.Send("\r\n");
        off += static_cast<int64_t>(buf.size());
        n -= static_cast<int64_t>(buf.size());
      }
    };
    if (ok) send_part(0, limit);
    if (file >= 0) ::close(file);
    if (s.stall_after >= 0) {
      std::unique_lock lock(mu_);
      // The count goes up only after the bytes are sent, which is what WaitStalled relies on.
      ++stalled_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_ || stop_; });
      break;
    }
    // Leaves before the closing zero chunk, so a cut chunked body reaches the client as
    // incomplete.
    if (cut) break;
    if (ok && s.chunked) ok = c.Send("0\r\n\r\n");
  }
  SSL_shutdown(c.ssl);
  SSL_free(c.ssl);
  // Closing and erasing share one lock: the system may hand the same number to a new connection at
  // once, and Accept must not list it before the old entry is gone.
  std::lock_guard lock(mu_);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  std::erase(fds_, fd);
}

}  // namespace orim::fakes
