// The request a handler sees: method, target, path and query, headers, who
// is calling (peer address, unix-socket credentials, TLS), path values from
// the router, the request's context, and the body, read on demand under the
// route's cap. A Request is not a socket: the same type is served by a
// listener and in-process (ServeInProcess).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orim::httpd {

// Body errors. A body read that ends in one of them carries the status the
// server answers with (413 or 400) as its detail (an int); when the handler
// wrote nothing, the server sends that status and closes the connection.
inline constexpr ErrorKind kErrBodyTooLarge{"request body too large"};
inline constexpr ErrorKind kErrBadBody{"malformed request body"};
// The connection is gone (the client left, a time-out, or shutdown).
inline constexpr ErrorKind kErrClosed{"connection closed"};

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // The first value of name, or "" when absent.
  std::string_view Get(std::string_view name) const;
  std::optional<std::string_view> Find(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  std::size_t Count(std::string_view name) const;  // fields of name
  bool Has(std::string_view name) const { return Find(name).has_value(); }
  // Whether a comma-separated header (Connection, Upgrade...) lists token,
  // compared without regard to case.
  bool HasToken(std::string_view name, std::string_view token) const;
  // Set replaces every field of name with one; Add appends one more.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Removes every field (the room they took is kept for the next ones).
  void Clear() { fields_.clear(); }
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Who is on the other end.
struct Peer {
  enum class Kind { kTCP, kUnix, kInProcess };
  Kind kind = Kind::kInProcess;
  std::string address;        // remote IP text for TCP ("127.0.0.1", "::1")
  uint16_t port = 0;          // remote port for TCP
  std::string local_address;  // the listener's address (TCP) or socket path (unix)
  uint16_t local_port = 0;
  bool tls = false;           // the connection is TLS
  // SO_PEERCRED of a unix-socket client, read once at accept.
  std::optional<uint32_t> uid, gid;
  std::optional<int32_t> pid;
  // A TCP client's user as the server's peer_uid hook found it at accept
  // (none: no hook, or not known); never set for a unix peer, whose
  // credential is uid above.
  std::optional<uint32_t> tcp_uid;
  bool Loopback() const;      // TCP from 127.0.0.0/8 or ::1
};

// Where a body comes from: a connection, or bytes in memory.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to n bytes into buf; 0 at the end of the body. Errors:
  // kErrBadBody (malformed chunking), kErrClosed, the context's error.
  virtual Result<std::size_t> Read(const base::Context& ctx, char* buf, std::size_t n) = 0;
};

class Request {
 public:
  std::string method;  // "GET"
  std::string target;  // as sent: "/api/tasks?limit=5"
  // The target's path (before '?') and query (after it), not decoded; of an
  // absolute-form target ("http://host:port/path?query") the parts after
  // its authority, which then stands as the Host.
  std::string path;
  std::string query;   // "" when none
  Headers headers;
  Peer peer;
  int version = 11;    // 10 or 11
  // Values of the route's {name} segments, percent-decoded.
  std::map<std::string, std::string, std::less<>> path_values;
  // The route's body cap (Route::max_body); ReadBody enforces it.
  std::size_t max_body = 1 << 20;
  // Content-Length when sent; absent for a chunked body or none.
  std::optional<uint64_t> content_length;
  bool chunked = false;

  // Ends when the client goes away (its end of the connection closes while
  // the handler runs), when the server stops, or when the handler returns.
  const base::Context& Ctx() const { return ctx_; }

  // The first query parameter of name, percent-decoded ('+' is a space).
  std::optional<std::string> QueryValue(std::string_view name) const;
  // Every query parameter in order, percent-decoded.
  std::vector<std::pair<std::string, std::string>> QueryParams() const;
  std::string_view PathValue(std::string_view name) const;
  // A websocket upgrade request (Connection: upgrade, Upgrade: websocket).
  bool IsWebSocket() const;
  bool HasBody() const { return chunked || (content_length && *content_length > 0); }

  // ReadBody reads the whole body, at most `cap` bytes (max_body when 0).
  // It reads one byte past the cap and never holds more than cap+1 bytes: a
  // longer body (or a Content-Length above the cap) is kErrBodyTooLarge
  // with detail 413. A malformed body is kErrBadBody with detail 400.
  Result<std::string> ReadBody(std::size_t cap = 0);
  // Read streams the body: up to n bytes, 0 at its end. The route's cap
  // applies to the running total as in ReadBody.
  Result<std::size_t> Read(char* buf, std::size_t n);
  // Put the given bytes back as the body (a route that needs both the raw
  // text and a decoded value reads once and puts it back).
  void ReplaceBody(std::string body);
  // The error of the last body read, when it failed (the server answers a
  // handler that wrote nothing after a body error with its status).
  const std::optional<Error>& BodyError() const { return body_error_; }
  // Whether the body was read to its end (or there was none).
  bool BodyDone() const { return body_done_; }

  // Back to a request with nothing set, for the next one on a connection:
  // the room its texts and headers took is kept, and its context stays
  // until SetContext.
  void Clear();

  // For the server and in-process callers: set the context and body.
  void SetContext(base::Context ctx) { ctx_ = std::move(ctx); }
  void SetBody(std::shared_ptr<BodySource> body);
  void SetBody(std::string body);

 private:
  base::Context ctx_;
  std::shared_ptr<BodySource> body_;
  uint64_t read_ = 0;
  bool body_done_ = true;
  std::optional<Error> body_error_;
};

// CheckHead checks the framing and target of a request whose header was
// just read, and turns an absolute-form target into the path and query
// routing sees, the target's authority replacing any Host field. 0 when the
// request may be served, else the status to answer before the connection
// closes: 400 for more than one Host, a transfer coding whose last is not
// chunked (or any in HTTP/1.0), a target that is neither a path, "*" nor
// an http(s) URL with a host; 501 for a transfer coding other than chunked.
int CheckHead(Request& req);

// Percent-decoding of a query component (plus as space when form is true).
// Invalid escapes are kept as they stand.
std::string PercentDecode(std::string_view s, bool form);

}  // namespace orim::httpd
