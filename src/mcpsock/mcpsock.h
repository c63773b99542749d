// The local MCP socket as an HTTP transport: every connection first checks
// the socket (its folder a plain, owner-only folder; the path itself not a
// folder) and then connects to the local stream socket at the path.
#pragma once

#include <cstdint>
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

class Transport {
 public:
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

  const std::string& Path() const { return path_; }

 private:
  struct Pool;
  std::string path_;
  std::unique_ptr<Pool> pool_;
};

// Transport is a new transport for the socket path.
std::unique_ptr<mcpsock::Transport> NewTransport(std::string socket_path);

}  // namespace orim::mcpsock
