// Server: the program's one HTTP/1.1 server (Boost.Beast on Asio
// coroutines). It serves a Router on any number of listeners: TCP, unix
// stream sockets (the client's SO_PEERCRED on the request) and TLS over TCP
// (HTTP/1.1 only: ALPN offers "http/1.1", never "h2"), with fixed
// certificate files or a certificate chosen per handshake from the
// client's hello (SNI), which may also answer ALPN "acme-tls/1".
//
// Threads: `io_threads` run the sockets (one io_context each; a connection
// stays on one); handlers of blocking routes run on
// a base::Pool (core size, hard cap, bounded queue: see base/pool.h), so a
// handler that waits for hours holds a pool thread but never an I/O thread,
// and new requests still start while the pool is under its cap. When the
// pool is full the request is answered 503.
//
// Per connection: keep-alive; a header time-out that runs from the first
// byte of a request to the end of its header (a slow or trickling header is
// cut); an idle time-out between requests (kIdleTimeout unless set; an
// upgraded websocket is never idle-closed, its handler pings); a header
// size cap (431); a malformed request or chunk answers 400 and closes.
// While a handler runs the server watches the connection: when the client
// closes it, the request's context is cancelled. A client that only shuts
// its sending side after a whole request (before any of the answer) still
// gets the answer, then the close.
//
// Who gets a connection: a client running as this process's user or as
// root (the owner: a unix peer's SO_PEERCRED, a TCP peer's user through
// the peer_uid option) is always taken while the process has a descriptor
// left. Anyone else is taken only within max_connections, max_per_uid (a
// known user that is not the owner) and the descriptor reserve: a
// connection whose descriptor number comes within the reserve of the soft
// RLIMIT_NOFILE is closed at once, so the owner, the store and the runs
// keep descriptors however many connections others hold.
//
// Accepting survives every error (a full descriptor table, a failing
// reactor): the loop backs off and tries again, logging the failure once
// per kAcceptLogInterval with a count. A listener whose socket no longer
// listens has stopped serving: Wait reports it.
//
// Shutdown(deadline): stops accepting, cancels every request context, waits
// for handlers until the deadline, then closes every socket regardless. The
// destructor waits for the handlers left, so none outlives the server.
//
// Module httpd (src/httpd): the one HTTP/1.1 server. Uses: base, Boost.Asio/Beast, OpenSSL.
//   server.h/.cc     Server: options, I/O threads, handler pool, Wait, Shutdown; in-process serving
//   listener.h/.cc   listeners (TCP, a handed-over TCP socket, unix, TLS), accept loops, who gets a connection
//   connection.h/.cc a connection: header and body reads, replies, the handler hand-off, hang-up watch, linger
//   stream.h/.cc     WriteBehind: the bounded queue of a response streamed behind its handler
//   websocket.h/.cc  the upgraded connection's WebSocket and feed
//   tls.h/.cc        TLS contexts and ALPN, TLSIdentity, the client's hello read from peeked bytes
//   request, router, writer, listen_addr: Request and bodies, Router, ResponseWriter/MemoryWriter/SSE, addresses
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/pool.h"
#include "httpd/request.h"
#include "httpd/router.h"
#include "httpd/writer.h"

namespace orim::httpd {

// How long a keep-alive connection may sit idle between requests.
inline constexpr std::chrono::milliseconds kIdleTimeout{std::chrono::minutes(3)};
// Accept failures are logged at most once per this interval.
inline constexpr std::chrono::seconds kAcceptLogInterval{10};

struct ServerOptions {
  std::string name = "httpd";  // log lines and thread names
  std::size_t io_threads = 2;
  // Once a burst's extra handler threads have ended, the memory they used
  // goes back to the system.
  base::PoolOptions pool{.name = "httpd handler", .core = 4, .max = 512, .queue = 256,
                         .idle = std::chrono::seconds(30), .log = {}, .on_shrunk = base::ReleaseFreeMemory};
  std::chrono::milliseconds header_timeout{10'000};
  std::chrono::milliseconds idle_timeout{kIdleTimeout};
  // Each write of a response (a Reply, one streamed write) must finish in
  // this time, or the connection is closed.
  std::chrono::milliseconds write_timeout{60'000};
  // A streamed response is written behind the handler: a Write queues its
  // bytes for the connection's I/O thread and returns at once while no
  // more than this many bytes wait for the client; above it the Write
  // waits until the client has taken enough. A single Write larger than
  // this is sent from the caller's buffer, the Write waiting for it.
  std::size_t stream_buffer = 512 << 10;
  // For tests: called on the handler's thread when a streamed Write waits
  // for a slow client, with the bytes then queued.
  std::function<void(std::size_t queued)> on_stream_wait;
  std::size_t max_header_bytes = 64 << 10;  // request line and fields: 431 above
  std::size_t max_connections = 16384;      // beyond: accepted and closed at once (owner excepted)
  // Connections one user other than the owner may hold at once.
  std::size_t max_per_uid = 256;
  // peer_uid, when set, names the user of a TCP client (nullopt: unknown,
  // which is not the owner). Called once per accepted connection; its
  // answer is the connection's Peer::tcp_uid.
  std::function<std::optional<uint32_t>(const Peer&)> peer_uid;
  // For tests: called before each accept; a non-zero errno fails that
  // accept with it, and what it throws is thrown where the accept runs.
  std::function<int()> accept_fault;
  base::LogFunc log;
  // conn_context, when set, is called once per accepted connection with the
  // server's context and the peer; every request of the connection gets
  // the returned context (or a child of it), so per-connection values live
  // as long as the connection. It must derive from the context it is given.
  std::function<base::Context(const base::Context&, const Peer&)> conn_context;
};

// A certificate chain with its private key, parsed once and handed to
// any number of handshakes.
class TLSIdentity {
 public:
  // FromPEM reads the first private key of key_pem and the certificates of
  // chain_pem in order (the leaf first); both may be the same text.
  static Result<std::shared_ptr<const TLSIdentity>> FromPEM(std::string_view chain_pem, std::string_view key_pem);
  ~TLSIdentity();
  TLSIdentity(const TLSIdentity&) = delete;
  TLSIdentity& operator=(const TLSIdentity&) = delete;
  // The leaf's end of validity, Unix seconds.
  int64_t NotAfter() const { return not_after_; }
  struct Parts;
  const Parts& parts() const { return *parts_; }

 private:
  TLSIdentity() = default;
  std::unique_ptr<Parts> parts_;
  int64_t not_after_ = 0;
};

// What a client's hello asked for: the server name (SNI; empty when none)
// and the application protocols it offers.
struct ClientHello {
  std::string server_name;
  std::vector<std::string> alpn;
  bool Offers(std::string_view proto) const;
};

// The answer of a certificate selector: the identity for the handshake
// (none refuses it), or `slow` when the selector must be asked again off
// the I/O thread, where it may block (a certificate still to be obtained).
struct CertChoice {
  std::shared_ptr<const TLSIdentity> identity;
  bool slow = false;
};

// The ALPN protocol of a TLS-ALPN-01 certificate challenge (RFC 8737).
inline constexpr std::string_view kACMETLSALPN = "acme-tls/1";

struct TLSConfig {
  std::string cert_file;  // PEM chain
  std::string key_file;   // PEM private key
};

// TLS with the certificate chosen per handshake.
struct TLSSelect {
  // Each handshake's certificate is the answer for the client's hello,
  // asked first on the I/O thread with may_block false and, when that says
  // slow, again on the handler pool with may_block true.
  std::function<CertChoice(const ClientHello& hello, bool may_block)> select;
  // Also accept the ALPN protocol "acme-tls/1": such a connection ends
  // after its handshake (the certificate was the answer). Only
  // "http/1.1" and this one are ever selected.
  bool acme_alpn = false;
};

// Where a listener listens.
struct Bound {
  std::string address;  // TCP: the bound address; unix: the path
  uint16_t port = 0;    // TCP: the bound port (the real one for port 0)
};

class Server {
 public:
  explicit Server(Router router, ServerOptions opts = {});
  // Shuts down with a deadline of now when still running, then waits for
  // every handler still running (one that ignored Shutdown's deadline too)
  // and joins its thread: no handler outlives the server.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // ListenTCP binds address:port (port 0 picks a free one) and serves it.
  Result<Bound> ListenTCP(std::string_view address, uint16_t port);
  // ListenTCPSocket serves a TCP socket that already listens (made by the
  // caller); the server owns it from a successful call on, and a failed
  // call leaves it to the caller.
  Result<Bound> ListenTCPSocket(int fd);
  // ListenTLS is ListenTCP with TLS from the given certificate and key.
  Result<Bound> ListenTLS(std::string_view address, uint16_t port, const TLSConfig& tls);
  // The same with the certificate chosen per handshake.
  Result<Bound> ListenTLS(std::string_view address, uint16_t port, const TLSSelect& tls);
  // ListenTLSSocket is ListenTCPSocket with TLS chosen per handshake.
  Result<Bound> ListenTLSSocket(int fd, const TLSSelect& tls);
  // ListenUnix binds a unix stream socket at path (a stale socket file is
  // replaced) and sets its mode.
  Result<Bound> ListenUnix(const std::string& path, unsigned mode = 0600);

  // Shutdown stops every listener, cancels the request contexts and waits
  // for the handlers until deadline; then closes every connection and stops
  // the I/O threads. True when every handler had returned in time. Safe to
  // call twice.
  bool Shutdown(base::Clock::time_point deadline);

  // Wait blocks until a listener stops serving (its socket no longer
  // listens: the error), the server shuts down or ctx ends (both Ok).
  Result<void> Wait(const base::Context& ctx);

  // The server's context: cancelled at shutdown; parent of every request's.
  const base::Context& Ctx() const;

  std::size_t Connections() const;  // open connections
  std::size_t Requests() const;     // requests begun

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// ---- In-process serving (the desktop bridge, tests) --------------------

struct InProcessRequest {
  std::string method = "GET";
  std::string target = "/";
  Headers headers;
  std::string body;
  Peer peer;                 // kind kInProcess unless set
  base::Context ctx;         // the request's context
};

struct InProcessResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// MemoryWriter answers in memory. With a sink, streamed bytes go to the sink
// as they are written (an in-process event stream); without one they are
// gathered in the body. Upgrade is not supported.
class MemoryWriter : public ResponseWriter {
 public:
  using Sink = std::function<Result<void>(std::string_view)>;
  MemoryWriter() = default;
  explicit MemoryWriter(Sink sink, std::function<void(int, const Headers&)> on_header = {})
      : sink_(std::move(sink)), on_header_(std::move(on_header)) {}

  Headers& Header() override { return header_; }
  Result<void> Reply(int status, std::string_view body) override;
  Result<void> ReplyHeld(int status, std::string_view body, std::shared_ptr<const void> owner) override;
  Result<void> WriteHeader(int status) override;
  Result<void> Write(std::string_view data) override;
  Result<void> Finish() override { return Ok(); }
  Result<std::unique_ptr<WebSocket>> Upgrade(const UpgradeOptions& opts) override;
  bool Started() const override { return status_ != 0; }
  int Status() const override { return status_; }

  std::string_view Body() const { return held_ ? held_body_ : std::string_view(body_); }
  // Whether the answer was started with WriteHeader (not a whole Reply).
  bool Streamed() const { return streamed_; }
  InProcessResponse Take();
  // Back to a writer that wrote nothing (sink and header hook kept, and the
  // room its header and body took).
  void Reset();

 private:
  Result<void> begin(int status, std::string_view body);

  Sink sink_;
  std::function<void(int, const Headers&)> on_header_;
  Headers header_;
  int status_ = 0;
  bool streamed_ = false;
  std::string body_;
  std::shared_ptr<const void> held_;  // keeps held_body_ alive (ReplyHeld)
  std::string_view held_body_;
};

// ServeInProcess runs router (or handler) on the calling thread for one
// request and returns what it answered (200 with an empty body when it
// wrote nothing; the body error's status after a failed body read).
InProcessResponse ServeInProcess(const Router& router, InProcessRequest req);
InProcessResponse ServeInProcess(const Handler& handler, InProcessRequest req);

}  // namespace orim::httpd
