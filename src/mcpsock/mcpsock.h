// The local MCP socket as an HTTP transport: every connection first checks
// the socket (its folder a plain, owner-only folder; the path itself not a
// folder) and then connects to the local stream socket at the path.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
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
