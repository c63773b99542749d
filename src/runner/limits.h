// The outage side of account limits, as plain functions over the engine's
// texts: which refusals an event shows, how long the service asks to wait,
// how long a task is held after its n-th consecutive outage, and the step
// stored in place of the engine's raw refusal.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "runner/seams.h"

namespace orim::runner {

// The owner's notes when the outage back-off gives up.
inline constexpr std::string_view kGiveUpUnreachable = "دسترسی به سرور اوریم چند بار پشتسرهم قطع بود. اتصال اینترنت این سیستم را بررسی کنید و دوباره پیام بفرستید.";
inline constexpr std::string_view kGiveUpOverload = "سرویس در دسترس نبود و چند تلاش پشتسرهم ناموفق ماند. کمی بعد دوباره پیام بفرستید.";
// Consecutive outage failures of a task before it gives up.
inline constexpr int kMaxOutageTries = 10;

// The give-up note of an outage kind ("unreachable" or "overload").
std::string_view giveUpNote(std::string_view kind);

// The recognising patterns (all ignore case).
bool apiErrorText(std::string_view text);   // at most 400 characters are looked at by callers
bool overloadText(std::string_view text);
bool gatewayFailureText(std::string_view text);
bool connectionText(std::string_view text);

// retryAfter: the wait a text asks for ("retry-after: 900", "try again in
// 2 minutes"), capped at an hour; 0 when it names none.
std::chrono::seconds retryAfter(std::string_view text);

// The hold after the n-th consecutive outage failure: 30 s, 60 s, 120 s,
// then 300 s, but at least what the service asked for.
std::chrono::seconds holdWait(int n, std::chrono::seconds asked);

// untilOr: t - now when t is set and later, else the fallback; at least 1 s.
std::chrono::duration<double> untilOr(Time now, Time t, std::chrono::duration<double> fallback);

// Whether a "result" event is an error (is_error truthy, or a subtype that
// is not "success"), and whether the event is a synthetic failure: such a
// result without an origin kind, or an assistant message of the
// "<synthetic>" model.
bool errorResult(const json::Obj& ev);
bool syntheticFailure(std::string_view type, const json::Obj& ev);

// What the texts of an event show about an outage.
struct outage {
  bool overload = false;
  bool unreachable = false;
  std::chrono::seconds wait{0};
};
// probe_unreachable: the account probe failed with the service's
// out-of-reach error; then a text without a JSON body counts as
// unreachable too.
outage scanOutage(const std::vector<std::string>& texts, bool probe_unreachable);

// What one engine event showed: the limit the account service reported,
// the engine's own limit notice, or an outage with the wait it asked for.
struct failure {
  std::optional<Limit> limit;
  std::string notice;
  bool overload = false;
  bool unreachable = false;
  std::chrono::seconds wait{0};
};

// scrubEvent: the bytes to store as the event's step, with refusal texts
// replaced by the owner's notice.
std::string scrubEvent(const json::Obj& ev, std::string_view raw, const std::string& notice);

}  // namespace orim::runner
