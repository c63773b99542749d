// The local MCP socket as an HTTP transport: every connection first checks
// the socket (its folder a plain, owner-only folder; the path itself not a
// folder) and then connects to the local stream socket at the path.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "outbound/outbound.h"

namespace orim::mcpsock {

inline constexpr int kMaxIdle = 8;
inline constexpr long kIdleSeconds = 30;

// CheckSocket fails when the path's folder is not a real folder, when the
// folder is not owner-only, when the path does not exist, or when it is a
// folder.
Result<void> CheckSocket(const std::string& path);

// A response read whole (at most the request's cap).
struct Response {
  int StatusCode = 0;
  outbound::Header Header;
  std::string Body;
};

// What a streamed exchange hands its caller: the status and header once
// they are known (before the first body bytes), then the body in pieces.
// OnData returning false stops reading: the rest is left unread and the
// exchange ends without an error.
struct StreamHandler {
  std::function<void(int status, const outbound::Header& header)> OnResponse;
  std::function<bool(std::string_view data)> OnData;
};

class Transport {
 public:
  // An empty socket path makes a plain loopback TCP transport (the URL's
  // host and port are dialled, no socket check).
  explicit Transport(std::string socket_path);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // When off, every request makes its own connection and closes it.
  bool KeepAlive = true;

  // RoundTrip sends the request (its URL names the host and path; the
  // connection goes to the socket) and reads at most max_body bytes of the
  // answer; a longer one fails with outbound::kErrTooLarge. No compression,
  // no redirects, no proxy.
  Result<Response> RoundTrip(const base::Context& ctx, const outbound::Request& req, int64_t max_body) const;

  // Stream sends the request and hands the answer over as it arrives; no
  // time limit beyond the context's.
  Result<void> Stream(const base::Context& ctx, const outbound::Request& req, const StreamHandler& h) const;

  // Drops the idle connections.
  void CloseIdle() const;

  const std::string& Path() const { return path_; }

 private:
  struct Pool;
  std::string path_;
  std::unique_ptr<Pool> pool_;
};

// Transport is a new transport for the socket path.
std::unique_ptr<mcpsock::Transport> NewTransport(std::string socket_path);

}  // namespace orim::mcpsock

#include <atomic>
#include <istream>
#include <mutex>
#include <ostream>

#include "base/log.h"
#include "httpd/router.h"
#include "httpd/server.h"

namespace orim::mcpsock {

// The longest socket path, in bytes.
inline constexpr size_t kMaxSocketPath = 103;

// Listener: the local MCP socket (or the operator socket) of the server.
// It chooses and prepares the socket's folder (the data directory's "run",
// or a fresh short "kla-" folder in the temp folder when that path is too
// long), removes a stale socket, listens through the HTTP server, and
// checks every peer: a unix-socket client must run as the server's user.
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  const std::string& Path() const { return path_; }
  std::string Addr() const { return path_; }
  const std::string& TmpDir() const { return tmpDir_; }
  // The user id peers must have.
  uint32_t UID() const { return uid_; }

  // CheckPeer refuses a unix-socket peer of this listener whose user is not
  // the server's, and one whose credentials could not be read.
  Result<void> CheckPeer(const httpd::Peer& p) const;
  // Guard wraps a handler: a refused peer is logged as "mcp socket:
  // connection refused: ..." and answered 403 without reaching it.
  httpd::Handler Guard(httpd::Handler h) const;

  // Close removes the socket file and the temp folder, once; later calls
  // give the first result. The server's Shutdown closes the listening
  // socket itself.
  Result<void> Close();

 private:
  friend Result<std::unique_ptr<Listener>> ListenName(const std::string& dir, const std::string& name,
                                                      const base::LogFunc& logf, httpd::Server* srv);
  Listener() = default;
  std::string path_;
  std::string tmpDir_;
  uint32_t uid_ = 0;
  base::LogFunc logf_;
  std::mutex mu_;
  bool closed_ = false;
  std::optional<Error> err_;
};

// Listen opens "agent.sock" for dir (the data directory); ListenName any
// other socket name. With a server, the server listens on the path at once.
Result<std::unique_ptr<Listener>> Listen(const std::string& dir, const base::LogFunc& logf, httpd::Server* srv);
Result<std::unique_ptr<Listener>> ListenName(const std::string& dir, const std::string& name,
                                             const base::LogFunc& logf, httpd::Server* srv);

// ---- the stdio bridge of a run's MCP connection

// Where the bridge reads its input: a descriptor, polled so that the end of
// the bridge's context stops a blocked read.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to n bytes; 0 at the end of input.
  virtual Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) = 0;
};
std::shared_ptr<ByteSource> FDSource(int fd);
std::shared_ptr<ByteSource> StreamSource(std::istream& in);

struct ProxyOptions {
  std::string Socket;
  std::string Path;  // "" means "/mcp"
  std::string Secret;
  std::shared_ptr<ByteSource> Stdin;
  std::ostream* Stdout = nullptr;
  std::ostream* Stderr = nullptr;
  const Transport* Client = nullptr;  // absent: a transport over Socket
};

// The largest message, input line or event.
inline constexpr size_t kMaxMessage = 67108864;

// Proxy bridges newline-delimited JSON-RPC on Stdin to HTTP POSTs on the
// socket and writes the answers to Stdout; 0 when it ended normally, 2 when
// it refused to start.
int Proxy(const base::Context& ctx, ProxyOptions o);
// ValidPath: a clean absolute URL path without query, fragment, escapes,
// blanks or backslashes.
bool ValidPath(std::string_view path);

}  // namespace orim::mcpsock
