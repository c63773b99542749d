/*
 * Serves HTTPS for one configured domain, together with a plain-HTTP listener for certificate
 * challenges and redirects. Apply compares the policy with the stored domain, e-mail and staging
 * switch, stops the old pair of servers, builds a new Running and publishes it in srvs_ once both
 * listeners are bound. Two background tasks then wait on the servers and report a failure through
 * fail, which compares generation numbers so that a late report from a replaced pair is dropped.
 * The mutex mu_ guards the state that Apply, fail, Shutdown and Status share. Sockets handed over
 * stay open until the destructor; the servers work on duplicates.
 */
#include "daemon/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "access/access.h"
#include "base/strings.h"
#include "httpd/listen_addr.h"
#include "netproxy/netproxy.h"
#include "registry/registry.h"

namespace orim::daemon {

namespace {

// Counted from the moment a server's Shutdown is called, so the second server gets its own full
// grace.
constexpr auto kStopGrace = std::chrono::seconds(3);

// A variable set to the empty string counts as unset, and so does a missing lookup function.
std::string envOr(const base::LookupEnv& env, const std::string& name, std::string def) {
  if (!env) return def;
  auto v = env(name);
  if (!v || v->empty()) return def;
  return *v;
}

// The address a socket is bound to, as "host:port" ("[v6]:port").
std::string SocketAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // An empty result does not prevent serving: for a socket handed over, the address is used in
  // messages and accessors, not for binding.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    // The port is stored in network byte order; without ntohs, 443 would print as 47873 on a
    // little-endian machine.
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(a->sin_port));
}

// Makes a socket handed over listen and hands serve a copy of it.
Result<httpd::Bound> ServeCopy(int fd, const std::function<Result<httpd::Bound>(int)>& serve) {
  // A duplicate refers to the same socket, so listening on fd takes effect for the copy made below
  // as well.
  if (::listen(fd, SOMAXCONN) != 0) return Errorf("listen: {}", std::strerror(errno));
  // Closing the copy leaves fd open and the port bound. The flag is set in the same call, so no
  // child process can inherit the copy in between.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return Errorf("listen: {}", std::strerror(errno));
  auto bound = serve(copy);
  // The copy is closed here when serve fails; after a success it belongs to the server.
  if (!bound) ::close(copy);
  return bound;
}

// Takes a socket handed over (-1: none): one that listens stops until a
// start. (Only one that listens: on a socket not yet listening, shutdown
// would mark every connection it accepts later as already read to its end.)
int Given(int fd) {
  if (fd < 0) return fd;
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  int listening = 0;
  socklen_t len = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening != 0) {
    (void)::shutdown(fd, SHUT_RD);
  }
  return fd;
}

// The blocks hook is optional: the HTTPS server passes the API's test, the plain-HTTP server
// leaves it null.
httpd::Router catchAll(httpd::Handler h, httpd::BlocksHook blocks = nullptr) {
  httpd::Router r;
  (void)r.Handle("/", std::move(h), {}, std::move(blocks));
  return r;
}

}  // namespace

// "/data" gives "/data/acme", or "/data/acme-staging" with staging. Apply and managerOptions build
// the same path in two steps; the two must agree, because Status looks for the certificate's end
// here.
std::string CertCacheDir(const std::string& data_dir, bool staging) {
  return data_dir + "/acme" + (staging ? "-staging" : "");
}

// What one start creates and one stop releases. The pointers are shared because the wait tasks
// hold the servers and the certificate callback holds the manager.
struct TLSServer::Running {
  std::shared_ptr<acme::Manager> manager;
  std::shared_ptr<httpd::Server> https, http;
};

// Members are initialised in the order the class declares them: the descriptors need deps_, and
// the addresses need the descriptors. The initialisers read deps_, since deps has been moved from.
TLSServer::TLSServer(TLSDeps deps, const base::LookupEnv& env, acme::OverridePolicy policy)
    : deps_(std::move(deps)),
      https_fd_(Given(deps_.HTTPSListener)),
      http_fd_(Given(deps_.HTTPListener)),
      https_addr_(https_fd_ >= 0 ? SocketAddr(https_fd_) : envOr(env, "ORIM_AGENT_HTTPS_ADDR", ":443")),
      http_addr_(http_fd_ >= 0 ? SocketAddr(http_fd_) : envOr(env, "ORIM_AGENT_ACME_HTTP_ADDR", ":80")),
      prod_(acme::AuthorityFor(false, policy, env)),
      staging_auth_(acme::AuthorityFor(true, policy, env)),
      tasks_(deps_.Logf) {}

// Shutdown comes first because the wait tasks use a context of their own: they end when the
// servers do, not when the group is told to stop. The descriptors are closed after Join, once no
// task uses this object.
TLSServer::~TLSServer() {
  Shutdown();
  tasks_.Stop();
  tasks_.Join();
  for (int fd : {https_fd_, http_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void TLSServer::logf(const std::string& line) const {
  if (deps_.Logf) {
    deps_.Logf(line);
  } else {
    base::StderrLine(line);
  }
}

// Reads domain_, email_ and staging_, so Apply sets them first and calls this with mu_ held.
acme::Options TLSServer::managerOptions(const std::string& cache) const {
  acme::Options o;
  o.Domain = domain_;
  o.Email = email_;
  o.CacheDir = staging_ ? cache + "-staging" : cache;
  o.Authority = staging_ ? staging_auth_ : prod_;
  o.Clocks = deps_.Clocks;
  if (!Challenges.empty()) o.Challenges = Challenges;
  // The proxy settings are loaded once for each start. If that fails, o.HTTP keeps its default and
  // the start goes on.
  if (deps_.Reg != nullptr) {
    registry::ProxyReader reader(deps_.Reg);
    if (auto s = netproxy::Load(base::Context(), &reader)) o.HTTP = o.HTTP.Via(*s);
  }
  o.Log = deps_.Logf;
  return o;
}

// A null policy means the default one. Failures are not returned: they are logged and kept in
// last_err_ for Status, and as running_ stays false, the next Apply tries again even with an
// unchanged policy.
void TLSServer::Apply(std::shared_ptr<const access::Policy> p) {
  if (!p) p = access::Default();
  const bool want = p->TLS == "builtin" && !p->Domain.empty();
  std::lock_guard l(mu_);
  // Tested under the lock, so a call that waited while Shutdown ran starts nothing.
  if (closed_) return;
  if (want && running_ && domain_ == p->Domain && email_ == p->Email && staging_ == p->Staging) return;
  stopLocked();
  // stopLocked leaves the error alone; clearing it here also removes it when built-in HTTPS is
  // switched off.
  last_err_.clear();
  if (!want) return;
  // Must follow stopLocked, which clears these fields, and precede managerOptions, which reads
  // them.
  domain_ = p->Domain;
  email_ = p->Email;
  staging_ = p->Staging;
  auto run = std::make_shared<Running>();
  run->manager = std::make_shared<acme::Manager>(managerOptions(deps_.DataDir + "/acme"));

  httpd::ServerOptions so;
  so.name = "https";
  so.header_timeout = std::chrono::seconds(30);
  so.write_timeout = std::chrono::hours(24);
  so.log = [this](std::string_view line) { logf("https: " + std::string(line)); };
  so.conn_context = deps_.ConnContext;
  httpd::BlocksHook blocks;
  // Wrapped only when set: a lambda around an empty function would look like a usable hook and
  // throw when called.
  if (deps_.Blocks) blocks = [b = deps_.Blocks](const httpd::Request& r) { return b(r); };
  run->https = std::make_shared<httpd::Server>(catchAll(deps_.Handler, blocks), so);
  httpd::TLSSelect tc;
  tc.acme_alpn = true;
  // The callback holds its own reference to the manager, so the manager lives as long as the
  // server can call it.
  tc.select = [m = run->manager](const httpd::ClientHello& h, bool may_block) { return m->Select(h, may_block); };
  auto https_ok = https_fd_ >= 0 ? ServeCopy(https_fd_, [&](int fd) { return run->https->ListenTLSSocket(fd, tc); })
                                 : httpd::ListenAddress(https_addr_, [&](const std::string& host, uint16_t port) {
                                     return run->https->ListenTLS(host, port, tc);
                                   });
  if (!https_ok) {
    run->https->Shutdown(base::Clock::now());
    last_err_ = "cannot listen for HTTPS on " + https_addr_ + ": " + https_ok.error().What();
    logf("built-in HTTPS: " + last_err_);
    return;
  }

  // The plain-HTTP server takes over the timeouts and the log hook but not the API's
  // per-connection hook.
  httpd::ServerOptions ho = so;
  ho.name = "acme-http";
  ho.conn_context = nullptr;
  // Copied because the handler runs without mu_, while Apply or Shutdown may change domain_.
  const std::string domain = domain_;
  httpd::Handler redirect = [domain](httpd::Request& r, httpd::ResponseWriter& w) {
    access::Policy match;
    match.Domain = domain;
    if (!match.DomainMatches(r.headers.Get("Host"))) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.Header().Set("X-Content-Type-Options", "nosniff");
      (void)w.Reply(404, "404 page not found\n");
      return;
    }
    std::string to = "https://" + domain + r.path;
    if (!r.query.empty()) to += "?" + r.query;
    w.Header().Set("Location", to);
    (void)w.Reply(301, "");
  };
  run->http = std::make_shared<httpd::Server>(catchAll(run->manager->HTTPHandler(redirect)), ho);
  auto http_ok = http_fd_ >= 0 ? ServeCopy(http_fd_, [&](int fd) { return run->http->ListenTCPSocket(fd); })
                               : httpd::ListenAddress(http_addr_, [&](const std::string& host, uint16_t port) {
                                   return run->http->ListenTCP(host, port);
                                 });
  if (!http_ok) {
    run->http->Shutdown(base::Clock::now());
    // HTTPS is already listening here but not yet in srvs_, so stopLocked would not reach it; it
    // has to be stopped by hand.
    run->https->Shutdown(base::Clock::now());
    last_err_ = "cannot listen on " + http_addr_ + " (needed for the certificate challenge and the redirect): " +
                http_ok.error().What();
    logf("built-in HTTPS: " + last_err_);
    return;
  }
  srvs_ = run;
  running_ = true;
  // The first start gets 2, since stopLocked has just made it 1. The next stop makes it 3, and a
  // report that still carries 2 is ignored.
  const uint64_t gen = ++gen_;
  for (auto [srv, what] : {std::pair{run->https, "HTTPS listener stopped: "},
                           std::pair{run->http, "port 80 listener stopped: "}}) {
    tasks_.Go("https serve", [this, srv, what, gen](const base::Context&) {
      auto r = srv->Wait(base::Context());
      if (!r) fail(gen, std::string(what) + r.error().What());
    });
  }
  logf(fmt::format("built-in HTTPS for {} on {} (challenge/redirect on {})", domain_, https_addr_, http_addr_));
}

// Takes mu_, so it must not be called with the lock held. srvs_ stays set: the other listener goes
// on until the next Apply or Shutdown stops both.
void TLSServer::fail(uint64_t gen, const std::string& msg) {
  std::lock_guard l(mu_);
  // A listener of servers already stopped reports nothing.
  if (gen != gen_ || !srvs_) return;
  last_err_ = msg;
  running_ = false;
  logf("built-in HTTPS: " + msg);
}

// The caller holds mu_. With nothing running it still advances the generation and clears the
// policy fields; last_err_ is left to the caller.
void TLSServer::stopLocked() {
  if (srvs_) {
    // A certificate being obtained for a handshake ends first, so that the
    // servers' handlers are done within the grace.
    srvs_->manager->Stop();
    for (auto* s : {&srvs_->https, &srvs_->http}) {
      if (*s) (*s)->Shutdown(base::Clock::now() + kStopGrace);
    }
  }
  // The servers are released off the lock: a handler still running (one
  // that waits for Status) must be able to end before they are gone.
  if (auto old = std::move(srvs_)) {
    tasks_.Go("https release", [old = std::move(old)](const base::Context&) mutable { old.reset(); });
  }
  ++gen_;
  running_ = false;
  domain_.clear();
  email_.clear();
  staging_ = false;
}

// closed_ is never set back. The destructor calls this again after an explicit Shutdown and then
// finds no servers left to stop.
void TLSServer::Shutdown() {
  std::lock_guard l(mu_);
  closed_ = true;
  stopLocked();
}

api::TLSStatus TLSServer::Status() {
  std::lock_guard l(mu_);
  api::TLSStatus st{.Running = running_, .Error = last_err_, .CertExpires = 0};
  // Serving, but the handshakes fail while no certificate can be had.
  if (running_ && st.Error.empty() && srvs_) {
    // A listener's error takes precedence; the manager is asked only while both servers run
    // without one.
    if (std::string why = srvs_->manager->LastError(); !why.empty()) {
      st.Error = "cannot obtain a certificate for " + domain_ + ": " + why;
    }
  }
  // No domain is stored when built-in HTTPS is off or stopped, and CertExpires stays 0. After a
  // failed start the domain is kept, so the cached certificate is still looked up.
  if (domain_.empty()) return st;
  st.CertExpires = acme::CertExpiry(CertCacheDir(deps_.DataDir, staging_), domain_);
  return st;
}

}  // namespace orim::daemon
