/*
 * Turns the outcome of the subscription and usage calls into at most one limit, then answers
 * questions about it and renders it as an owner's notice or as JSON. Classify picks the kind by a
 * fixed precedence, and the Kind string it sets drives the predicates and Text. It never yields
 * overload or unreachable, which the other functions accept as well. Nothing here keeps state or
 * reads a clock: the caller passes in the time.
 */
#include "kelmoauth/limits.h"

#include <algorithm>

#include "kelmoauth/manager.h"

namespace orim::kelmoauth {

namespace {

// The owner's notices. Some carry characters that do not show: the
// key_share notices an Arabic hamza above (U+0654) after the first word
// and after the second number word, the overload notice a zero-width
// non-joiner (U+200C) in two words, the unreachable notice one.
constexpr std::string_view kFiveHour = "سقف مصرف ۵ ساعته پر شده است. لطفا بعد از بازنشانی دوباره تلاش کنید.";
constexpr std::string_view kWeekly = "سقف مصرف هفتگی پر شده است. لطفا بعد از بازنشانی دوباره تلاش کنید.";
constexpr std::string_view kKey7d = "سهمیه\u0654 ۷ روزه\u0654 این اتصال مصرف شد";
constexpr std::string_view kKey5h = "سهمیه\u0654 ۵ ساعته\u0654 این اتصال مصرف شد";
constexpr std::string_view kSignin = "ورود شما منقضی شده است؛ دوباره وارد شوید.";
constexpr std::string_view kCredits = "کردیت کافی نیست. برای ادامه، کردیت بخرید.";
constexpr std::string_view kOverload = "سرویس لحظه\u200cای شلوغ است؛ کمی بعد خودکار دوباره تلاش می\u200cکنم.";
constexpr std::string_view kUnreachable =
    "دسترسی به سرور اوریم قطع شده است؛ اتصال اینترنت این سیستم را بررسی کنید. وصل که شد، خودکار دوباره تلاش "
    "می\u200cکنم.";

// A zero resets means the reset time is not known. RetryAt, Window and Hint keep their defaults,
// so the key_share cases set Window afterwards.
Limit Make(std::string kind, Time now, std::string billing, bool topup, Time resets = {}) {
  Limit l;
  l.Kind = std::move(kind);
  l.Since = now;
  l.Billing = std::move(billing);
  l.CanTopup = topup;
  l.ResetsAt = resets;
  return l;
}

json::Value TimeOrNull(Time t) { return IsZero(t) ? json::Value() : json::Value(UnixSeconds(t)); }

}  // namespace

// Defined by exclusion, so a kind not known here blocks. For a present limit exactly one of
// Blocking and Retried holds; for none, neither does.
bool Blocking(const MaybeLimit& l) { return l && l->Kind != "overload" && l->Kind != "unreachable"; }
bool Retried(const MaybeLimit& l) { return l && (l->Kind == "overload" || l->Kind == "unreachable"); }
bool Quota(const MaybeLimit& l) {
  return l && (l->Kind == "five_hour" || l->Kind == "weekly" || l->Kind == "both" || l->Kind == "key_share");
}
MaybeLimit Copy(const MaybeLimit& l) { return l; }

// Unknown times and an empty billing, as in a signin limit, are written as null, so a reader never
// sees 0 as a reset time. Window and Hint are not part of this form.
std::optional<json::Obj> JSON(const MaybeLimit& l) {
  if (!l) return std::nullopt;
  return json::Obj{{"kind", l->Kind},
                   {"resets_at", TimeOrNull(l->ResetsAt)},
                   {"since", UnixSeconds(l->Since)},
                   {"billing", l->Billing.empty() ? json::Value() : json::Value(l->Billing)},
                   {"can_topup", l->CanTopup},
                   {"retry_at", TimeOrNull(l->RetryAt)}};
}

std::string Text(const MaybeLimit& l) {
  if (!l) return {};
  const std::string& k = l->Kind;
  if (k == "five_hour") return std::string(kFiveHour);
  if (k == "weekly" || k == "both") return std::string(kWeekly);
  // Any Window other than "7d" gets the five-hour notice.
  if (k == "key_share") return std::string(l->Window == "7d" ? kKey7d : kKey5h);
  if (k == "signin") return std::string(kSignin);
  if (k == "credits_empty") return std::string(kCredits);
  if (k == "overload") return std::string(kOverload);
  if (k == "unreachable") return std::string(kUnreachable);
  return {};
}

// A null pointer means that answer or error is absent. Precedence: empty credits, rejected
// sign-in, full windows, then the key's share.
MaybeLimit Classify(const Subscription* sub, const Error* sub_err, const Usage* usage, const Error* usage_err,
                    Time now) {
  // Either answer can mark a credits account, so a bare 402 from one call is understood even if
  // only the other succeeded.
  const bool credits = (sub && sub->Plan == "credits") || (usage && usage->Credits);
  bool refused = false;
  for (const Error* err : {sub_err, usage_err}) {
    if (!err) continue;
    if (const ServiceError* s = ServiceOf(*err)) {
      if (s->Status == 401) {
        // Only noted, because the second error may still report missing credits: a 401 on the
        // subscription with insufficient_credits on the usage gives credits_empty.
        refused = true;
        continue;
      }
      if (s->Code == "api_credits_required" || s->Code == "insufficient_credits" ||
          (s->Status == 402 && credits)) {
        return Make("credits_empty", now, "credits", true);
      }
    } else if (Is(*err, kErrSigninRejected)) {
      refused = true;
    }
  }
  if (refused) return Make("signin", now, "", false);
  // Other failures, such as a 5xx, end here without a limit: none means nothing was established,
  // not that quota remains.
  if (!usage) return std::nullopt;
  if (usage->Credits) {
    // A balance of exactly 0 is empty; an unset one gives no limit.
    if (usage->BalanceCredits && !(*usage->BalanceCredits > 0)) return Make("credits_empty", now, "credits", true);
    return std::nullopt;
  }
  const bool five = usage->FiveHour && usage->FiveHour->Full;
  const bool week = usage->Weekly && usage->Weekly->Full;
  const Time five_reset = usage->FiveHour ? usage->FiveHour->ResetsAt : Time{};
  const Time week_reset = usage->Weekly ? usage->Weekly->ResetsAt : Time{};
  // Work can resume only when both windows have reset, hence the later time. An unknown reset is
  // the zero time and loses to a known later one.
  if (five && week) return Make("both", now, "plan", true, std::max(five_reset, week_reset));
  if (week) return Make("weekly", now, "plan", true, week_reset);
  if (five) return Make("five_hour", now, "plan", true, five_reset);
  // Reached only when neither window is full. The seven-day share is tested first, so with both
  // shares at 100 the limit is "7d". Without a reset of its own it borrows the weekly window's.
  if (usage->Key7dPct && *usage->Key7dPct >= 100) {
    Limit l = Make("key_share", now, "plan", true, IsZero(usage->Key7dReset) ? week_reset : usage->Key7dReset);
    l.Window = "7d";
    return l;
  }
  if (usage->Key5hPct && *usage->Key5hPct >= 100) {
    Limit l = Make("key_share", now, "plan", true, IsZero(usage->Key5hReset) ? five_reset : usage->Key5hReset);
    l.Window = "5h";
    return l;
  }
  return std::nullopt;
}

}  // namespace orim::kelmoauth
