// Internal to httpd: the server's listeners. Each binds (or takes over) a
// listening socket, close-on-exec from the start, and runs one accept loop
// on the server's first io_context that survives every failure (backing
// off, logging once per kAcceptLogInterval) until its socket no longer
// listens (reported to Wait). Each accepted socket is admitted (the owner
// always; others within max_connections, max_per_uid and the descriptor
// reserve) and handed to a connection on the next io_context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/connection.h"

namespace orim::httpd::detail {

class Listeners {
 public:
  // Accepted connections run their handlers on pool, which outlives them.
  Listeners(std::shared_ptr<Shared> sh, base::Pool* pool) : sh_(std::move(sh)), pool_(pool) {}

  Result<Bound> TCP(std::string_view address, uint16_t port);
  // A listening TCP socket made elsewhere: owned from a successful call
  // on; a failed call leaves it to the caller.
  Result<Bound> TCPSocket(int fd);
  // TLS over ctx (kept as long as any connection), with the certificate
  // chosen per hello when per_hello is set.
  Result<Bound> TLS(std::string_view address, uint16_t port, std::shared_ptr<ssl::context> ctx,
                    std::shared_ptr<const TLSSelect> per_hello);
  // TLS on a listening TCP socket made elsewhere (owned as TCPSocket's).
  Result<Bound> TLSSocket(int fd, std::shared_ptr<ssl::context> ctx, std::shared_ptr<const TLSSelect> per_hello);
  Result<Bound> Unix(const std::string& path, unsigned mode);

  // Closes every listener made so far (a unix one's socket file goes too).
  void Close();

 private:
  Result<Bound> serveTCP(std::shared_ptr<tcp::acceptor> acc, const std::string& address);
  Result<Bound> serveTLS(std::shared_ptr<tcp::acceptor> acc, const std::string& address,
                         std::shared_ptr<ssl::context> ctx, std::shared_ptr<const TLSSelect> per_hello);
  // A taken-over socket's acceptor and address; none when its address
  // cannot be read (the caller keeps the descriptor then).
  Result<std::pair<std::shared_ptr<tcp::acceptor>, std::string>> adopt(int fd);
  void onClose(std::function<void()> fn);

  std::shared_ptr<Shared> sh_;
  base::Pool* pool_;
  std::mutex mu_;
  std::vector<std::function<void()>> closers_;
};

}  // namespace orim::httpd::detail
