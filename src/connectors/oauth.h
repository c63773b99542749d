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

#include "base/clocks.h"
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

// An authorize address for the owner's browser and when it lapses.
struct Started {
  std::string AuthorizeURL;
  double ExpiresAt = 0;
  int64_t ExpiresIn = 0;
};

// An authorization server's answer on the redirect; absent and empty
// differ.
struct Answer {
  std::optional<std::string> State, Code, Iss, Error, ErrorDescription;
};

struct Redirect {
  std::string Address;  // the address without query and fragment
  connectors::Answer Answer;
};

class Google;

class OAuth {
 public:
  explicit OAuth(base::Clocks* clocks = &base::RealClocks()) : clocks_(clocks) {}

  store::Store* Store = nullptr;
  registry::Registry* Reg = nullptr;
  connectors::Hooks* Hooks = nullptr;  // none: outcomes are dropped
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
  // Drops every per-connector and registration lock and forced mark.
  void Reset();
  // The time of the name's last forced refresh (0 when none).
  double forced(const std::string& name);
  void setForced(const std::string& name, bool on, double t);

  // The step run with a context that ends after `limit`; an overrun that
  // the caller did not cause reads "<label>: no answer within N s".
  template <class T, class F>
  Result<T> bounded(const base::Context& ctx, std::chrono::duration<double> limit, const std::string& label,
                    F&& step) const {
    auto [sub, cancel] = ctx.WithTimeout(std::chrono::duration_cast<base::Clock::duration>(limit));
    Result<T> r = step(sub);
    const bool overrun = !r && sub.Done() && !ctx.Done() && sub.Deadline() && base::Clock::now() >= *sub.Deadline();
    cancel();
    if (overrun) return OAuthError(label + ": no answer within " + PyG(limit.count()) + " s");
    return r;
  }

  // The stored registration for (issuer, redirect URI) while it is usable.
  Result<std::optional<ClientCreds>> loadClient(const base::Context& ctx, const std::string& issuer,
                                                const std::string& redirect_uri) const;
  // The registration for the discovery's issuer and this redirect URI,
  // registering once when there is none.
  Result<ClientCreds> Register(const base::Context& ctx, const Discovery& d, const std::string& redirect_uri,
                               const std::string& app_type);

  // Sign-in: the authorize address, the completion of the answer and the
  // pasted address it may come from.
  Result<Started> Start(const base::Context& ctx, const std::string& name, const json::Obj& entry,
                        const std::string& redirect_uri, const std::string& app_type,
                        std::optional<int64_t> session_id);
  Result<std::string> Complete(const base::Context& ctx, std::optional<int64_t> session_id, const Answer& answer,
                               const std::optional<std::string>& name,
                               const std::optional<std::string>& redirect);
  static Result<Redirect> ParseRedirect(const json::Value& v);
  Result<bool> Cancel(const base::Context& ctx, const std::string& name);

  Result<ClientPair> clients(const base::Context& ctx) const;
  Result<HTTPAnswer> request(const base::Context& ctx, const ClientPair& c, bool guarded,
                             const std::string& method, const std::string& url, const std::string& label,
                             const std::optional<std::string>& body, const std::map<std::string, std::string>& headers,
                             bool discard) const;
  Result<std::optional<json::Obj>> getJSON(const base::Context& ctx, const ClientPair& c, const std::string& url,
                                           const std::string& label) const;
  // A token endpoint's answer checked and read.
  Result<TokenAnswer> parseTokens(int status, std::string_view data) const;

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
  // The server entry of a connector name, when it is an object.
  Result<std::optional<json::Obj>> entry(const base::Context& ctx, const std::string& name) const;
  Result<void> needsSignin(const base::Context& ctx, const std::string& name, const std::string& msg);
  struct Newer {
    bool Changed = false;
    std::string Token;
  };
  Result<Newer> newerSignin(const base::Context& ctx, const std::string& name, const store::OAuthToken& before) const;
  Result<void> expire(const base::Context& ctx, const store::OAuthPending& row);

  Result<ProtectedResource> protectedResource(const base::Context& ctx, const ClientPair& c,
                                              const std::string& url) const;
  Result<json::Obj> asMetadata(const base::Context& ctx, const ClientPair& c, const std::string& issuer) const;

 private:
  base::Clocks* clocks_;
  Result<ClientCreds> registerClient(const base::Context& ctx, const Discovery& d, const std::string& redirect_uri,
                                     const std::string& app_type);
  std::mutex& regLock(const std::string& issuer, const std::string& redirect_uri);
  // Marks a claimed sign-in failed, logs and reports it; the refusal.
  Error fail(const base::Context& ctx, const store::OAuthPending& row, const std::string& msg, int status);

  std::mutex mu_;
  std::map<std::string, std::unique_ptr<std::mutex>> locks_;
  std::map<std::pair<std::string, std::string>, std::unique_ptr<std::mutex>> reg_locks_;
  std::map<std::string, double> forced_;
};

// A JSON object read from an answer: "<label>: not JSON (HTTP n)" or
// "<label>: not a JSON object" otherwise.
Result<json::Obj> JSONObject(int status, std::string_view body, const std::string& label);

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
