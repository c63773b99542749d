/*
 * Turns version texts into release versions with this package's errors, reads the switch that
 * forces automatic installs off, and drives the periodic check. Run waits once, then alternates
 * Tick and a wait; Tick turns the outcome of a check into the next delay and whether to go on. The
 * mutex guards just the last announced version and is not held while a hook runs.
 */
#include "base/strings.h"
#include "update/update.h"

namespace orim::update {

Result<release::Version> ParseVersion(std::string_view text) {
  auto v = release::ParseVersion(text);
  if (!v) return Errorf("update: not a version: {}", base::Quote(text));
  return v;
}

Result<release::Version> ParseRunning(std::string_view text) {
  const std::string t(base::TrimSpace(text));
  auto dev = [&] {
    // The inner Error is the cause: it lets Is find kErrDevBuild behind the message, and Tick
    // relies on that to end the loop.
    return Error(kErrGeneric, fmt::format("{} ({})", kErrDevBuild.name, t.empty() ? "dev" : t),
                 Error(kErrDevBuild, kErrDevBuild.name));
  };
  if (t.empty() || t == "dev" || t.find("dirty") != std::string::npos) return dev();
  auto v = release::ParseVersion(t);
  if (!v) return dev();
  return v;
}

bool AutoForcedOff(const base::LookupEnv& lookup) {
  auto v = lookup ? lookup("ORIM_AGENT_AUTO_UPDATE") : base::ProcessEnv("ORIM_AGENT_AUTO_UPDATE");
  if (!v) return false;
  const std::string s = base::ToLowerASCII(base::TrimSpace(*v));
  return s == "0" || s == "no" || s == "off" || s == "false";
}

void Scheduler::log(const std::string& line) const {
  if (Logf) Logf(line);
}

void Scheduler::SetNotified(std::string version) {
  std::lock_guard lock(mu_);
  notified_ = std::move(version);
}

std::string Scheduler::Notified() const {
  std::lock_guard lock(mu_);
  return notified_;
}

std::pair<Duration, bool> Scheduler::Tick(const base::Context& ctx) {
  const Duration interval = Interval > Duration::zero() ? Interval : std::chrono::hours(24);
  const Duration retry = Retry > Duration::zero() ? Retry : std::chrono::hours(1);
  auto r = Check(ctx);
  if (!r) {
    if (Is(r.error(), kErrNotConfigured) || Is(r.error(), kErrDevBuild)) return {Duration::zero(), false};
    if (ctx.Done()) return {Duration::zero(), false};
    log(fmt::format("desktop: update check: {} (retrying later)", r.error().What()));
    return {retry, true};
  }
  if (!*r) return {interval, true};
  const Offer& offer = **r;
  if (Auto) {
    auto a = Auto(ctx, offer);
    if (a) return {interval, true};
    // With automatic installs off the offer falls through to the announcement below; another
    // failure is retried after Retry without announcing.
    if (!Is(a.error(), kErrAutoOff)) {
      if (ctx.Done()) return {Duration::zero(), false};
      log(fmt::format("desktop: automatic update to {}: {} (retrying later)", offer.Version.String(),
                      a.error().What()));
      return {retry, true};
    }
  }
  bool announce = false;
  {
    std::lock_guard lock(mu_);
    const std::string v = offer.Version.String();
    // An offer seen again stays quiet: with notified_ at "1.2.0", a second 1.2.0 is not announced
    // but 1.3.0 is. SetNotified can set the starting point.
    announce = v != notified_;
    notified_ = v;
  }
  if (announce && Notify) Notify(offer);
  return {interval, true};
}

void Scheduler::Run(const base::Context& ctx) {
  auto wait = [&](Duration d) {
    if (After) return After(ctx, d);
    return static_cast<bool>(base::Sleep(ctx, std::chrono::duration_cast<base::Clock::duration>(d)));
  };
  if (!wait(First > Duration::zero() ? First : std::chrono::seconds(120))) return;
  for (;;) {
    auto [delay, go] = Tick(ctx);
    if (!go || !wait(delay)) return;
  }
}

}  // namespace orim::update
