// Built-in HTTPS: with the remote-access policy's tls "builtin" and a
// domain, the server listens on the HTTPS address with certificates from an
// ACME authority (acme::Manager: obtained on the first handshake for the
// domain, renewed within 30 days of their end, cached in the data folder's
// "acme", or "acme-staging" with the staging switch), and on the plain-HTTP
// address answers the authority's HTTP-01 challenges and redirects the
// domain's requests to HTTPS (every other host: 404). The HTTPS listener
// serves the API's full handler; its TLS-ALPN-01 challenges are answered on
// the HTTPS port itself ("acme-tls/1"; "h2" is never offered: the server
// speaks HTTP/1.1 only).
//
// Apply runs once at Serve and on every change of the policy (each call on a
// thread of its own); one lock serialises the calls, and the listeners are
// restarted only when the domain, e-mail or staging switch changed or a
// listener has failed. After Shutdown nothing starts again.
//
// Sockets handed over (TLSDeps) are served in place of the two addresses
// and kept for the server's life: each start makes them listen and hands a
// copy to the new listeners, each stop leaves them bound and refusing
// (httpd's listeners stop listening as they close), so no other program
// can take the ports between a stop and the next start.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "acme/acme.h"
#include "api/server.h"
#include "base/clocks.h"
#include "base/env.h"
#include "base/log.h"
#include "base/taskgroup.h"
#include "httpd/router.h"
#include "httpd/server.h"

namespace orim::access {
struct Policy;
}
namespace orim::registry {
class Registry;
}

namespace orim::daemon {

// What the built-in HTTPS server serves with.
struct TLSDeps {
  std::string DataDir;
  base::LogFunc Logf;
  // The API's full request chain, its blocking test and per-connection hook.
  httpd::Handler Handler;
  std::function<bool(const httpd::Request&)> Blocks;
  std::function<base::Context(const base::Context&, const httpd::Peer&)> ConnContext;
  // For the proxy setting of the authority's requests (none: direct).
  registry::Registry* Reg = nullptr;
  // TCP sockets for HTTPS and for the challenges and the redirect, bound
  // by the caller to a port of their own (a socket bound to port 0 loses
  // its port when it stops listening), listening or not; owned by the
  // server from its construction. -1: bind the address instead.
  int HTTPSListener = -1;
  int HTTPListener = -1;
  // The certificate manager's clocks.
  base::Clocks* Clocks = &base::RealClocks();
};

class TLSServer {
 public:
  // The two addresses come from ORIM_AGENT_HTTPS_ADDR and
  // ORIM_AGENT_ACME_HTTP_ADDR of env (":443" and ":80" when unset or empty),
  // or are those of the sockets handed over; the authority's address from
  // the override policy and env.
  TLSServer(TLSDeps deps, const base::LookupEnv& env, acme::OverridePolicy policy);
  ~TLSServer();
  TLSServer(const TLSServer&) = delete;
  TLSServer& operator=(const TLSServer&) = delete;

  // The challenge types the certificate manager tries, in order (empty: its
  // own order).
  std::vector<std::string> Challenges;

  void Apply(std::shared_ptr<const access::Policy> p);
  // Status: whether both listeners serve; the error why not, or, while they
  // serve, why the last certificate request failed (until one succeeds);
  // and the cached certificate's end.
  api::TLSStatus Status();
  void Shutdown();

  const std::string& HTTPSAddr() const { return https_addr_; }
  const std::string& HTTPAddr() const { return http_addr_; }

 private:
  struct Running;
  acme::Options managerOptions(const std::string& cache) const;
  void stopLocked();
  void fail(uint64_t gen, const std::string& msg);
  void logf(const std::string& line) const;

  TLSDeps deps_;
  int https_fd_ = -1, http_fd_ = -1;  // handed over
  std::string https_addr_, http_addr_;
  acme::Authority prod_, staging_auth_;

  std::mutex mu_;
  std::string domain_, email_;
  bool staging_ = false;
  bool running_ = false;
  std::string last_err_;
  std::shared_ptr<Running> srvs_;
  uint64_t gen_ = 0;
  bool closed_ = false;
  base::TaskGroup tasks_;
};

// The cache folder of the certificates: "acme" in the data folder, with
// "-staging" appended for the staging authority.
std::string CertCacheDir(const std::string& data_dir, bool staging);

}  // namespace orim::daemon
