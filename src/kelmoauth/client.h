// The HTTP client of the maker's account service: one request path for
// every call (headers, a 64 KiB answer cap, same-origin redirects followed
// by hand, the error envelope), the OAuth endpoints of the sign-in and the
// account endpoints read with a short-lived access token.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clocks.h"
#include "base/context.h"
#include "base/error.h"
#include "json/json.h"
#include "kelmoauth/origins.h"
#include "outbound/outbound.h"

namespace orim::kelmoauth {

using SysClock = std::chrono::system_clock;
using Time = SysClock::time_point;

// Every transport failure and every relayed 5xx answer matches it.
inline constexpr ErrorKind kErrUnreachable{"kelmo: the Orim server is out of reach"};
inline constexpr ErrorKind kErrRedirectRefused{"kelmoauth: refused a redirect to another origin"};
// An answer of the service that is not a success; detail ServiceError.
inline constexpr ErrorKind kErrService{"kelmo service error"};

// The detail of a kErrService error.
struct ServiceError {
  int Status = 0;  // 0 in the code-only values used for matching
  std::string Code;
  std::string Message;  // at most 200 code points
  bool Relayed = false;  // came from something between us and the service
  // "kelmo: code (status): message", masked.
  std::string Text() const;
};

// MakeServiceError builds the error value; a relayed one also matches
// kErrUnreachable.
Error MakeServiceError(ServiceError e);
// The code-only values: access_denied, invalid_grant, unauthorized, slow_down.
Error CodeError(std::string_view code);
Error ErrRedirectRefused();
// HasCode: the error is or wraps a service error with the code.
bool HasCode(const Error& err, std::string_view code);
// The service error inside err, or nullptr.
const ServiceError* ServiceOf(const Error& err);

inline constexpr std::string_view kClientID = "kelmo-agent";
inline constexpr std::string_view kSigninScope = "llm media:read media:generate assets:write offline_access";
inline constexpr std::string_view kUserAgent = "orim-agent";
inline constexpr std::chrono::seconds kRequestTimeout{20};
inline constexpr int64_t kMaxAnswer = 65536;
inline constexpr std::chrono::seconds kDefaultTokenLifetime{300};
inline constexpr int64_t kMaxTokenLifetime = 86400;

// The accepted machine code form: a lower-case letter, then up to 40 of
// lower-case letters, digits and "_".
bool ValidCode(std::string_view s);
bool ValidRequestURI(std::string_view s);
bool UsableToken(std::string_view s);

struct AuthorizeRequest {
  std::string RedirectURI;
  std::string Challenge;
  std::string State;
  std::string DeviceName;
  std::string Platform;
};

struct Tokens {
  std::string Access;
  Time Expires{};
  std::string Refresh;
  std::string Scope;
};

struct Me {
  std::string Display;
};

struct Subscription {
  bool Active = false;
  std::string Plan;
  Time ExpiresAt{};
  std::string Name;
  Time StartedAt{};
  std::string Tier;
};

struct UsageWindow {
  double UsedPct = 0;
  Time ResetsAt{};
  bool Full = false;
};

struct Usage {
  bool Credits = false;
  std::optional<double> BalanceCredits;
  bool Quota = false;
  std::optional<UsageWindow> FiveHour;
  std::optional<UsageWindow> Weekly;
  std::optional<double> Key5hPct;
  std::optional<double> Key7dPct;
  Time Key5hReset{};
  Time Key7dReset{};
};

// parseTime reads a service time value (RFC 3339 text, a zone-less date
// and time, or Unix seconds); nothing when none is found.
std::optional<Time> ParseTime(const json::Value& v);

// The form values of a request, in order (a key may repeat).
using Form = std::vector<std::pair<std::string, std::string>>;
std::string EncodeForm(const Form& f);

class Client {
 public:
  // The origins must pass CheckOrigin (issuer, API, dashboard) and the
  // resource check (MCP); the first failure is the error.
  static Result<Client> New(std::optional<outbound::Transport> transport, const Origins& o);

  const Origins& GetOrigins() const { return origins_; }
  std::string UserAgent = std::string(kUserAgent);
  // The clocks the token lifetimes are counted from (the wall clock).
  base::Clocks* Clocks = &base::RealClocks();

  Result<std::pair<std::string, int64_t>> PushAuthorization(const base::Context& ctx,
                                                             const AuthorizeRequest& req) const;
  std::string AuthorizeURL(std::string_view request_uri) const;
  std::string PasteRedirect() const { return origins_.Issuer + "/oauth/code"; }
  Result<Tokens> Exchange(const base::Context& ctx, std::string_view code, std::string_view verifier,
                          std::string_view redirect, std::string_view resource) const;
  Result<Tokens> Refresh(const base::Context& ctx, std::string_view refresh_token,
                         std::string_view resource, std::string_view scope) const;
  Result<void> Revoke(const base::Context& ctx, std::string_view refresh_token) const;

  Result<kelmoauth::Me> GetMe(const base::Context& ctx, std::string_view token) const;
  Result<kelmoauth::Subscription> GetSubscription(const base::Context& ctx, std::string_view token) const;
  Result<kelmoauth::Usage> GetUsage(const base::Context& ctx, std::string_view token) const;
  Result<double> Balance(const base::Context& ctx, std::string_view token) const;

  // The request path every call takes: the parsed JSON answer of a 2xx
  // (null for a blank body), or the error.
  Result<json::Value> Send(const base::Context& ctx, outbound::Request req, std::string_view op) const;
  Result<json::Value> Get(const base::Context& ctx, std::string_view path, std::string_view token) const;
  Result<json::Value> PostForm(const base::Context& ctx, std::string_view path, const Form& f) const;

 private:
  Result<Tokens> token(const base::Context& ctx, const Form& f) const;
  Result<outbound::Response> roundTrips(const base::Context& ctx, outbound::Request req) const;
  Time now() const { return Clocks->Wall(); }

  Origins origins_;
  outbound::Transport transport_;
};

// errorOf builds the service error of a failed answer (the envelope).
ServiceError ErrorOf(int status, std::string_view body);

// StartFailure maps the error of a failed sign-in start to an HTTP status
// and a message for the owner.
std::pair<int, std::string> StartFailure(const Error& err);

// Unix seconds of a time, the zero time as 0.
int64_t UnixSeconds(Time t);
inline bool IsZero(Time t) { return t == Time{}; }

}  // namespace orim::kelmoauth
