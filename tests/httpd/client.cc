/*
 * A small blocking HTTP/1.1 client for tests, which sends bytes exactly as given, and a temporary
 * self-signed certificate. Received bytes gather in in_, and Read takes one response off its front
 * when the length or the chunks mark its end, so what follows stays for the next Read on the same
 * connection. A failed connect leaves fd_ at -1, which the reading methods report as failure.
 */
#include "httpd/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace orim::httpd::testing {

namespace {
// Applies to each wait for more bytes, not to a whole response, so a server that keeps sending
// slowly restarts it every time.
constexpr int kReadLimitMs = 20000;

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}
}  // namespace

RawConn::RawConn(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Close();
  int one = 1;
  // Without this, small writes may be held back and joined, which matters when a request is sent
  // in pieces.
  if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawConn::RawConn(const std::string& unix_path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, unix_path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Close();
}

RawConn::~RawConn() { Close(); }

void RawConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the socket as closed, so that the destructor after Close or Reset does not close a
  // descriptor number that has since been reused.
  fd_ = -1;
}

void RawConn::Reset() {
  if (fd_ < 0) return;
  // Lingering with a zero timeout makes close drop the connection with a reset instead of the
  // normal shutdown.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

bool RawConn::Send(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // May send only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into a
    // false result instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

void RawConn::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

bool RawConn::Fill() {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, kReadLimitMs) <= 0) return false;
  char buf[16384];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  in_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Returns all that is buffered, including bytes after the match, and on a timeout or close
// whatever had come, so the caller has to check the text.
std::string RawConn::ReadUntil(const std::string& until) {
  while (in_.find(until) == std::string::npos) {
    if (!Fill()) break;
  }
  std::string out;
  out.swap(in_);
  return out;
}

bool RawConn::WaitClosed(std::string* got) {
  for (;;) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kReadLimitMs) <= 0) return false;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // An orderly close and a reset both count as closed; false means that there was no connection
    // or that the wait timed out or failed.
    if (n <= 0) {
      if (got) *got = in_;
      return true;
    }
    in_.append(buf, static_cast<std::size_t>(n));
  }
}

// Sets ok only at the end of a response; an early return leaves it unset. The caller passes head
// for a HEAD request, whose reply may state a Content-Length without sending a body.
RawResponse RawConn::Read(bool head) {
  RawResponse r;
  std::size_t end;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return r;
  }
  std::string hdr = in_.substr(0, end);
  in_.erase(0, end + 4);
  std::size_t sp = hdr.find(' ');
  if (sp == std::string::npos) return r;
  r.status = std::atoi(hdr.c_str() + sp + 1);
  std::size_t pos = hdr.find("\r\n");
  while (pos != std::string::npos) {
    std::size_t next = hdr.find("\r\n", pos + 2);
    std::string line = hdr.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers[Lower(line.substr(0, colon))] = v;
    }
    pos = next;
  }
  if (head || r.status == 204 || r.status == 304 || r.status / 100 == 1) {
    r.ok = true;
    return r;
  }
  if (r.headers.count("content-length")) {
    std::size_t len = std::strtoull(r.headers["content-length"].c_str(), nullptr, 10);
    while (in_.size() < len) {
      if (!Fill()) return r;
    }
    r.body = in_.substr(0, len);
    in_.erase(0, len);
    r.ok = true;
    return r;
  }
  if (Lower(r.headers["transfer-encoding"]) == "chunked") {
    for (;;) {
      std::size_t le;
      while ((le = in_.find("\r\n")) == std::string::npos) {
        if (!Fill()) return r;
      }
      // The size is hexadecimal, and parsing stops at the first other character, such as the ";"
      // of an extension. For "1a" it is 26, and 28 bytes are awaited because a line break follows
      // the data.
      std::size_t n = std::strtoull(in_.c_str(), nullptr, 16);
      in_.erase(0, le + 2);
      while (in_.size() < n + 2) {
        if (!Fill()) return r;
      }
      r.body += in_.substr(0, n);
      in_.erase(0, n + 2);
      if (n == 0) break;
    }
    r.ok = true;
    return r;
  }
  while (Fill()) {
  }
  r.body.swap(in_);
  r.ok = true;
  return r;
}

RawResponse Get(uint16_t port, const std::string& target, const std::string& extra_headers) {
  RawConn c(port);
  // Each extra header must bring its own line break, since the final one here is the blank line
  // that ends the headers.
  c.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n");
  return c.Read();
}

Cert::Cert() {
  char tmpl[] = "/tmp/orim-httpd-cert-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  dir = tmpl;
  cert = dir + "/cert.pem";
  key = dir + "/key.pem";
  Cert& c = *this;
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The field counts from zero, so 2 means version 3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 2 * 24 * 3600);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                             -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  // Adds a copy, so the extension is freed here. It has to be in place before signing, as the
  // signature covers it.
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(x, pkey, EVP_sha256());
  FILE* f = std::fopen(c.cert.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(c.key.c_str(), "w");
  PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(pkey);
}

Cert::~Cert() {
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

}  // namespace orim::httpd::testing
