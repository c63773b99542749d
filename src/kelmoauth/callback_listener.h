// The loopback listener of a browser sign-in: one HTTP route, GET
// /callback, on 127.0.0.1, for the few minutes a sign-in waits, served by
// the program's HTTP server.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kelmoauth/answers.h"

namespace orim::httpd {
class Server;
}  // namespace orim::httpd

namespace orim::kelmoauth {

struct CallbackRequest {
  std::string Method;
  std::string Path;
  kelmoauth::Query Query;
  base::Context Ctx;  // ends when the listener closes
};

struct CallbackReply {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

using CallbackHandler = std::function<CallbackReply(const CallbackRequest&)>;

class CallbackListener {
 public:
  struct Shared;  // what the route and the listener share
  CallbackListener(std::shared_ptr<Shared> sh, std::unique_ptr<httpd::Server> srv, int port);
  ~CallbackListener();
  CallbackListener(const CallbackListener&) = delete;
  CallbackListener& operator=(const CallbackListener&) = delete;

  // The bound port.
  int Port() const { return port_; }
  // Serve answers GET /callback through the handler (another path gets
  // 404, another method on that path 405) until Close; request headers
  // must arrive within 10 s. Returns once closed and every connection has
  // ended.
  void Serve(CallbackHandler handler);
  // Close stops accepting and ends connections still reading their
  // request; a reply being written is finished. Never waits; safe from any
  // thread and more than once.
  void Close();

 private:
  std::shared_ptr<Shared> sh_;
  std::unique_ptr<httpd::Server> srv_;
  int port_;
};

// Opens a listener: network "tcp", address "127.0.0.1:0" (any free port).
using ListenFunc =
    std::function<Result<std::shared_ptr<CallbackListener>>(std::string_view network, std::string_view address)>;

// Opens the listener; loopback addresses only.
Result<std::shared_ptr<CallbackListener>> ListenLoopback(std::string_view network, std::string_view address);

}  // namespace orim::kelmoauth
