// The daily credit budget of charged media calls: the day is the owner's
// (owner.timezone), what was spent that day lives in the setting
// media.spend, and what calls in flight hold lives in memory (reserved).
#include <chrono>
#include <cmath>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "media/ffmpeg.h"
#include "media/media.h"
#include "registry/registry.h"

namespace orim::media {

namespace {

constexpr int64_t kDefaultBudget = 300;

// The whole part of a lenient number (toward zero); 0 when it doesn't read.
int64_t WholePart(const json::Value& v) {
  auto d = json::PyFloatLenient(v);
  if (!d || !std::isfinite(*d)) return 0;
  double t = std::trunc(*d);
  if (t >= 9.2e18) return INT64_MAX;
  if (t <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(t);
}

}  // namespace

std::string today(const std::string& tz, base::WallTime now) {
  date::sys_days day = std::chrono::floor<date::days>(now);
  // An unknown zone: the day is taken in UTC.
  if (tz != "Local" && tz != "UTC") {
    if (const date::time_zone* zone = registry::ZoneNamed(tz)) {
      day = date::sys_days(std::chrono::floor<date::days>(zone->to_local(now)).time_since_epoch());
    }
  }
  date::year_month_day ymd(day);
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

orim::Result<Client::BudgetState> Client::Budget(const base::Context& ctx) const {
  if (Reg == nullptr) return Errorf("media: no settings registry");
  auto vals = TRY(Reg->Values(ctx, {"owner.timezone", "media.spend", "media.daily_budget"}));
  const json::Value& tz = vals.Val("owner.timezone");
  const std::string zone = tz.IsString() ? std::string(tz.Str()) : std::string();
  BudgetState st;
  st.day = today(zone, Clocks->Wall());
  const json::Value& rec = vals.Val("media.spend");
  if (rec.IsObj() && rec.Val("day").IsString() && rec.Val("day").Str() == st.day) {
    st.spent = WholePart(rec.Val("credits"));
  }
  const json::Value* b = vals.Get("media.daily_budget");
  st.budget = b == nullptr || b->IsNull() ? kDefaultBudget : WholePart(*b);
  return st;
}

orim::Result<int64_t> Client::leftLocked() const {
  auto st = TRY(Budget(base::Context::Background()));
  int64_t left = st.budget - st.spent - reserved_;
  return left > 0 ? left : 0;
}

int64_t Client::BudgetLeft(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  auto st = Budget(ctx);
  if (!st) {
    logf("media budget: {}", st.error().What());
    return 0;
  }
  int64_t left = st->budget - st->spent - reserved_;
  return left > 0 ? left : 0;
}

int64_t Client::Reserved() {
  std::lock_guard lock(mu_);
  return reserved_;
}

orim::Result<int64_t> Client::reserve(int64_t want) {
  std::lock_guard lock(mu_);
  int64_t left = TRY(leftLocked());
  if (left <= 0) return fresh(kBudgetReached);
  int64_t grant = std::min(left, want);
  reserved_ += grant;
  return grant;
}

void Client::release(int64_t grant) {
  std::lock_guard lock(mu_);
  reserved_ = grant >= reserved_ ? 0 : reserved_ - grant;
}

void Client::spend(const json::Value& credits) {
  const int64_t add = WholePart(credits);
  if (!json::PyFloatLenient(credits) || add <= 0) return;
  std::lock_guard lock(mu_);
  // A background context: the record is written even when the caller has
  // given up meanwhile.
  const base::Context bg = base::Context::Background();
  auto record = [&]() -> orim::Result<void> {
    auto st = TRY(Budget(bg));
    json::Obj rec{{"day", st.day}, {"credits", st.spent + add}};
    auto value = TRY(registry::Normalize(json::Value(std::move(rec))));
    TRY(Reg->Update(bg, json::Obj{{"media.spend", std::move(value)}}));
    return Ok();
  }();
  if (!record) logf("recording media spend: {}", record.error().What());
}

}  // namespace orim::media
