// The outage side of account limits: the recognising patterns, waits and
// holds, and the stored form of a refusal.
#include "runner/limits.h"

#include <gtest/gtest.h>

#include "runner/runner.h"

namespace orim::runner {
namespace {

using std::chrono::seconds;

// Parses one table event. Text that is not a JSON object fails the check without stopping the
// test, and the empty object returned lets the remaining rows still run.
json::Obj Event(std::string_view text) {
  auto v = json::ParseJSON(text);
  EXPECT_TRUE(v && v->IsObj()) << text;
  return v && v->IsObj() ? *v->IfObj() : json::Obj{};
}

// The four recognisers are independent, so one text can match several: "API Error: 503 Service
// Unavailable." is an API error, an overload and a gateway failure at once. Position counts too:
// "see API Error: 500 later" still reads as an overload but not as an API error.
TEST(OutagePatterns, Table) {
  const struct {
    std::string text;
    bool api, overload, gateway, connection;
  } cases[] = {
      {"API Error: 529 overloaded", true, true, false, false},
      {"  API Error 500 {\"type\":\"error\"}", true, true, false, false},
      {"API Error: 503 Service Unavailable.", true, true, true, false},
      {"API Error: 502 Bad Gateway", true, true, true, false},
      {"API Error: 504 Gateway Timeout]", true, true, true, false},
      {"API Error: 401 unauthorized", true, false, false, false},
      {"api error: 429 too many", true, true, false, false},
      // The engine's own forms of a refused sign-in and a rate limit.
      {"Failed to authenticate. API Error: 401 bad key", true, false, false, false},
      {"API Error: Request rejected (429) · slow down", true, true, false, false},
      {"see Failed to authenticate. API Error: 401", false, false, false, false},
      {"see API Error: 500 later", false, true, false, false},  // the API error must lead
      {"API Error: Connection error.", false, false, false, true},
      {"API Error (connect ECONNREFUSED 127.0.0.1:443)", false, false, false, true},
      {"fetch failed", false, false, false, true},
      {"ECONNREFUSEDX", false, false, false, false},
      {"socket hang up", false, false, false, true},
      {"the service is temporarily unavailable", false, true, false, false},
      {"Your usage limit is near", true, false, false, false},
      {"error 5290", false, false, false, false},
      {"all good", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apiErrorText(c.text), c.api) << c.text;
    EXPECT_EQ(overloadText(c.text), c.overload) << c.text;
    EXPECT_EQ(gatewayFailureText(c.text), c.gateway) << c.text;
    EXPECT_EQ(connectionText(c.text), c.connection) << c.text;
  }
}

// A wait is read from a "retry after" header form or from a "try again in" phrase with its unit.
// The result is capped at one hour: 90 minutes is 5400 s and comes back as 3600 s. Zero stands for
// no wait named, as in "try again later".
TEST(RetryAfter, Table) {
  const struct {
    std::string text;
    seconds want;
  } cases[] = {
      {"retry-after: 900", seconds(900)},
      {"Retry After=45", seconds(45)},
      {"retry-after\"  12", seconds(12)},
      {"try again in 90 minutes", seconds(3600)},
      {"try again in 2 mins", seconds(120)},
      {"Try again in 30 seconds", seconds(30)},
      {"try again in 5sec", seconds(5)},
      {"retry-after: 99999", seconds(3600)},
      {"try again later", seconds(0)},
      {"", seconds(0)},
  };
  for (const auto& c : cases) EXPECT_EQ(retryAfter(c.text), c.want) << c.text;
}

// The hold doubles from 30 s to 120 s and then stays at 300 s. The loop indexes want by n - 1, so
// the list needs an entry for each try up to kMaxOutageTries.
TEST(HoldWait, GrowsThenStays) {
  const seconds want[] = {seconds(30), seconds(60), seconds(120), seconds(300), seconds(300),
                          seconds(300), seconds(300), seconds(300), seconds(300), seconds(300)};
  for (int n = 1; n <= kMaxOutageTries; ++n) EXPECT_EQ(holdWait(n, seconds(0)), want[n - 1]) << n;
  // The longer of the two waits wins. At try 1 the service's 900 s beats the step of 30 s; at try
  // 4 its 100 s loses to the step of 300 s.
  EXPECT_EQ(holdWait(1, seconds(900)), seconds(900));
  EXPECT_EQ(holdWait(4, seconds(100)), seconds(300));
}

TEST(UntilOr, Table) {
  const Time now{seconds(1000)};
  using D = std::chrono::duration<double>;
  // A moment still ahead gives the time left, 1030 - 1000 = 30 s, and the fallback is ignored.
  EXPECT_EQ(untilOr(now, Time{seconds(1030)}, D(3600)), D(30));
  // A default Time means that no moment is set, so the fallback is used. A moment already past,
  // such as 900 against 1000, is treated the same way.
  EXPECT_EQ(untilOr(now, Time{}, D(3600)), D(3600));
  EXPECT_EQ(untilOr(now, Time{seconds(900)}, D(60)), D(60));
  // The result has a floor of one second, for a short fallback as well as for a moment just 100 ms
  // away, so a loop sleeping on it cannot spin.
  EXPECT_EQ(untilOr(now, Time{}, D(0.2)), D(1));
  EXPECT_EQ(untilOr(now, Time{seconds(1000)} + std::chrono::milliseconds(100), D(60)), D(1));
}

TEST(GiveUp, Notes) {
  EXPECT_EQ(giveUpNote("unreachable"), kGiveUpUnreachable);
  EXPECT_EQ(giveUpNote("overload"), kGiveUpOverload);
  // The two checks above would also hold if both notes had the same text, so the difference is
  // checked by itself.
  EXPECT_NE(kGiveUpUnreachable, kGiveUpOverload);
}

// is_error counts by truthiness, so 1 and "x" are errors like true, and an error subtype is enough
// without it. A result whose origin has a non-empty kind stays an error but is no synthetic
// failure; an empty kind counts as no origin. For an assistant event the model "<synthetic>"
// decides.
TEST(SyntheticFailure, Table) {
  const struct {
    std::string type, event;
    bool error, synthetic;
  } cases[] = {
      {"result", R"({"type":"result","is_error":true})", true, true},
      {"result", R"({"type":"result","is_error":1})", true, true},
      {"result", R"({"type":"result","is_error":"x"})", true, true},
      {"result", R"({"type":"result","is_error":false,"subtype":"success"})", false, false},
      {"result", R"({"type":"result","subtype":"error_during_execution"})", true, true},
      {"result", R"({"type":"result","is_error":true,"origin":{"kind":"task"}})", true, false},
      {"result", R"({"type":"result","is_error":true,"origin":{"kind":""}})", true, true},
      {"assistant", R"({"type":"assistant","message":{"model":"<synthetic>"}})", false, true},
      {"assistant", R"({"type":"assistant","message":{"model":"claude"}})", false, false},
  };
  for (const auto& c : cases) {
    const auto ev = Event(c.event);
    EXPECT_EQ(errorResult(ev), c.error) << c.event;
    EXPECT_EQ(syntheticFailure(c.type, ev), c.synthetic) << c.event;
  }
}

// An unreachable probe turns a plain 529 into an unreachable outage, but not when the error
// carries a JSON body. A wait alone is no outage: "retry-after: 60" without a failure text leaves
// the wait at zero. With two failing texts the first one's 2 minutes are kept, not the second
// one's 30 s.
TEST(ScanOutage, Table) {
  const struct {
    std::vector<std::string> texts;
    bool probe_unreachable;
    outage want;
  } cases[] = {
      {{"API Error: 529 overloaded"}, false, {true, false, seconds(0)}},
      {{"API Error: 529 overloaded retry-after: 900"}, false, {true, false, seconds(900)}},
      {{"overloaded, try again in 2 minutes", "API Error: 503 retry-after: 30"}, false, {true, false, seconds(120)}},
      {{"API Error: 503 Service Unavailable"}, false, {true, true, seconds(0)}},
      {{"connect ECONNREFUSED 1.2.3.4"}, false, {true, true, seconds(0)}},
      {{"API Error: 529 overloaded"}, true, {true, true, seconds(0)}},
      {{"API Error: 529 {\"error\":\"overloaded\"}"}, true, {true, false, seconds(0)}},
      {{"nothing here", "retry-after: 60"}, false, {false, false, seconds(0)}},
  };
  for (const auto& c : cases) {
    const outage got = scanOutage(c.texts, c.probe_unreachable);
    // The first text names the row in a failure message, so a row needs at least one text.
    EXPECT_EQ(got.overload, c.want.overload) << c.texts[0];
    EXPECT_EQ(got.unreachable, c.want.unreachable) << c.texts[0];
    EXPECT_EQ(got.wait, c.want.wait) << c.texts[0];
  }
}

// A failing result has its text replaced. In an assistant event each text block is judged alone,
// so "hello" survives beside a replaced limit notice, while the synthetic model has even
// "anything" replaced. Tool blocks and user events pass through, whatever their text says.
TEST(ScrubEvent, Table) {
  const std::string n = "NOTICE";
  const struct {
    std::string raw, want;  // want empty: raw unchanged
  } cases[] = {
      {R"({"type":"result","is_error":true,"result":"API Error: 529"})",
       R"({"type":"result","is_error":true,"result":"NOTICE"})"},
      {R"({"type":"result","is_error":false,"result":"fine"})", ""},
      {R"({"type":"result","is_error":true})", ""},
      {R"({"type":"assistant","message":{"model":"<synthetic>","content":[{"type":"text","text":"anything"}]}})",
       R"({"type":"assistant","message":{"model":"<synthetic>","content":[{"type":"text","text":"NOTICE"}]}})"},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"hello"},{"type":"text","text":"You've hit your usage limit · resets 5pm"}]}})",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"hello"},{"type":"text","text":"NOTICE"}]}})"},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","text":"API Error: 500"}]}})", ""},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"just words"}]}})", ""},
      {R"({"type":"user","message":{"content":[{"type":"text","text":"API Error: 500"}]}})", ""},
  };
  for (const auto& c : cases) {
    // The two trailing spaces are not part of the parsed event. Had scrubEvent written an
    // unchanged event out again instead of returning raw, they would be lost and the comparison
    // would fail.
    const std::string raw = c.raw + "  ";  // an unchanged event keeps its bytes
    EXPECT_EQ(scrubEvent(Event(c.raw), raw, n), c.want.empty() ? raw : c.want) << c.raw;
  }
}

}  // namespace
}  // namespace orim::runner
