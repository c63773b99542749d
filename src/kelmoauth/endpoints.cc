// The account calls made with an access token: who the account is, its
// subscription, its usage windows or credit balance, and the wallet balance
// through the hosted MCP service.
#include <cmath>

#include "base/civil.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "text/clean.h"
#include "kelmoauth/client.h"

namespace orim::kelmoauth {

namespace {

// Member reads that forgive what the account answers may leave out: a
// member of an unexpected type reads as absent.
std::string Str(const json::Obj* o, std::string_view key) {
  // A null object reads as one with no members, so lookups through a missing parent need no check
  // of their own.
  if (!o) return {};
  const json::Value* v = o->Get(key);
  return v && v->IsString() ? std::string(v->Str()) : std::string();
}
std::optional<double> Num(const json::Obj* o, std::string_view key) {
  if (!o) return std::nullopt;
  const json::Value* v = o->Get(key);
  if (!v || !v->IsNumber()) return std::nullopt;
  // The number is kept as text and parsed here; one that fails to parse or is not finite reads as
  // absent.
  auto d = base::ParseFloat(v->IfNumber()->Text);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}
// The optional keeps a missing flag apart from an explicit false, a difference GetSubscription
// depends on.
std::optional<bool> Bool(const json::Obj* o, std::string_view key) {
  if (!o) return std::nullopt;
  const json::Value* v = o->Get(key);
  if (!v || !v->IsBool()) return std::nullopt;
  return v->Bool();
}
const json::Obj* ObjMember(const json::Obj* o, std::string_view key) {
  if (!o) return nullptr;
  const json::Value* v = o->Get(key);
  return v ? v->IfObj() : nullptr;
}
// Returns a reference, never null, so callers can take its address or pass it straight to
// ParseTime. The static null value outlives each call that hands it out.
const json::Value& Val(const json::Obj* o, std::string_view key) {
  static const json::Value kNull;
  if (!o) return kNull;
  const json::Value* v = o->Get(key);
  return v ? *v : kNull;
}

// A null answer, which Send gives for a blank body, becomes a null object and so reads as one with
// every member absent. An array, string or number is an error that names the call. The pointer
// refers into v, which must outlive it.
Result<const json::Obj*> Top(const json::Value& v, std::string_view op) {
  if (v.IsNull()) return static_cast<const json::Obj*>(nullptr);
  if (!v.IsObj()) return Errorf("kelmo {}: bad answer", op);
  return v.IfObj();
}

// A service time text as a time point (see base::ParseStamp).
std::optional<Time> ParseStamp(std::string_view s, bool zoned, bool fraction) {
  auto st = base::ParseStamp(s, zoned, fraction);
  if (!st) return std::nullopt;
  // The clock's zero time is the Unix epoch, so the parsed seconds are added to it directly; the
  // cast drops what is finer than the clock's own tick.
  return Time{} + std::chrono::seconds(st->secs) +
         std::chrono::duration_cast<SysClock::duration>(std::chrono::nanoseconds(st->nanos));
}

// There is no window without a positive, finite limit, which also keeps the division below away
// from zero. A missing or negative used value counts as 0 percent.
std::optional<UsageWindow> Window(std::optional<double> used, std::optional<double> limit,
                                  std::initializer_list<const json::Value*> resets) {
  if (!limit || !(*limit > 0) || !std::isfinite(*limit)) return std::nullopt;
  UsageWindow w;
  double pct = used && *used > 0 ? *used / *limit * 100 : 0;
  if (pct > 100) pct = 100;
  w.UsedPct = std::round(pct * 10) / 10;  // halves away from zero
  // Compares the raw amounts, not the rounded percentage: 999.6 used of 1000 is 99.96 percent,
  // shown as 100, yet the window is not full.
  w.Full = used && *used >= *limit;
  // The first reset value that parses wins, so the order of the list is the order of preference.
  for (const json::Value* r : resets) {
    if (auto t = ParseTime(*r)) {
      w.ResetsAt = *t;
      break;
    }
  }
  return w;
}

}  // namespace

std::optional<Time> ParseTime(const json::Value& v) {
  if (v.IsString()) {
    std::string_view s = v.Str();
    if (s.empty()) return std::nullopt;
    // The form with a zone is tried first, and the zone-less ones only after it fails.
    if (auto t = ParseStamp(s, true, true)) return t;
    if (auto t = ParseStamp(s, false, true)) return t;
    return ParseStamp(s, false, false);
  }
  if (v.IsNumber()) {
    auto d = base::ParseFloat(v.IfNumber()->Text);
    if (!d || !(*d > 0) || !std::isfinite(*d) || *d > 1e15) return std::nullopt;
    // The cast drops the fraction: 1700000000.9 becomes 1700000000.
    return Time{} + std::chrono::seconds(static_cast<int64_t>(*d));
  }
  return std::nullopt;
}

Result<Me> Client::GetMe(const base::Context& ctx, std::string_view token) const {
  json::Value v = TRY(Get(ctx, "/v1/me", token));
  const json::Obj* top = TRY(Top(v, "GET /v1/me"));
  Me me;
  // The nested user object is searched through all four keys before the top level is tried, so an
  // email inside it wins over a display at the top. With nothing found, Display stays empty and
  // the call still succeeds.
  for (const json::Obj* o : {ObjMember(top, "user"), top}) {
    for (auto key : {"display", "name", "username", "email"}) {
      if (std::string s = Str(o, key); !s.empty()) {
        me.Display = std::string(text::runePrefix(s, 80));
        return me;
      }
    }
  }
  return me;
}

Result<Subscription> Client::GetSubscription(const base::Context& ctx, std::string_view token) const {
  json::Value v = TRY(Get(ctx, "/v1/subscription", token));
  const json::Obj* top = TRY(Top(v, "GET /v1/subscription"));
  const json::Obj* o = ObjMember(top, "subscription");
  // The fields may sit in a nested object or at the top level; has_subscription is read from the
  // top level in both cases.
  if (!o) o = top;
  Subscription s;
  std::string plan = Str(o, "plan_type");
  if (plan.empty()) plan = Str(o, "plan");
  s.Plan = base::ToLowerASCII(plan);
  // The type member matters only when no plan was given; Classify relies on this exact "credits"
  // value.
  if (s.Plan.empty() && base::ToLowerASCII(Str(o, "type")) == "credits") s.Plan = "credits";
  const auto has = Bool(top, "has_subscription");
  // Tests whether the flag is present, not whether it is true: an explicit false must stop here
  // and not fall through to status.
  if (auto a = Bool(o, "active")) {
    s.Active = *a;
  } else if (std::string st = Str(o, "status"); !st.empty()) {
    s.Active = base::ToLowerASCII(st) == "active";
  } else if (has) {
    s.Active = *has;
  }
  // An explicit has_subscription of false overrules the rest: active true together with
  // has_subscription false gives Active false.
  if (has && !*has) s.Active = false;
  s.ExpiresAt = ParseTime(Val(o, "expires_at")).value_or(Time{});
  s.StartedAt = ParseTime(Val(o, "started_at")).value_or(Time{});
  static constexpr std::string_view kHidden[] = {"claude", "anthropic", "openai", "gpt", "codex", "gemini"};
  for (auto key : {"plan_name", "tier_label"}) {
    std::string n = std::string(text::runePrefix(base::TrimSpace(Str(o, key)), 60));
    if (n.empty()) continue;
    const std::string low = base::ToLowerASCII(n);
    bool hidden = false;
    // Matches anywhere in the lower-cased name, so a listed word inside a longer one hides it too.
    // A hidden plan_name lets tier_label be tried; if both are hidden or empty, Name stays empty.
    for (auto w : kHidden) hidden = hidden || low.find(w) != std::string::npos;
    if (hidden) continue;
    s.Name = n;
    break;
  }
  // Several service spellings fold into three values, such as max_20x into ultra. Any other tier
  // leaves Tier empty.
  const std::string tier = base::ToLowerASCII(base::TrimSpace(Str(o, "tier")));
  if (tier == "max" || tier == "max_5x") {
    s.Tier = "max";
  } else if (tier == "ultra" || tier == "max_20x") {
    s.Tier = "ultra";
  } else if (tier == "vip") {
    s.Tier = "vip";
  }
  return s;
}

Result<Usage> Client::GetUsage(const base::Context& ctx, std::string_view token) const {
  json::Value v = TRY(Get(ctx, "/v1/usage", token));
  const json::Obj* o = TRY(Top(v, "GET /v1/usage"));
  Usage u;
  if (base::ToLowerASCII(Str(o, "billing")) == "credits") {
    u.Credits = true;
    // A missing or negative balance leaves BalanceCredits unset, which Classify reads as unknown
    // and not as empty; 0 is kept.
    if (auto b = Num(o, "balance_credits"); b && *b >= 0) u.BalanceCredits = b;
    return u;
  }
  // True as soon as a limit is a number, even 0. Window needs a positive one, so a limit of 0
  // gives Quota true with no window.
  u.Quota = Num(o, "user_daily_limit").has_value() || Num(o, "user_weekly_limit").has_value();
  // The five-hour window is filled from the daily counters, and the key's own reset time is
  // preferred over the daily one.
  u.FiveHour = Window(Num(o, "user_daily_used"), Num(o, "user_daily_limit"),
                      {&Val(o, "key_5h_reset_at"), &Val(o, "daily_reset_at")});
  u.Weekly = Window(Num(o, "user_weekly_used"), Num(o, "user_weekly_limit"),
                    {&Val(o, "key_7d_reset_at"), &Val(o, "weekly_reset_at")});
  // These percentages are passed on as sent, neither capped nor rounded as in Window.
  u.Key5hPct = Num(o, "key_5h_pct");
  u.Key7dPct = Num(o, "key_7d_pct");
  u.Key5hReset = ParseTime(Val(o, "key_5h_reset_at")).value_or(Time{});
  u.Key7dReset = ParseTime(Val(o, "key_7d_reset_at")).value_or(Time{});
  return u;
}

Result<double> Client::Balance(const base::Context& ctx, std::string_view token) const {
  outbound::Request req;
  req.Method = "POST";
  req.URL = GetOrigins().MCP;
  req.Body =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_balance","arguments":{}}})";
  outbound::HeaderSet(req.Header, "Authorization", "Bearer " + std::string(token));
  outbound::HeaderSet(req.Header, "Content-Type", "application/json");
  outbound::HeaderSet(req.Header, "Accept", "application/json, text/event-stream");
  json::Value v = TRY(Send(ctx, std::move(req), "get_balance"));
  const json::Obj* o = TRY(Top(v, "get_balance"));
  // A JSON-RPC failure arrives inside a successful HTTP answer, so it must be looked for here;
  // Send reports only failures of the request itself.
  if (const json::Obj* e = ObjMember(o, "error")) {
    return Errorf("kelmo get_balance: {}", std::string(text::runePrefix(base::TrimSpace(Str(e, "message")), 200)));
  }
  const json::Obj* r = ObjMember(o, "result");
  // A tool can also fail within a valid result, marked by isError. A blank answer ends here as
  // well, since it has no result.
  if (!r || Bool(r, "isError").value_or(false)) return Errorf("kelmo get_balance: refused");
  const json::Obj* sc = ObjMember(r, "structuredContent");
  const json::Value* b = sc ? sc->Get("balance") : nullptr;
  if (!b || b->IsNull()) return Errorf("kelmo get_balance: no balance in the answer");
  auto d = b->IsNumber() ? base::ParseFloat(b->IfNumber()->Text) : std::nullopt;
  // Zero is a valid balance; a string, a negative or a non-finite number is an error.
  if (!d || *d < 0 || !std::isfinite(*d)) return Errorf("kelmo get_balance: bad balance");
  return *d;
}

}  // namespace orim::kelmoauth
