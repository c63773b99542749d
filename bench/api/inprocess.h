// One GET served in process through a server's whole handler, as a
// same-user loopback client on the API port would send it.
#pragma once

#include <string>

#include "httpd/server.h"

namespace orim::bench {

// The answer's body size, 0 unless it answered 200.
inline size_t GetInProcess(const httpd::Handler& h, const std::string& target) {
  httpd::InProcessRequest r;
  r.method = "GET";
  r.target = target;
  r.headers.Set("Host", "127.0.0.1:8790");
  r.peer.kind = httpd::Peer::Kind::kTCP;
  r.peer.address = "127.0.0.1";
  r.peer.port = 40000;
  r.peer.local_address = "127.0.0.1";
  r.peer.local_port = 8790;
  auto a = httpd::ServeInProcess(h, std::move(r));
  return a.status == 200 ? a.body.size() : 0;
}

}  // namespace orim::bench
