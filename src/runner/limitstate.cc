// The runner's account-limit state: refusals applied to runs, the pause and
// block of all starts, outage holds of single tasks, the account probe with
// its short cache, the owner's "try again" and the background re-check loop.
#include <ctime>
#include <random>

#include "base/strings.h"
#include "base/utf8.h"
#include "runner/limits.h"
#include "runner/runner.h"

namespace orim::runner {
namespace {

using Secs = std::chrono::duration<double>;

bool isOutage(const std::optional<Limit>& l) { return kelmoauth::Retried(l); }

std::string Stamp(Time t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The fraction is cut off, and 0 becomes the epoch, which equals Time{} and so reads as "no reset
// time known" in the code below.
Time WholeSeconds(double secs) { return Time(std::chrono::seconds(static_cast<int64_t>(secs))); }

double Unix(Time t) { return Secs(t.time_since_epoch()).count(); }

}  // namespace

// A zero or negative setting falls back to 45 s, so the loop can't spin on it.
std::chrono::duration<double> Runner::probeEvery() const {
  return LimitProbeEvery > Secs(0) ? LimitProbeEvery : Secs(45);
}

// Decides what a failed line means without changing the run. mu_ is held just for the first check,
// because the probe below can take up to 15 s; applyFailureLocked acts on the answer later.
std::optional<failure> Runner::assessFailure(Proc& p, std::string_view type, const json::Obj& ev,
                                             const std::vector<std::string>& texts, bool oversize) {
  if (!Limits) return std::nullopt;
  {
    std::lock_guard lock(mu_);
    if (p.limited || p.gaveUp || p.stopping || p.paused || closing_) return std::nullopt;
  }
  failure f;
  for (const auto& t : texts) {
    if (limitNotice(t)) {
      f.notice = t;
      break;
    }
  }
  bool synthetic = false, api = false;
  if (!oversize) {
    synthetic = syntheticFailure(type, ev);
    if (!synthetic && type == "assistant") {
      for (const auto& t : texts) {
        // The length cap keeps a long reply that merely quotes an API error from counting as one.
        if (base::RuneCount(t) <= 400 && apiErrorText(t)) api = true;
      }
    }
  }
  if (f.notice.empty() && !synthetic && !api) return std::nullopt;
  auto [pctx, cancel] = base::Context().WithTimeout(std::chrono::seconds(15));
  // Not forced, so runs refused within the same few seconds share one probe answer.
  auto [lim, err] = probe(pctx, false);
  cancel();
  bool out_of_reach = false;
  if (err) {
    logf("task {}: the limit probe failed: {}", p.TaskID, err->What());
    out_of_reach = Is(*err, kelmoauth::kErrUnreachable);
  }
  if (lim) {
    f.limit = lim;
    return f;
  }
  // The notice stands even when the probe failed or showed no limit. The texts are searched for an
  // outage just when there was no notice.
  if (!f.notice.empty()) return f;
  const outage o = scanOutage(texts, out_of_reach);
  if (!o.overload) return std::nullopt;
  f.overload = true;
  f.unreachable = o.unreachable;
  f.wait = o.wait;
  return f;
}

// Call with mu_ held. True means the run is now limited; a run that used up its outage tries gets
// gaveUp and a note instead, and the result is false.
bool Runner::applyFailureLocked(Proc& p, const std::optional<failure>& f, const std::string& zone) {
  if (!f || p.limited) return false;
  const Time t = now();
  if (f->limit) {
    p.limit = holdLocked(*f->limit);
  } else if (!f->notice.empty()) {
    Limit l;
    l.Kind = base::ToLowerASCII(f->notice).find("week") != std::string::npos ? "weekly" : "five_hour";
    l.Since = t;
    l.Billing = "plan";
    l.CanTopup = true;
    // Marks a limit read from text rather than from the probe. recheck won't lift such a limit
    // because a probe shows room; it ends at its reset time or through Resume.
    l.Hint = true;
    l.ResetsAt = WholeSeconds(ParseReset(f->notice, zone, t));
    p.limit = holdLocked(l);
  } else if (f->overload) {
    const std::string kind = f->unreachable ? "unreachable" : "overload";
    // Looking the task up with count first keeps operator[] from leaving an empty hold behind.
    taskHold h = holds_.count(p.TaskID) ? holds_[p.TaskID] : taskHold{};
    // The count covers waits already granted, so the check comes before the increment. Erasing the
    // hold lets a later run of the task start again from zero.
    if (h.count >= kMaxOutageTries) {
      p.gaveUp = true;
      p.gaveUpNote = std::string(giveUpNote(kind));
      holds_.erase(p.TaskID);
      return false;
    }
    h.count += 1;
    h.until = t + std::chrono::duration_cast<Time::duration>(holdWait(h.count, f->wait));
    h.kicked = false;
    holds_[p.TaskID] = h;
    Limit l;
    l.Kind = kind;
    l.Since = t;
    l.RetryAt = h.until;
    // An outage may fill an empty limit_ or replace another outage, but it must not hide an
    // account limit, which pauses all starts. An outage of the same kind keeps its first start
    // time.
    if (!limit_) {
      limit_ = l;
    } else if (isOutage(limit_)) {
      if (limit_->Kind == kind) l.Since = limit_->Since;
      limit_ = l;
    }
    p.overload = true;
    p.limit = l;
    logf("task {}: {}; retrying at {} (try {}/{})", p.TaskID,
         f->unreachable ? "the Orim server is out of reach" : "the service is overloaded", Stamp(h.until), h.count,
         kMaxOutageTries);
  } else {
    return false;
  }
  // The wake makes limitLoop work out its sleep again, since the new hold or limit may be due
  // sooner than the time it is sleeping for.
  p.limited = true;
  (void)limitWake_.TrySend(1);
  return true;
}

// Puts a limit in force for the whole runner; call with mu_ held. The returned copy carries the
// kept start time, so callers should use it and not their own.
Limit Runner::holdLocked(const Limit& in) {
  Limit l = in;
  const Time t = now();
  if (limit_ && limit_->Kind == l.Kind && limit_->Since != Time{}) l.Since = limit_->Since;
  // A repeat of the same kind leaves the planned probe alone. Otherwise a steady stream of
  // refusals would keep pushing it back.
  if (!limit_ || limit_->Kind != l.Kind || nextProbe_ == Time{}) {
    nextProbe_ = t + std::chrono::duration_cast<Time::duration>(probeEvery());
  }
  limit_ = l;
  // A quota limit without a reset time pauses for an hour: set at 12:00, it runs to 13:00. For
  // other kinds the pause time is 0, and schedule holds starts because limit_ is set.
  if (kelmoauth::Quota(l)) {
    pausedUntil_ = l.ResetsAt != Time{} ? Unix(l.ResetsAt) : Unix(t) + 3600;
  } else {
    pausedUntil_ = 0;
  }
  logf("account limit: {} (resets {})", l.Kind, l.ResetsAt == Time{} ? std::string("unknown") : Stamp(l.ResetsAt));
  if (Limits) Limits->DropWallet();
  return l;
}

// probeMu_ stays locked during the request, so callers queue and an unforced one can take the
// answer just fetched. Errors are cached too. The 5 s count from before the request, so a probe
// that took 6 s is already stale when it returns. A forced call skips the cache but refills it.
std::pair<std::optional<Limit>, std::optional<Error>> Runner::probe(const base::Context& ctx, bool force) {
  std::lock_guard plock(probeMu_);
  const Time t = now();
  if (!force && probeSeen_ && t - probeAt_ < std::chrono::seconds(5)) return {probeRes_, probeErr_};
  std::optional<Limit> res;
  std::optional<Error> err;
  if (Limits) {
    auto got = Limits->ProbeLimit(ctx);
    if (got) {
      res = *got;
      // A reset time already past is dropped. Kept, it would make LimitTick treat the limit as
      // over and probe again on each pass.
      if (res && res->ResetsAt != Time{} && !(res->ResetsAt > t)) res->ResetsAt = Time{};
    } else {
      err = got.error();
    }
  }
  probeSeen_ = true;
  probeAt_ = t;
  probeRes_ = res;
  probeErr_ = err;
  return {res, err};
}

std::optional<Limit> Runner::CurrentLimit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

json::Value Runner::LimitJSON() const {
  auto o = kelmoauth::JSON(CurrentLimit());
  if (!o) return json::Value();
  return json::Value(std::move(*o));
}

// Lifts everything first and lets a forced probe decide what comes back. mu_ is released while the
// probe runs. The bool is false when the probe failed.
std::pair<std::optional<Limit>, bool> Runner::Resume(const base::Context& ctx) {
  std::optional<Limit> before;
  double paused = 0;
  {
    std::lock_guard lock(mu_);
    before = limit_;
    paused = pausedUntil_;
    pausedUntil_ = 0;
    limit_.reset();
    // Tasks waiting out an outage lose their try count as well as their wait.
    holds_.clear();
  }
  if (!Limits) {
    Kick();
    return {std::nullopt, true};
  }
  Limits->DropWallet();
  auto [lim, err] = probe(ctx, true);
  {
    std::lock_guard lock(mu_);
    nextProbe_ = now() + std::chrono::duration_cast<Time::duration>(probeEvery());
    if (err) {
      logf("resume: the limit probe failed: {}", err->What());
      // With no answer, a blocking limit returns with its saved pause; other limits stay lifted
      // and starts are tried again below.
      if (kelmoauth::Blocking(before)) {
        limit_ = before;
        pausedUntil_ = paused;
        return {before, false};
      }
    } else if (lim) {
      Limit l = *lim;
      // limit_ was cleared above, so holdLocked can't find the earlier start time and it has to be
      // carried over here.
      if (before && before->Kind == l.Kind) l.Since = before->Since;
      Limit held = holdLocked(l);
      (void)limitWake_.TrySend(1);
      return {held, true};
    }
  }
  if (!err) (void)limitWake_.TrySend(1);
  Kick();
  return {std::nullopt, !err};
}

std::chrono::duration<double> Runner::untilNextProbe(Time t) const {
  std::lock_guard lock(mu_);
  if (!limit_) return Secs(3600);
  Secs d = nextProbe_ > t ? Secs(nextProbe_ - t) : probeEvery();
  // Sleeps to the nearer of probe and reset, but at least 1 s: a probe due in 40 s and a reset in
  // 10 s give 10 s, a reset in 0.2 s gives 1 s.
  if (limit_->ResetsAt != Time{} && limit_->ResetsAt > t) d = std::min(d, Secs(limit_->ResetsAt - t));
  return std::max(d, Secs(1));
}

// One pass of the re-check loop; returns how long to sleep. It copies the state under mu_ and acts
// on the copy unlocked, so each later change looks at limit_ again under the lock.
std::chrono::duration<double> Runner::LimitTick(const base::Context& ctx) {
  const Time t = now();
  std::optional<Limit> lim;
  Time earliest{};
  bool kick = false;
  Time next_probe{};
  {
    std::lock_guard lock(mu_);
    lim = limit_;
    next_probe = nextProbe_;
    for (auto& [id, h] : holds_) {
      if (h.until > t) {
        if (earliest == Time{} || h.until < earliest) earliest = h.until;
      } else if (!h.kicked) {
        // An expired hold stays in the map so that its count carries on at the next failure; the
        // flag makes it wake the scheduler once.
        h.kicked = true;
        kick = true;
      }
    }
  }
  if (kick) Kick();
  if (isOutage(lim)) {
    // No hold is still waiting, so the outage limit goes, unless an account limit took its place
    // in the meantime.
    if (earliest == Time{}) {
      std::lock_guard lock(mu_);
      if (isOutage(limit_)) limit_.reset();
      return Secs(3600);
    }
    return untilOr(t, earliest, Secs(3600));
  }
  if (lim) {
    if (lim->ResetsAt != Time{} && !(lim->ResetsAt > t)) {
      {
        std::lock_guard lock(mu_);
        if (kelmoauth::Blocking(limit_)) {
          pausedUntil_ = 0;
          limit_.reset();
        }
      }
      if (Limits) {
        Limits->DropWallet();
        auto [fresh, err] = probe(ctx, true);
        if (fresh) {
          Limit l = *fresh;
          // A limit found after the reset counts as a new one, even if its kind is the same.
          l.Since = t;
          std::lock_guard lock(mu_);
          holdLocked(l);
        }
      }
      Kick();
    } else if (next_probe == Time{} || !(next_probe > t)) {
      recheck(ctx, *lim, t);
    }
    return untilNextProbe(t);
  }
  return untilOr(t, earliest, Secs(3600));
}

void Runner::recheck(const base::Context& ctx, const Limit& seen, Time t) {
  double draw = 0;
  if (Rand) {
    draw = Rand();
  } else {
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    draw = std::uniform_real_distribution<double>(0, 1)(gen);
  }
  {
    std::lock_guard lock(mu_);
    // Spreads the probes: with 45 s, draws of 0, 0.5 and 1 give 36, 45 and 54 s. Set before the
    // probe, so a failed one waits its turn too.
    nextProbe_ = t + std::chrono::duration_cast<Time::duration>(probeEvery() * (0.8 + 0.4 * draw));
  }
  auto [pctx, cancel] = ctx.WithTimeout(std::chrono::seconds(15));
  auto [lim, err] = probe(pctx, true);
  cancel();
  if (err) {
    logf("limit probe: {}", err->What());
    return;
  }
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    // The limit may have been lifted or replaced while the probe ran unlocked; its answer is then
    // dropped.
    if (!limit_ || limit_->Kind != seen.Kind) return;
    if (!lim) {
      if (seen.Hint) return;
      logf("account limit {} ended (the gateway shows room again)", seen.Kind);
      pausedUntil_ = 0;
      limit_.reset();
      if (Limits) Limits->DropWallet();
      wake = true;
    } else {
      Limit l = *lim;
      l.Since = seen.Since;
      // An unchanged limit skips holdLocked, which would log it again at each probe.
      if (l.Kind != seen.Kind || l.ResetsAt != seen.ResetsAt) holdLocked(l);
    }
  }
  if (wake) Kick();
}

void Runner::limitLoop(const base::Context& ctx) {
  while (!ctx.Done()) {
    const auto d = LimitTick(ctx);
    (void)limitWake_.RecvFor(ctx, std::chrono::duration_cast<std::chrono::milliseconds>(d));
  }
}

// The step goes in before the message, and a failed step leaves the message out. A limit without a
// text records nothing.
Result<void> Runner::recordLimit(const base::Context& ctx, int64_t task, const Limit& l, double until) {
  const std::string notice = kelmoauth::Text(l);
  if (notice.empty()) return Ok();
  json::Obj step{{"text", notice}, {"until", until}, {"kind", l.Kind}};
  if (l.ResetsAt != Time{}) step.Add("resets_at", static_cast<int64_t>(Unix(l.ResetsAt)));
  if (l.RetryAt != Time{}) step.Add("retry_at", static_cast<int64_t>(Unix(l.RetryAt)));
  TRY(Store->AddStep(ctx, task, "rate_limit", step));
  store::NewMessage m;
  m.TaskID = task;
  m.Role = "system";
  m.Text = notice;
  TRY(Store->AddMessage(ctx, m));
  return Ok();
}

}  // namespace orim::runner
