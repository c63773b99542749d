// Test clients for the HTTP server: a raw socket (to send exactly the bytes
// a case needs) with a small response reader, and a test certificate made
// in process with OpenSSL.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace orim::httpd::testing {

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool ok = false;  // a whole response was read
};

// A blocking client socket to 127.0.0.1:port or a unix socket path. Every
// read gives up after 20 seconds so that a broken server fails the test
// instead of hanging it.
class RawConn {
 public:
  explicit RawConn(uint16_t port);
  explicit RawConn(const std::string& unix_path);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Connected() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  void ShutdownWrite();
  void Close();
  // Closes with a reset (SO_LINGER of zero) instead of an orderly end.
  void Reset();
  // Reads one response (Content-Length, chunked, or until close).
  RawResponse Read(bool head = false);
  // Reads until the line "\n\n" of one SSE event or a chunk arrives: the
  // bytes read so far, at least up to `until`.
  std::string ReadUntil(const std::string& until);
  // True when the server closed the connection (reads give EOF or reset)
  // before the time limit; bytes that arrived first are in *got.
  bool WaitClosed(std::string* got = nullptr);

 private:
  bool Fill();
  int fd_ = -1;
  std::string in_;
};

// One request on a new connection.
RawResponse Get(uint16_t port, const std::string& target, const std::string& extra_headers = "");

// A self-signed certificate (EC P-256) for 127.0.0.1, written as PEM files
// into a temporary folder.
struct Cert {
  Cert();
  ~Cert();
  Cert(const Cert&) = delete;
  Cert& operator=(const Cert&) = delete;
  std::string dir, cert, key;
};

}  // namespace orim::httpd::testing
