// The ACME protocol client under the Manager (RFC 8555): one account,
// signed requests, and the order of one certificate.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "acme/acme.h"
#include "acme/keys.h"
#include "base/context.h"
#include "base/error.h"
#include "json/json.h"
#include "outbound/outbound.h"

namespace orim::acme {

// What a challenge needs from the serving side while it is validated.
struct ChallengeHooks {
  // http-01: serve key_auth at /.well-known/acme-challenge/<token>.
  std::function<void(const std::string& token, const std::string& key_auth)> http;
  // tls-alpn-01: answer "acme-tls/1" hellos with this certificate and key (PEM).
  std::function<void(const std::string& pem)> alpn;
  // The validation ended (either way): take down what was set up.
  std::function<void()> done;
};

class Client {
 public:
  Client(const Options& opts, Key account);
  // Obtain orders a certificate for the domain whose key is cert_key and
  // returns its chain (PEM, the leaf first). A challenge the authority
  // found not met is followed by a new order over the next offered type.
  Result<std::string> Obtain(const base::Context& ctx, const Key& cert_key, const ChallengeHooks& hooks);

 private:
  struct Reply {
    int status = 0;
    std::string location;
    json::Value body;
    std::string raw;
  };
  Result<void> directory(const base::Context& ctx);
  Result<std::string> nonce(const base::Context& ctx);
  // post signs payload (none: POST-as-GET) for url; with jwk true the key
  // itself goes into the header (new account), else the account URL.
  Result<Reply> post(const base::Context& ctx, const std::string& url, const json::Value* payload, bool jwk = false);
  Result<void> account(const base::Context& ctx);
  // order: one order for the domain, each authorization validated with the
  // first of types that it offers.
  Result<std::string> order(const base::Context& ctx, const Key& cert_key, const ChallengeHooks& hooks,
                            const std::vector<std::string>& types);
  Result<void> authorize(const base::Context& ctx, const std::string& authz_url, const ChallengeHooks& hooks,
                         const std::vector<std::string>& types);
  Result<json::Obj> poll(const base::Context& ctx, const std::string& url, const std::vector<std::string>& until);
  Error problem(const Reply& r, std::string_view what) const;
  Error masked(Error e) const;

  Options opts_;
  Key account_;
  outbound::Client http_;
  std::string new_nonce_, new_account_, new_order_;
  std::string kid_;
  std::string nonce_;
  std::vector<std::string> secrets_;  // tokens and key authorizations to mask
};

}  // namespace orim::acme
