// The OAuth client of remote MCP connectors: its outbound client pair and
// request helpers, the sign-in status of a connector, the clean-up of
// tokens and pending sign-ins, the sweep of expired sign-ins, the stored
// access token of a run, and the discovery of a server's authorization
// metadata.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "connectors/urls.h"
#include "json/json.h"
#include "outbound/outbound.h"
#include "registry/registry.h"
#include "store/store.h"

namespace orim::connectors {

// How the OAuth client reports sign-in outcomes; the connector service
// implements it.
class Hooks {
 public:
  virtual ~Hooks() = default;
  virtual void GoogleEvent(const base::Context& ctx, const std::string& state, const std::string& err) = 0;
  virtual void NeedsSignin(const base::Context& ctx, const std::string& name, const std::string& msg) = 0;
  virtual void SignedIn(const base::Context& ctx, const std::string& name) = 0;
  virtual void SigninEvent(const base::Context& ctx, const std::string& name, const std::string& state,
                           const std::string& err) = 0;
};

// The two outbound clients of one operation.
struct ClientPair {
  outbound::Client plain;    // no address guard
  outbound::Client guarded;  // private, local and reserved addresses refused
  bool proxied = false;      // a proxy is configured
};

struct HTTPAnswer {
  int Status = 0;
  outbound::Header Header;
  std::string Body;
};

struct PendingView {
  double ExpiresAt = 0;
  int64_t ExpiresIn = 0;
  json::Obj ToJSON() const { return json::Obj{{"expires_at", ExpiresAt}, {"expires_in", ExpiresIn}}; }
};

struct SigninStatus {
  bool SignedIn = false;
  std::optional<double> ExpiresAt;
  std::optional<PendingView> Pending;
  json::Obj ToJSON() const;
};

struct Discovery {
  std::string URL;
  std::string Resource;
  std::string Issuer;
  json::Obj Meta;
  std::vector<std::string> Scopes;
};

inline constexpr int64_t kMaxMetadata = 256 * 1024;

// The OAuth client a token request is made with.
struct ClientCreds {
  std::string ID;
  std::string AuthMethod;  // client_secret_post, client_secret_basic or none
  std::string Secret;
};

// A token endpoint's checked answer: the token members (access_token,
// refresh_token, token_type, scope), the raw answer and the expiry time.
struct TokenAnswer {
  json::Obj Members;
  json::Obj Raw;
  double Expiry = 0;
};

class Google;

class OAuth {
 public:
  store::Store* Store = nullptr;
  registry::Registry* Reg = nullptr;
  connectors::Hooks* Hooks = nullptr;  // none: outcomes are dropped
  std::function<double()> Now;
  bool AllowInsecureLoopback = false;
  ResolveFunc Resolve;
  std::chrono::seconds SigninDeadline{30};
  std::chrono::seconds RefreshDeadline{15};
  bool SafeMode = false;
  base::LogFunc Logf;
  connectors::Google* Google = nullptr;  // the Google connector, when there is one

  double now() const;
  void logf(std::string_view line) const;
  // The lock of one connector name, kept for the life of the client.
  std::mutex& lock(const std::string& name);

  Result<ClientPair> clients(const base::Context& ctx) const;
  Result<HTTPAnswer> request(const base::Context& ctx, const ClientPair& c, bool guarded,
                             const std::string& method, const std::string& url, const std::string& label,
                             const std::optional<std::string>& body, const std::map<std::string, std::string>& headers,
                             bool discard) const;
  Result<std::optional<json::Obj>> getJSON(const base::Context& ctx, const ClientPair& c, const std::string& url,
                                           const std::string& label) const;

  // A form posted to a token endpoint under its own time limit, the
  // client's credentials added, the answer checked.
  Result<TokenAnswer> tokenRequest(const base::Context& ctx, const std::string& url, const ClientCreds& client,
                                   const Pairs& form, std::chrono::duration<double> limit,
                                   const std::string& label) const;
  // Stores a new pending sign-in (600 s) in place of the name's still
  // pending ones; gives its creation time.
  Result<double> addPending(const base::Context& ctx, const std::string& name, const std::string& state,
                            const std::string& issuer, const std::string& redirect_uri, const json::Obj& flow,
                            std::optional<int64_t> session_id) const;

  Result<std::optional<PendingView>> Pending(const base::Context& ctx, const std::string& name) const;
  Result<SigninStatus> Status(const base::Context& ctx, const std::string& name) const;
  Result<int64_t> Forget(const base::Context& ctx, const std::vector<std::string>& names, bool pending);
  Result<void> Sweep(const base::Context& ctx);
  // The stored access token of an OAuth connector while it is not due; an
  // empty text when there is none to give. Refreshing is not done here.
  Result<std::string> AccessToken(const base::Context& ctx, const std::string& name, bool force,
                                  bool when_disabled);

  Result<Discovery> Discover(const base::Context& ctx, const std::string& url) const;
  struct ProtectedResource {
    json::Obj Meta;
    std::vector<std::string> Scopes;
  };
  Result<ProtectedResource> protectedResource(const base::Context& ctx, const ClientPair& c,
                                              const std::string& url) const;
  Result<json::Obj> asMetadata(const base::Context& ctx, const ClientPair& c, const std::string& issuer) const;

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<std::mutex>> locks_;
  std::map<std::string, double> forced_;
};

Result<void> CheckMetadata(const json::Obj& meta, bool allow_loopback);

// A new PKCE code verifier and its S256 challenge.
struct PKCEPair {
  std::string Verifier;
  std::string Challenge;
};
Result<PKCEPair> PKCE();
// n secure random bytes as unpadded URL-safe base64.
Result<std::string> TokenURLSafe(size_t n);
// The SHA-256 of a text in lower-case hex.
std::string SHA256Hex(std::string_view text);

}  // namespace orim::connectors
