// Certificates from an ACME certificate authority (RFC 8555) for one
// domain: the account, orders, the HTTP-01 and TLS-ALPN-01 (RFC 8737)
// challenges, the certificate cache and renewal.
//
// A Manager serves exactly one domain. Its Select is the certificate
// selector of an httpd TLS listener: a hello for the domain gets the cached
// certificate (obtained first, on the handler pool, when there is none or it
// has expired; renewed in the background once it is within kRenewBefore of
// its end), a hello offering only "acme-tls/1" gets the challenge
// certificate of a validation under way, and every other name is refused. A
// failed obtain is not tried again for a minute (no order per handshake).
// A challenge the authority finds not met spoils its order; when the
// authorization offered another of the types to try, a new order uses that
// one. LastError keeps the last failure's text for the status.
// HTTPHandler wraps the plain-HTTP handler and answers the authority's
// HTTP-01 requests.
//
// The cache folder (0700) holds the account key ("account.key") and one
// entry per domain, named by the domain: the certificate's private key and
// its chain as PEM, 0600. The terms of service are accepted by themselves.
//
// Every request goes through the outbound client. Nothing this module logs
// or returns holds the account key, a challenge token or a key
// authorization: the authority's problem texts are masked of both.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clocks.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/log.h"
#include "base/taskgroup.h"
#include "httpd/server.h"
#include "outbound/outbound.h"

namespace orim::acme {

inline constexpr std::string_view kProductionDirectory = "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr std::string_view kStagingDirectory = "https://acme-staging-v02.api.letsencrypt.org/directory";
inline constexpr std::chrono::hours kRenewBefore{24 * 30};
// After a failed obtain, the next one waits this long (handshakes meanwhile
// get the failure, or the certificate still valid).
inline constexpr std::chrono::seconds kRetryAfter{60};
inline constexpr std::string_view kHTTP01 = "http-01";
inline constexpr std::string_view kTLSALPN01 = "tls-alpn-01";
inline constexpr std::string_view kAccountKeyFile = "account.key";

// Whether the authority's address may be replaced from the environment:
// never in a release build, in an end-to-end build while ORIM_AGENT_E2E is
// exactly "1", always in a test program (which links its own form of
// BuildPolicy).
enum class OverridePolicy { kRelease, kEndToEnd, kTest };
OverridePolicy BuildPolicy();

struct Authority {
  std::string Directory;
  std::string CAFile;  // extra trust for the authority's own server; empty: the system's
};
// The Let's Encrypt directory (staging or production), or, where the policy
// allows it, ORIM_AGENT_ACME_DIRECTORY and ORIM_AGENT_ACME_CA.
Authority AuthorityFor(bool staging, OverridePolicy policy, const base::LookupEnv& env);

struct Options {
  std::string Domain;
  std::string Email;  // may be empty
  std::string CacheDir;
  acme::Authority Authority;
  // The challenge types tried, in order.
  std::vector<std::string> Challenges{std::string(kTLSALPN01), std::string(kHTTP01)};
  // The outbound client's settings (proxy); the authority's CA is added.
  outbound::Options HTTP;
  base::LogFunc Log;
  // The clocks (the wall clock times renewals and retries).
  base::Clocks* Clocks = &base::RealClocks();
};

// CertExpiry: the end of validity (Unix seconds) of the first certificate
// in the cache entry named by domain; 0 when there is none or it does not
// parse.
int64_t CertExpiry(const std::string& cache_dir, const std::string& domain);

class Client;

class Manager {
 public:
  explicit Manager(Options opts);
  // Stops the renewal and waits for an obtain under way to end.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Stop ends the renewal and cuts short an obtain under way (its handshakes
  // fail); Select then obtains nothing more.
  void Stop();
  // The selector for httpd::TLSConfig::select.
  httpd::CertChoice Select(const httpd::ClientHello& hello, bool may_block);
  // HTTPHandler answers GET /.well-known/acme-challenge/<token> of a
  // validation under way and hands every other request to next.
  httpd::Handler HTTPHandler(httpd::Handler next);
  // Certificate: the cached certificate, or a new one obtained now (one
  // obtain at a time; callers meanwhile wait for it).
  Result<std::shared_ptr<const httpd::TLSIdentity>> Certificate(const base::Context& ctx);
  // LastError: why the last obtain or renewal failed (masked as the log
  // line is); empty before any and once one succeeds.
  std::string LastError();
  // Whether name is the managed domain (case and one trailing dot aside).
  bool Allowed(std::string_view name) const;
  const Options& Opts() const { return opts_; }

 private:
  friend class Client;
  std::string entryPath() const;
  void load();
  bool dueLocked(int64_t now) const;
  Result<std::shared_ptr<const httpd::TLSIdentity>> obtain(const base::Context& ctx);
  void renewLoop(const base::Context& ctx);
  int64_t now() const;

  Options opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<const httpd::TLSIdentity> cert_;
  bool obtaining_ = false;
  // Validations under way: http-01 token → key authorization, and the
  // tls-alpn-01 certificate for the domain.
  std::map<std::string, std::string, std::less<>> tokens_;
  std::shared_ptr<const httpd::TLSIdentity> alpn_cert_;
  std::string last_err_;  // LastError
  std::unique_ptr<Client> client_;
  std::mutex obtain_mu_;  // one obtain at a time
  // The last obtain's failure (under obtain_mu_): none is tried again for
  // kRetryAfter.
  std::optional<Error> failed_;
  int64_t failed_at_ = 0;
  base::TaskGroup tasks_;
};

}  // namespace orim::acme
