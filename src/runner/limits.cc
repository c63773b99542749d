#include "runner/limits.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/strings.h"
#include "runner/runner.h"

namespace orim::runner {
namespace {

// The engine's own texts also read "Failed to authenticate. API Error: 401
// …" and "API Error: Request rejected (429) · …": the sign-in prefix may
// lead, and the status may follow two words in parentheses.
const RE2& APIErrorRE() {
  static const RE2 re(
      "(?i)^\\s*(?:Failed to authenticate\\.?\\s*)?API Error:?\\s*(?:\\w+\\s+){0,2}\\(?(?:401|402|403|429|5\\d\\d)"
      "\\b|invalid or expired kelmo sign-in|usage limit|insufficient credits|credit balance");
  return re;
}

const RE2& OverloadRE() {
  static const RE2 re(
      "(?i)API Error:?\\s*(?:\\w+\\s+){0,2}\\(?(?:429|5\\d\\d)\\b|\\boverloaded|service unavailable|bad gateway|gateway "
      "time-?out|temporarily unavailable|rate_limit_error|\\b(?:502|503|504|529)\\b");
  return re;
}

const RE2& GatewayFailureRE() {
  static const RE2 re(
      "(?i)API Error:?\\s*(?:\\w+\\s+)?5\\d\\d\\s+(?:Service Unavailable|Bad Gateway|Gateway Time-?out)\\s*(?:[.\\]]|$)");
  return re;
}

const RE2& ConnectionRE() {
  static const RE2 re(
      "(?i)API Error:?\\s*\\(?\\s*(?:Connection error|Request timed out|connect(?:ion)? (?:refused|timed out|reset))|"
      "\\bE(?:CONNREFUSED|CONNRESET|NOTFOUND|TIMEDOUT|AI_AGAIN|HOSTUNREACH|NETUNREACH)\\b|getaddrinfo|fetch "
      "failed|socket hang up");
  return re;
}

const RE2& RetryAfterRE() {
  static const RE2 re(
      "(?i)retry[- ]after[\"':=\\s]+(\\d{1,5})|try again in (\\d{1,4}) ?(seconds?|secs?|minutes?|mins?)");
  return re;
}

}  // namespace

std::string_view giveUpNote(std::string_view kind) {
  return kind == "unreachable" ? kGiveUpUnreachable : kGiveUpOverload;
}

bool apiErrorText(std::string_view text) { return RE2::PartialMatch(text, APIErrorRE()); }
bool overloadText(std::string_view text) { return RE2::PartialMatch(text, OverloadRE()); }
bool gatewayFailureText(std::string_view text) { return RE2::PartialMatch(text, GatewayFailureRE()); }
bool connectionText(std::string_view text) { return RE2::PartialMatch(text, ConnectionRE()); }

std::chrono::seconds retryAfter(std::string_view text) {
  std::string header, count, unit;
  if (!RE2::PartialMatch(text, RetryAfterRE(), &header, &count, &unit)) return std::chrono::seconds(0);
  const std::string& digits = header.empty() ? count : header;
  int64_t n = std::stoll(digits);
  if (base::HasPrefix(base::ToLowerASCII(unit), "min")) n *= 60;
  return std::chrono::seconds(std::min<int64_t>(n, 3600));
}

std::chrono::seconds holdWait(int n, std::chrono::seconds asked) {
  const std::chrono::seconds steps[] = {std::chrono::seconds(30), std::chrono::seconds(60),
                                        std::chrono::seconds(120), std::chrono::seconds(300)};
  const auto wait = steps[std::clamp(n, 1, 4) - 1];
  return std::max(wait, asked);
}

std::chrono::duration<double> untilOr(Time now, Time t, std::chrono::duration<double> fallback) {
  std::chrono::duration<double> d = fallback;
  if (t != Time{} && t > now) d = t - now;
  return std::max(d, std::chrono::duration<double>(1));
}

bool errorResult(const json::Obj& ev) {
  if (truthy(ev.Get("is_error"))) return true;
  const json::Value* sub = ev.Get("subtype");
  return sub != nullptr && !(sub->IsString() && sub->Str() == "success");
}

bool syntheticFailure(std::string_view type, const json::Obj& ev) {
  if (type == "result") {
    if (!errorResult(ev)) return false;
    const json::Value& kind = ev.Val("origin").Val("kind");
    return !(kind.IsString() && !kind.Str().empty());
  }
  if (type == "assistant") {
    const json::Value& model = ev.Val("message").Val("model");
    return model.IsString() && model.Str() == "<synthetic>";
  }
  return false;
}

outage scanOutage(const std::vector<std::string>& texts, bool probe_unreachable) {
  outage o;
  for (const auto& t : texts) {
    const bool conn = connectionText(t);
    if (!conn && !overloadText(t)) continue;
    o.overload = true;
    if (conn || gatewayFailureText(t) || (probe_unreachable && t.find('{') == std::string::npos)) {
      o.unreachable = true;
    }
    o.wait = std::max(o.wait, retryAfter(t));
  }
  return o;
}

std::string scrubEvent(const json::Obj& ev, std::string_view raw, const std::string& notice) {
  const std::string_view type = ev.Val("type").Str();
  json::Obj out = ev;
  bool replaced = false;
  if (type == "result" && ev.Has("result") && errorResult(ev)) {
    out.Set("result", notice);
    replaced = true;
  } else if (type == "assistant") {
    json::Value* message = out.Get("message");
    json::Obj* msg = message ? message->IfObj() : nullptr;
    json::Value* content = msg ? msg->Get("content") : nullptr;
    if (json::List* blocks = content ? content->IfList() : nullptr) {
      const bool synthetic = msg->Val("model").IsString() && msg->Val("model").Str() == "<synthetic>";
      for (auto& b : *blocks) {
        json::Obj* block = b.IfObj();
        if (block == nullptr || block->Val("type").Str() != "text") continue;
        const std::string text(block->Val("text").Str());
        if (synthetic || limitNotice(text) || overloadText(text) || apiErrorText(text) || connectionText(text)) {
          block->Set("text", notice);
          replaced = true;
        }
      }
    }
  }
  if (!replaced) return std::string(raw);
  auto text = json::Marshal(out);
  return text ? *text : std::string(raw);
}

}  // namespace orim::runner
