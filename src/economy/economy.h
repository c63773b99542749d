// The client of the maker's deferred ("economy") text jobs: an operation
// is checked, sent to the signed-in account's gateway, and its answer
// checked and normalised. Every outcome is a Result with a status word and,
// on failure, a fixed advice text for the agent; nothing returns an error.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "json/json.h"
#include "netproxy/netproxy.h"
#include "outbound/outbound.h"

namespace orim::economy {

inline constexpr std::string_view kModel = "kelmo-1.2-economy";
inline constexpr std::string_view kModelName = "Kelmo 1.2 Economy";
inline constexpr int kDefaultMaxTokens = 2048;
inline constexpr size_t kMaxBody = 65536;
inline constexpr int64_t kMaxAnswer = 262144;

struct Message {
  std::string role;
  std::string content;
  json::Obj ToJSON() const;
};

struct Input {
  std::optional<std::vector<Message>> messages;
  int64_t max_tokens = 0;
  std::optional<double> max_credits;
  json::Obj ToJSON() const;
};

struct Operation {
  std::string operation;
  std::string id;
  std::string key;
  bool can_wait = false;
  Input input;
  json::Obj ToJSON() const;
};

struct Usage {
  int64_t input_tokens = 0, output_tokens = 0, cache_read_tokens = 0;
};
struct Output {
  std::string text;
  economy::Usage usage;
};
struct JobError {
  std::string code;
  std::string message;
};

struct Job {
  std::string id, model, name, status;
  json::Number reserved_credits{"0"}, charged_credits{"0"};
  std::string created_at, expires_at;
  int64_t retry_after_seconds = 0;
  std::optional<Output> result;
  std::optional<JobError> error;
  json::Obj ToJSON() const;
};

struct ModelInfo {
  std::string id, name, execution, billing;
  json::Obj ToJSON() const;
};

struct Result {
  std::string status;
  std::string hint;
  std::optional<economy::Job> job;
  std::vector<ModelInfo> models;
  json::Obj ToJSON() const;
};

// DecodeResult reads a result in its JSON form (unknown keys ignored);
// nullopt when it is not an object or a field has the wrong type.
std::optional<economy::Result> DecodeResult(const json::Value& v);

// The advice text of a status word; empty for a word not in the table.
std::string_view Advice(std::string_view status);
economy::Result Fail(std::string_view status);
// The status word of a service answer that is not 2xx.
std::string_view StatusWord(int http_status);

// FormatUTC writes a time in UTC with "Z", the fraction only when not
// zero and without trailing zeros.
std::string FormatUTC(int64_t secs, int64_t nanos);

class Client {
 public:
  netproxy::Reader* Proxy = nullptr;
  std::function<std::string()> BaseURL;
  std::function<orim::Result<std::string>(const base::Context&)> Token;
  std::optional<outbound::Transport> Transport;

  economy::Result Execute(const base::Context& ctx, const Operation& op) const;
};

}  // namespace orim::economy
