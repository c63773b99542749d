// A small HTTP/1.1 server on 127.0.0.1 for tests and benchmarks: one thread
// per connection, keep-alive, optional TLS with a certificate made at run
// time by the openssl program. Handlers answer parsed requests; a reply
// can also be raw bytes, to send malformed or endless bodies.
//
// Test helper tests/fakes/httpserver: an in-process HTTP/HTTPS server, DeadPort, WaitListening; kept as a
// small raw-socket fake for the outbound tests, which need malformed and endless replies; new fakes use
// httpd.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orim::fakes {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: a path, or a whole URL through a proxy
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;      // send the body chunked, without a length
  bool close = false;        // close the connection after the reply
  std::string raw;           // when set: written as it stands, then close
  long long stream_bytes = 0;  // when > 0: a chunked body of that many 'x'
  // When set: the body, shared with the handler's own copy instead of
  // copied into each reply (a large file served many times).
  std::shared_ptr<const std::string> shared_body;
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

// A self-signed certificate for 127.0.0.1 and localhost, in a temp folder.
struct TestCert {
  std::string dir, cert, key;
  static TestCert Make();  // aborts the test program when openssl fails
  void Remove() const;
};

class HttpServer {
 public:
  // tls: serve HTTPS with cert (a TestCert) instead of plain HTTP.
  explicit HttpServer(HttpHandler handler, const TestCert* tls = nullptr);
  // Listens on a Unix stream socket at unix_path instead (Port() is 0).
  HttpServer(HttpHandler handler, const std::string& unix_path);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT" + path (https with TLS).
  std::string URL(const std::string& path = "/") const;
  int Connections() const { return connections_.load(); }
  int Requests() const { return requests_.load(); }

 private:
  struct Impl;
  void AcceptLoop();
  void Serve(int fd);

  HttpHandler handler_;
  void* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  bool unix_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
};

// WaitListening waits until process pid listens on 127.0.0.1:port (a
// program just started has no other way to say it is ready). It looks at
// the process's own sockets, so a listener of another program that took
// the port in between never counts. False when the process has ended (it
// could not take the port, say) or after a minute (scaled: fakes/waitfor.h).
bool WaitListening(int port, int pid);
// ListenedPort waits until process pid, started on port 0, listens on
// 127.0.0.1 and gives the port it was handed; 0 when the process ended
// first or after a minute (scaled).
int ListenedPort(int pid);
// ListenedPorts is ListenedPort for a program that listens on n ports:
// them, sorted (fewer when it ended first or after a minute).
std::vector<int> ListenedPorts(int pid, size_t n);
// ReservedPort is a DeadPort kept for the rest of the test program, for a
// program that must be told its port before it starts and can neither take
// a socket nor bind port 0 and say which it got (tinyproxy; pebble's DNS
// address, served by pebble-challtestsrv). Such a program listens with
// SO_REUSEADDR, which the reservation allows; the kernel hands the port to
// nobody else meanwhile. A server of ours is handed a socket instead
// (BoundSocket).
int ReservedPort();

// Accepts: whether a connection to 127.0.0.1:port is taken (something
// listens there), as a client sees it.
bool Accepts(int port);

// BoundSocket: a TCP socket on 127.0.0.1 bound to a port of its own and not
// listening, for a server that is handed it and makes it listen. The port
// stays the socket's while it lives, listening or not (one bound to port 0
// would lose its port when it stops listening). The caller owns fd.
struct BoundSocket {
  int fd = -1;
  int port = 0;
};
BoundSocket BindPort();

// DeadPort is a port on 127.0.0.1 that refuses every connection while it
// lives: bound and never listening, so the kernel hands it to no other
// bind(0) and no outgoing connection. It is bound with SO_REUSEADDR, so a
// server that sets SO_REUSEADDR too (ours, Go's, tinyproxy) can still be
// told to listen on it: a test that starts a server on a port picked
// earlier holds a DeadPort, and nothing running beside it takes the port in
// between.
class DeadPort {
 public:
  DeadPort();
  ~DeadPort();
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace orim::fakes
