// The update loop: the start-up step (a trial of a new version, or the
// report of a rollback), checks on a jittered schedule, the wait for an
// idle moment and the swap; ApplyNow; the owner's notices.
#include <random>

#include "base/strings.h"
#include "selfupdate/internal.h"
#include "selfupdate/notices.h"
#include "selfupdate/selfupdate.h"

namespace orim::selfupdate {
namespace {

// Converts the nanosecond fields of Timing to the wall clock's own duration, cutting off whatever
// is finer than that clock's tick.
template <class D>
Clock::duration Dur(D d) {
  return std::chrono::duration_cast<Clock::duration>(d);
}

void WaitForEnd(const base::Context& ctx) {
  while (!ctx.Done()) (void)base::Sleep(ctx, std::chrono::hours(24));
}

// Uniform in [0, 1). One generator serves the whole process, and the lock is needed because a
// standard engine may not be used from two threads at once.
double SystemRand() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace

std::chrono::nanoseconds Updater::jitter(std::chrono::nanoseconds d) const {
  const double u = opts_.Rand ? opts_.Rand() : SystemRand();
  // Maps u from [0, 1) to a shift between -10 % and +10 % of d. With d = 6 h, u = 0.5 leaves 6 h,
  // and u = 0.75 adds 5 %, giving 6 h 18 min.
  return d + std::chrono::nanoseconds(static_cast<int64_t>((2 * u - 1) * 0.1 * static_cast<double>(d.count())));
}

std::unique_ptr<base::Ticker> Updater::ticker(std::chrono::nanoseconds period) const {
  if (opts_.Tickers) return opts_.Tickers(std::chrono::duration_cast<base::Clock::duration>(period));
  return std::make_unique<base::PeriodTicker>(std::chrono::duration_cast<base::Clock::duration>(period));
}

// Ends the current wait, or leaves a flag for the next one. Both cases are decided under mu_, so a
// signal sent between two waits isn't lost; several before the next wait count as one.
void Updater::wake() {
  std::lock_guard lock(mu_);
  if (waiting_) {
    waiting_->Cancel();
  } else {
    wake_pending_ = true;
  }
}

// A tick or a wake-up signal: true; false once ctx has ended.
bool Updater::waitTick(const base::Context& ctx, base::Ticker& t) {
  base::Context wctx;
  {
    std::lock_guard lock(mu_);
    if (wake_pending_) {
      wake_pending_ = false;
      return !ctx.Done();
    }
    // A child context, so that wake() ends this one wait and not the caller's ctx. It is published
    // under the same lock as the flag test; otherwise a signal could fall between the two.
    auto [c, cancel] = ctx.WithCancel();
    wctx = c;
    waiting_ = cancel;
  }
  (void)t.Wait(wctx);
  {
    std::lock_guard lock(mu_);
    // A signal that lands after the wait ended but before this lock cancels a finished wait.
    // Nothing is lost, because ApplyNow sets staged_ before it calls wake() and the loop looks at
    // staged_ right after this returns.
    waiting_.reset();
    wake_pending_ = false;
  }
  return !ctx.Done();
}

// Takes the record out under the lock and deletes the file after it, so that no disk work runs
// with mu_ held.
void Updater::dropStaged() {
  std::optional<StagedUpdate> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(staged_);
    staged_.reset();
  }
  if (old) old->Staged.Remove();
}

// Tells the owner of a failure unless it equals the last one reported, so a retry that fails the
// same way stays quiet. The text includes the version: the same error for another version is told
// again. The lock is released before the hook runs.
void Updater::reportFailure(const base::Context& ctx, const Hooks& hooks, const std::string& version,
                            const std::string& err) {
  const std::string text = version + ": " + err;
  {
    std::lock_guard lock(mu_);
    if (text == last_failure_) return;
    last_failure_ = text;
  }
  if (!hooks.Notify) return;
  hooks.Notify(ctx, notices::FailedTitle(version), notices::FailedBody(version, Current(), err));
}

Result<void> Updater::offUnconfigured(const base::Context& ctx) {
  opts_.Logf("update: updates aren't configured in this build (no release key); the updater is off");
  WaitForEnd(ctx);
  return Ok();
}

Result<void> Updater::Run(const base::Context& ctx, const Hooks& hooks) {
  // Runs before the tests for platform and key, so that a marker left by a swap is dealt with even
  // where the updater is off. Its errors, such as kErrUnhealthy after a failed trial, end Run.
  TRY(startup(ctx, hooks));
  if (!Supported()) {
    opts_.Logf(fmt::format("update: automatic updates are not supported on {}", opts_.OS));
    WaitForEnd(ctx);
    return Ok();
  }
  // No key text: off from the start. A text that is not a key is found
  // when the first check is due, where the key is parsed.
  if (key_pem_.empty()) return offUnconfigured(ctx);
  if (auto running = release::ParseRunning(opts_.Current); !running) {
    opts_.Logf(fmt::format("update: {}; the updater is off", running.error().What()));
    WaitForEnd(ctx);
    return Ok();
  }
  const Timing& t = opts_.Timing;
  const double u = opts_.Rand ? opts_.Rand() : SystemRand();
  // A uniform point between FirstMin and FirstMax: with 2 and 10 min, u = 0.25 gives 2 + 0.25 * 8
  // = 4 min from now.
  Clock::time_point next =
      opts_.Clocks->Wall() + Dur(t.FirstMin) +
      Dur(std::chrono::nanoseconds(static_cast<int64_t>(u * static_cast<double>((t.FirstMax - t.FirstMin).count()))));
  auto tick = ticker(t.IdlePoll);
  for (;;) {
    if (!waitTick(ctx, *tick)) return Ok();
    // Before the test of the due time, so a staged update gets its chance on every tick and not
    // just when a check is due. After a swap this returns kErrRestarting, which ends the loop.
    TRY(waitIdle(ctx, hooks));
    if (opts_.Clocks->Wall() < next) continue;
    if (!Configured()) return offUnconfigured(ctx);
    const auto every = jitter(t.Every);
    // Set before the check, so that a disabled or successful cycle waits the full period; a failed
    // one replaces it with the shorter Retry below.
    next = opts_.Clocks->Wall() + Dur(every);
    opts_.Logf(fmt::format("update: next check in {}",
                           base::DurationText(std::chrono::round<std::chrono::seconds>(every))));
    if (hooks.Enabled && !hooks.Enabled(ctx)) {
      opts_.Logf("update: automatic updates are off; not checking");
      continue;
    }
    if (checkCycle(ctx, hooks)) next = opts_.Clocks->Wall() + Dur(jitter(t.Retry));
  }
}

// True asks the loop for an early retry: the check or the staging failed. While an update is
// already staged no new check is made.
bool Updater::checkCycle(const base::Context& ctx, const Hooks& hooks) {
  {
    std::lock_guard lock(mu_);
    if (staged_) return false;
  }
  opts_.Logf(fmt::format("update: checking for a newer release (running {})", Current()));
  auto r = Check(ctx);
  if (!r) {
    opts_.Logf(fmt::format("update: check: {}", r.error().What()));
    // A missing key won't appear by trying again, so this error keeps the normal period.
    return !Is(r.error(), kErrNotConfigured);
  }
  if (!*r) {
    opts_.Logf(fmt::format("update: {} is the newest release", Current()));
    return false;
  }
  const Offer& offer = **r;
  const std::string version = offer.Version.String();
  opts_.Logf(fmt::format("update: {} is available (running {})", version, Current()));
  auto st = Stage(ctx, offer);
  if (!st) {
    opts_.Logf(fmt::format("update: stage {}: {}", version, st.error().What()));
    reportFailure(ctx, hooks, version, st.error().What());
    return true;
  }
  std::lock_guard lock(mu_);
  // Stage ran without the lock, so staged_ may have been filled since the test at the top.
  if (staged_ && staged_->Staged.Path != st->Path) {
    // ApplyNow staged one meanwhile: that one stays.
    st->Remove();
    return false;
  }
  staged_ = StagedUpdate{std::move(*st), false, opts_.Clocks->Wall(), false};
  return false;
}

Result<void> Updater::waitIdle(const base::Context& ctx, const Hooks& hooks) {
  // Works on a copy, since the hooks and Swap below run without the lock and ApplyNow may replace
  // staged_ meanwhile.
  std::optional<StagedUpdate> s;
  {
    std::lock_guard lock(mu_);
    if (!staged_) return Ok();
    s = *staged_;
  }
  const std::string version = s->Staged.Offer.Version.String();
  // Switching automatic updates off discards a staged update, except one the owner asked for
  // through ApplyNow (Forced).
  if (!s->Forced && hooks.Enabled && !hooks.Enabled(ctx)) {
    dropStaged();
    return Ok();
  }
  // Without an Idle hook the server counts as busy, so nothing is swapped. This also lets the
  // second question below call the hook without testing it.
  if (!hooks.Idle || !hooks.Idle()) {
    if (!s->Warned && opts_.Clocks->Wall() - s->Since >= Dur(opts_.Timing.IdleCap)) {
      {
        std::lock_guard lock(mu_);
        // Set on the shared record, not on the copy, so that later passes see it and the notice
        // goes out once per staged update.
        if (staged_) staged_->Warned = true;
      }
      if (hooks.Notify) {
        const auto hours = std::chrono::duration_cast<std::chrono::hours>(opts_.Timing.IdleCap).count();
        hooks.Notify(ctx, notices::IdleTitle(), notices::IdleBody(version, hours));
      }
    }
    return Ok();
  }
  if (hooks.BeforeSwap) {
    if (auto b = hooks.BeforeSwap(ctx); !b) {
      dropStaged();
      reportFailure(ctx, hooks, version, "backup before the update: " + b.error().What());
      return Ok();
    }
  }
  // New runs are held back from here to the exit, so that none starts
  // between the second idle answer and the restart.
  if (hooks.Hold) hooks.Hold(true);
  // The backup may have taken long enough for a run to start. The update then stays staged, and
  // the next pass goes through BeforeSwap again.
  if (!hooks.Idle()) {
    if (hooks.Hold) hooks.Hold(false);
    return Ok();
  }
  if (auto sw = Swap(s->Staged); !sw) {
    if (hooks.Hold) hooks.Hold(false);
    {
      std::lock_guard lock(mu_);
      // Swap deletes the staged file on failure, so just the record is dropped here; the path test
      // spares one that ApplyNow put in its place meanwhile.
      if (staged_ && staged_->Staged.Path == s->Staged.Path) staged_.reset();
    }
    reportFailure(ctx, hooks, version, sw.error().What());
    return Ok();
  }
  {
    std::lock_guard lock(mu_);
    staged_.reset();
  }
  opts_.Logf(fmt::format("update: {} installed over {}; restarting", version, Current()));
  // An error value used as a signal: the caller has to end the process so that the new executable
  // starts. Hold stays on until then.
  return Error(kErrRestarting, kErrRestarting.name);
}

Result<std::optional<Offer>> Updater::ApplyNow(const base::Context& ctx) {
  auto r = CheckWith(ctx, true);
  {
    std::unique_lock lock(mu_);
    // Reuses the staged update when the check failed, found nothing or found nothing newer. With
    // 1.4.0 staged, an offer of 1.4.0 forces the staged one, while 1.5.0 goes on to be downloaded.
    if (staged_ && (!r || !*r || (*r)->Version.Compare(staged_->Staged.Offer.Version) <= 0)) {
      staged_->Forced = true;
      Offer offer = staged_->Staged.Offer;
      // wake() takes mu_ itself, and the mutex is not recursive.
      lock.unlock();
      wake();
      return std::optional<Offer>(std::move(offer));
    }
  }
  if (!r) return r.error();
  if (!*r) return std::optional<Offer>();
  Staged st = TRY(Stage(ctx, **r));
  std::optional<StagedUpdate> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(staged_);
    // The returned offer is staged, not yet installed: the loop swaps it at the next idle moment.
    // If Stage fails above, the earlier staged record remains.
    staged_ = StagedUpdate{st, true, opts_.Clocks->Wall(), false};
  }
  if (old && old->Staged.Path != st.Path) old->Staged.Remove();
  wake();
  return std::optional<Offer>(st.Offer);
}

Result<void> Updater::RunOnce(const base::Context& ctx, const Hooks& hooks) {
  if (hooks.Enabled && !hooks.Enabled(ctx)) return Ok();
  (void)checkCycle(ctx, hooks);
  return waitIdle(ctx, hooks);
}

Result<void> Updater::startup(const base::Context& ctx, const Hooks& hooks) {
  // Also here: a server started without the console program's boot check.
  SweepLeftovers(opts_.StateDir, kMarkerTempPrefix);
  auto read = ReadMarker();
  if (!read) {
    opts_.Logf(fmt::format("update: marker: {}", read.error().What()));
    return Ok();
  }
  if (!*read) return Ok();
  const Marker& m = **read;
  // A pending marker for a version other than the running one starts no trial and is left in
  // place.
  if (m.State == "pending" && Current() == m.To) return trial(ctx, hooks, m);
  if (m.State == "rolledback") {
    if (auto w = WriteSkip(opts_.StateDir, m.To); !w) opts_.Logf(fmt::format("update: {}", w.error().What()));
    if (hooks.Notify) hooks.Notify(ctx, notices::FailedTitle(m.To), notices::RolledBackBody(m.To, m.Reason, m.From));
    // Cleared last, so that a stop before this point repeats the report at the next start instead
    // of losing it.
    TRY(ClearMarker());
  }
  return Ok();
}

Result<void> Updater::trial(const base::Context& ctx, const Hooks& hooks, const Marker& m) {
  const Timing& t = opts_.Timing;
  const Clock::time_point start = opts_.Clocks->Wall();
  auto tick = ticker(t.HealthPoll);
  bool streaking = false;
  Clock::time_point streak{};
  std::string last_err;
  for (;;) {
    // A shutdown during the trial leaves the marker, so the next start of this version takes the
    // trial up again with a full window.
    if (!tick->Wait(ctx) || ctx.Done()) return Ok();
    const Clock::time_point now = opts_.Clocks->Wall();
    if (now - start >= Dur(t.HealthWindow)) break;
    Result<void> h = hooks.Healthy ? hooks.Healthy(ctx) : Result<void>(Error("no health check"));
    if (ctx.Done()) return Ok();
    if (!h) {
      streaking = false;
      last_err = h.error().What();
      continue;
    }
    if (!streaking) {
      streaking = true;
      // The streak counts from its first healthy probe, and any failure restarts it. With probes
      // every 2 s and StableFor of 10 s, healthy answers from 2 s on succeed at 12 s, the sixth
      // probe.
      streak = now;
    }
    last_err.clear();
    if (now - streak >= Dur(t.StableFor)) {
      if (auto c = ClearMarker(); !c) opts_.Logf(fmt::format("update: clear marker: {}", c.error().What()));
      opts_.Logf(fmt::format("update: running {} (was {}); healthy", m.To, m.From));
      if (hooks.Notify) hooks.Notify(ctx, notices::UpdatedTitle(m.To), notices::UpdatedBody(m.From, m.To));
      return Ok();
    }
  }
  std::string reason = "no healthy answer within " +
                       base::DurationText(std::chrono::duration_cast<std::chrono::seconds>(t.HealthWindow));
  if (!last_err.empty()) reason += ": " + last_err;
  if (auto rb = Rollback(m, reason); !rb) {
    opts_.Logf(fmt::format("update: rollback failed: {}", rb.error().What()));
    // Keeps kErrUnhealthy as the cause, so a caller can still recognise the kind although the
    // rollback failed too.
    return Error(kErrGeneric, fmt::format("{} (and rolling back failed: {})", kErrUnhealthy.name, rb.error().What()),
                 Error(kErrUnhealthy, kErrUnhealthy.name));
  }
  opts_.Logf(fmt::format("update: {} unhealthy ({}); previous version restored", m.To, reason));
  return Error(kErrUnhealthy, kErrUnhealthy.name);
}

}  // namespace orim::selfupdate
