// The decision client: one batch of typed questions (yes/no, choice,
// score) about a small state, sent to the maker's decision service and
// turned into one act per question that an agent run can follow without a
// model turn. Nothing here returns an error: every outcome is an answer
// object whose first member is "status"; every status but "ok" carries a
// hint telling the agent to decide for itself.
//
// The same client asks the gateway for the agent's features and for a
// task's tier (features.cc), and the decide command (command.cc) reaches
// the decision path through the local agent's /decide endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/log.h"
#include "json/json.h"
#include "netproxy/netproxy.h"
#include "outbound/outbound.h"

namespace orim::decide {

inline constexpr size_t kMaxRequest = 1 << 20;
inline constexpr size_t kMaxState = 49152;
inline constexpr size_t kMaxBody = 65536;
inline constexpr int64_t kMaxAnswer = 256 * 1024;
inline constexpr size_t kMaxQuestions = 16;
inline constexpr std::chrono::seconds kDefaultTimeout{7};

// The hint of a refusal's status word; empty for a word not in the table.
std::string_view Hint(std::string_view status);
// The status words of the hint table, in table order.
const std::vector<std::pair<std::string_view, std::string_view>>& Hints();

// Fail builds a refusal: status (an unknown word becomes "unavailable") and
// hint, the message in front of the hint with ". " when not empty.
json::Obj Fail(std::string_view status, std::string_view message = {});
// Encode is the compact text of an answer; an answer that cannot be
// written gives the plain "unavailable" refusal.
std::string Encode(const json::Obj& answer);

// Clean removes password-like members at any depth and strips URL
// strings; every remaining string is also masked for credentials.
json::Value Clean(const json::Value& v);
std::string StripURL(std::string_view s);

// A permutation source: n -> the order in which n options are sent.
using PermFunc = std::function<std::vector<int>(int n)>;

struct Question {
  std::string id;
  std::string typ;
  std::vector<std::string> options;
  std::vector<std::string> levels;
};

struct Prepared {
  std::string Body;
  std::vector<Question> questions;

  // Answer turns the service's HTTP answer into the answer object; log may
  // be empty (nothing logged).
  json::Obj Answer(int status, std::string_view retry_after, std::string_view body,
                   const base::LogFunc& log) const;
};

// Prepare validates the request and builds the service body; a refusal is
// returned as the answer object.
std::variant<Prepared, json::Obj> Prepare(std::string_view request, const PermFunc& perm);

struct Features {
  std::vector<int64_t> Rules;
  bool TaskTier = false;
  bool Definite = false;
};

// The features object the gateway answers and the runner's features file
// keeps: {"rules": [1], "task_tier": true}, either member null or absent,
// or the whole text null. DecodeFeatures gives nullopt for anything else (a
// member of another type, a rule that is no integer): a partly read answer
// is never used.
struct FeaturesBody {
  std::optional<std::vector<int64_t>> Rules;  // nullopt: null or absent
  bool TaskTier = false;
};
std::optional<FeaturesBody> DecodeFeatures(std::string_view text);

struct TierAnswer {
  std::string Tier;
  std::string Status;
};

class Client {
 public:
  netproxy::Reader* Proxy = nullptr;
  std::function<Result<std::string>(const base::Context&)> Token;
  std::function<bool(const base::Context&)> SignedIn;
  // The gateway's origin; without it the built-in API origin of the
  // maker's service (kelmoauth::BuiltinOrigins).
  std::function<std::string()> BaseURL;
  std::optional<outbound::Transport> Transport;
  PermFunc Perm;
  std::chrono::nanoseconds Timeout{0};
  base::LogFunc Logf;

  json::Obj Decide(const base::Context& ctx, std::string_view request) const;
  decide::Features Features(const base::Context& ctx) const;
  TierAnswer Tier(const base::Context& ctx, std::string_view title, std::string_view prompt) const;

  // The base URL without trailing "/".
  std::string base() const;
  std::chrono::nanoseconds timeout() const;
  std::vector<int> perm(int n) const;

 private:
  struct Called {
    int status = 0;
    std::string body;
  };
  Called call(const base::Context& ctx, std::string_view method, std::string_view path,
              std::optional<std::string> body) const;
  json::Obj send(const base::Context& ctx, const Prepared& p) const;
  Result<outbound::Transport> httpClient(const base::Context& ctx, bool log_failure) const;
  void log(std::string_view line) const;
};

// New gives a client with the proxy reader and the base URL hook set.
Client New(netproxy::Reader* proxy, std::function<std::string()> base_url);

// failStatus maps a refused HTTP answer to its status word.
std::string FailStatus(int http_status, const json::Value& service_status);

// HTMLEscaped escapes "<", ">", "&", U+2028 and U+2029 in compact JSON
// text (they only occur inside strings there), the form the gateway's
// standard encoders write.
std::string HTMLEscaped(std::string_view compact);

// The decide command: one request on stdin, one answer line on stdout.
int Main(const base::Context& ctx, const base::LookupEnv& lookup, const std::vector<std::string>& args,
         std::istream& in, std::ostream& out, std::ostream& err);
// ask posts the request to the local agent's /decide endpoint.
json::Obj Ask(const base::Context& ctx, const base::LookupEnv& lookup, std::string_view request);
extern const char* const kUsage;

}  // namespace orim::decide
