// Case tables leave trailing fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include "kelmoauth/limits.h"
#include "kelmoauth/manager.h"

namespace orim::kelmoauth {
namespace {

// At(0) equals a default-constructed Time, the value of a reset that was never set. JSON writes
// null for such a time, and the expected columns below hold it as 0.
Time At(int64_t s) { return Time{} + std::chrono::seconds(s); }

// Folds an absent limit into "none", so one string column can expect either no limit or a given
// kind.
std::string Kind(const MaybeLimit& l) { return l ? l->Kind : "none"; }

// Each row passes Classify an account or its error and a usage report or its error; a null pointer
// means that side has nothing to offer. Every reset in the table lies before now (at most 90
// against 1000), so the expected kinds also show that a reset time in the past does not cancel a
// window reported as full.
TEST(Classify, Cases) {
  const Time now = At(1000);
  auto svc = [](int status, std::string code) { return MakeServiceError(ServiceError{status, std::move(code), "", false}); };
  Subscription credits_sub{.Plan = "credits"}, plan_sub{.Plan = "pro"};
  // A credits account with no balance given is not an empty one: credits_none expects no limit,
  // 0.0 expects credits_empty, and 0.5 still counts as usable.
  Usage credits_none{.Credits = true}, credits_zero{.Credits = true, .BalanceCredits = 0.0},
      credits_half{.Credits = true, .BalanceCredits = 0.5};
  // When both windows are full the later reset counts, since the account is usable only once both
  // have reopened. Here the weekly reset is unset, so 50 is expected; both_later has 50 and 90 and
  // expects 90.
  Usage both{.Quota = true, .FiveHour = UsageWindow{100, At(50), true}, .Weekly = UsageWindow{100, At(0), true}};
  Usage both_later{.Quota = true, .FiveHour = UsageWindow{100, At(50), true}, .Weekly = UsageWindow{100, At(90), true}};
  Usage weekly{.Quota = true, .FiveHour = UsageWindow{10, At(50), false}, .Weekly = UsageWindow{100, At(90), true}};
  Usage five{.Quota = true, .FiveHour = UsageWindow{100, At(50), true}};
  // The account's own window is only at 10, yet the share of this key is used up. Without a reset
  // of its own the key borrows that of the matching window: 77 here, 88 in key7_own, and 55 from
  // the five-hour window in key5.
  Usage key7{.Quota = true, .Weekly = UsageWindow{10, At(77), false}, .Key7dPct = 100.0};
  Usage key7_own{.Quota = true, .Weekly = UsageWindow{10, At(77), false}, .Key7dPct = 100.0, .Key7dReset = At(88)};
  Usage key5{.Quota = true, .FiveHour = UsageWindow{10, At(55), false}, .Key5hPct = 100.0};
  // A share of 99.99 must not be rounded up to full.
  Usage key5_short{.Quota = true, .Key5hPct = 99.99};
  // credits_code has status 400, so its row is decided by the code and not the status. That code
  // also wins over a 401 on the account side. The 402 means credits_empty only when the account's
  // plan is credits.
  Error e401 = svc(401, "unauthorized"), e402 = svc(402, "http_402"), credits_code = svc(400, "insufficient_credits"),
        rejected = Error(kErrSigninRejected, kErrSigninRejected.name), e500 = svc(500, "http_500");
  struct Case {
    const char* name;
    const Subscription* sub;
    const Error* sub_err;
    const Usage* usage;
    const Error* usage_err;
    std::string kind;
    int64_t resets = 0;
    std::string window;
  } cases[] = {
      {"401 then credits code", nullptr, &e401, nullptr, &credits_code, "credits_empty"},
      {"both 401", nullptr, &e401, nullptr, &e401, "signin"},
      {"rejected sign-in", nullptr, &rejected, nullptr, &rejected, "signin"},
      {"credits no balance", &credits_sub, nullptr, &credits_none, nullptr, "none"},
      {"credits zero", &credits_sub, nullptr, &credits_zero, nullptr, "credits_empty"},
      {"credits half", &credits_sub, nullptr, &credits_half, nullptr, "none"},
      {"402 credits account", &credits_sub, nullptr, nullptr, &e402, "credits_empty"},
      {"402 plan account", &plan_sub, nullptr, nullptr, &e402, "none"},
      {"both weekly zero", &plan_sub, nullptr, &both, nullptr, "both", 50},
      {"both weekly later", &plan_sub, nullptr, &both_later, nullptr, "both", 90},
      {"weekly", &plan_sub, nullptr, &weekly, nullptr, "weekly", 90},
      {"five", &plan_sub, nullptr, &five, nullptr, "five_hour", 50},
      {"key 7d weekly reset", &plan_sub, nullptr, &key7, nullptr, "key_share", 77, "7d"},
      {"key 7d own reset", &plan_sub, nullptr, &key7_own, nullptr, "key_share", 88, "7d"},
      {"key 5h", &plan_sub, nullptr, &key5, nullptr, "key_share", 55, "5h"},
      {"key 5h 99.99", &plan_sub, nullptr, &key5_short, nullptr, "none"},
      {"no usage", &plan_sub, nullptr, nullptr, &e500, "none"},
  };
  for (const auto& c : cases) {
    MaybeLimit l = Classify(c.sub, c.sub_err, c.usage, c.usage_err, now);
    EXPECT_EQ(Kind(l), c.kind) << c.name;
    // Without a limit there is nothing to dereference, and the rows that expect "none" carry no
    // reset or window.
    if (!l) continue;
    EXPECT_EQ(UnixSeconds(l->ResetsAt), c.resets) << c.name;
    EXPECT_EQ(l->Window, c.window) << c.name;
    EXPECT_EQ(l->Since, now) << c.name;
  }
}

TEST(Limit, JSONAndPredicates) {
  auto json = [](const MaybeLimit& l) {
    auto o = JSON(l);
    // The "?" stands for a failed marshal, so a failure can't pass for a real answer or for an
    // absent limit.
    return o ? json::Marshal(*o).value_or("?") : std::string("none");
  };
  EXPECT_EQ(json(std::nullopt), "none");
  EXPECT_EQ(json(Limit{.Kind = "signin", .Since = At(5)}),
            R"({"kind":"signin","resets_at":null,"since":5,"billing":null,"can_topup":false,"retry_at":null})");
  // Window and Hint are set here but expected nowhere in the output: they stay internal to the
  // program.
  EXPECT_EQ(json(Limit{.Kind = "weekly", .ResetsAt = At(9), .Since = At(5), .Billing = "plan", .CanTopup = true,
                       .Window = "7d", .Hint = true}),
            R"({"kind":"weekly","resets_at":9,"since":5,"billing":"plan","can_topup":true,"retry_at":null})");
  EXPECT_EQ(json(Limit{.Kind = "overload", .Since = At(5), .RetryAt = At(7)}),
            R"({"kind":"overload","resets_at":null,"since":5,"billing":null,"can_topup":false,"retry_at":7})");
  struct Case {
    MaybeLimit l;
    // For a limit that is present, blocking and retried are opposites; with no limit both are
    // false. An unknown kind such as "strange" blocks, so a new kind stops work until it is listed
    // as retried. Quota covers the four usage kinds and leaves out sign-in and credits.
    bool blocking, retried, quota;
  } cases[] = {
      {std::nullopt, false, false, false},
      {Limit{.Kind = "five_hour"}, true, false, true},
      {Limit{.Kind = "weekly"}, true, false, true},
      {Limit{.Kind = "both"}, true, false, true},
      {Limit{.Kind = "key_share"}, true, false, true},
      {Limit{.Kind = "signin"}, true, false, false},
      {Limit{.Kind = "credits_empty"}, true, false, false},
      {Limit{.Kind = "overload"}, false, true, false},
      {Limit{.Kind = "unreachable"}, false, true, false},
      {Limit{.Kind = "strange"}, true, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Blocking(c.l), c.blocking) << Kind(c.l);
    EXPECT_EQ(Retried(c.l), c.retried) << Kind(c.l);
    EXPECT_EQ(Quota(c.l), c.quota) << Kind(c.l);
  }
  EXPECT_FALSE(Copy(std::nullopt));
  EXPECT_EQ(Copy(Limit{.Kind = "both"})->Kind, "both");
}

// The comparison is exact, so an editor that normalises or drops U+200C or U+0654 breaks it. Two
// rows record fallbacks: "both" shares the weekly text, and a key share without a window gets the
// five-hour text. An unknown kind and an absent limit both give an empty notice.
TEST(Limit, NoticesByteForByte) {
  // Written with escapes so that the invisible characters are visible here.
  struct Case {
    Limit l;
    std::string text;
  } cases[] = {
      {{.Kind = "five_hour"}, "سقف مصرف ۵ ساعته پر شده است. لطفا بعد از بازنشانی دوباره تلاش کنید."},
      {{.Kind = "weekly"}, "سقف مصرف هفتگی پر شده است. لطفا بعد از بازنشانی دوباره تلاش کنید."},
      {{.Kind = "both"}, "سقف مصرف هفتگی پر شده است. لطفا بعد از بازنشانی دوباره تلاش کنید."},
      {{.Kind = "key_share", .Window = "7d"}, "سهمیه\u0654 ۷ روزه\u0654 این اتصال مصرف شد"},
      {{.Kind = "key_share", .Window = "5h"}, "سهمیه\u0654 ۵ ساعته\u0654 این اتصال مصرف شد"},
      {{.Kind = "key_share"}, "سهمیه\u0654 ۵ ساعته\u0654 این اتصال مصرف شد"},
      {{.Kind = "signin"}, "ورود شما منقضی شده است؛ دوباره وارد شوید."},
      {{.Kind = "credits_empty"}, "کردیت کافی نیست. برای ادامه، کردیت بخرید."},
      {{.Kind = "overload"}, "سرویس لحظه\u200cای شلوغ است؛ کمی بعد خودکار دوباره تلاش می\u200cکنم."},
      {{.Kind = "unreachable"},
       "دسترسی به سرور اوریم قطع شده است؛ اتصال اینترنت این سیستم را بررسی کنید. وصل که شد، خودکار دوباره تلاش "
       "می\u200cکنم."},
      {{.Kind = "other"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.l), c.text) << c.l.Kind;
  EXPECT_EQ(Text(std::nullopt), "");
}

}  // namespace
}  // namespace orim::kelmoauth
