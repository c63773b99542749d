/*
 * Runs the updater's loop in virtual time, from the scheduled check through staging and swap to
 * the trial of the new version and its rollback. LoopEnv starts Run on a second thread and hands
 * it a manual ticker, movable clocks and hooks that record what they are told. A test waits until
 * the loop is waiting, moves the clock, ticks, and waits again before it looks at files, log
 * lines, notices or requests. Some tests call RunOnce on their own thread instead. The last part
 * covers the loopback health probe and the late parsing of the key.
 */
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/clocks.h"
#include "fakes/ticker.h"
#include "fakes/waitfor.h"
#include "selfupdate/fixture.h"

namespace orim::selfupdate {
namespace {

using namespace std::chrono_literals;

// The loop on a manual ticker and a clock the test moves.
struct LoopEnv : Env {
  // Shared, because the updater's ticker forwards to it while the test ticks it by hand.
  std::shared_ptr<base::ManualTicker> ticks = std::make_shared<base::ManualTicker>();
  fakes::ManualClocks clocks{Clock::now()};
  // The random number behind the jitter; 0.5 gives the middle of each range. It is read from the
  // loop's thread without a lock, so set it before Start.
  double rand = 0.5;
  // Guards notices and holds, which the hooks write from the loop's thread. The log lines have
  // their own mutex in Env.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> notices;
  // Atomic, like enabled, because tests flip it while the loop is running.
  std::atomic<bool> idle{true};
  std::atomic<bool> enabled{true};
  std::vector<bool> holds;

  std::unique_ptr<Updater> u;
  base::Context ctx;
  base::Canceller cancel;
  // A future from std::async blocks in its destructor until the thread ends. As the last member it
  // is destroyed first, so the updater and the state used by the hooks outlive Run.
  std::future<Result<void>> done;

  // The options point into this object, through &clocks and the captured this, so they must not
  // outlive it.
  Options LoopOpts(std::string current = "0.0.44") {
    Options o = Opts(std::move(current));
    o.Tickers = fakes::ForwardTo(ticks);
    o.Clocks = &clocks;
    o.Rand = [this] { return rand; };
    return o;
  }
  // By default updates are on, the agent is idle and the health check passes. BeforeSwap stays
  // unset; the backup test adds its own.
  Hooks MakeHooks() {
    Hooks h;
    h.Enabled = [this](const base::Context&) { return enabled.load(); };
    h.Idle = [this] { return idle.load(); };
    h.Healthy = [](const base::Context&) { return Ok(); };
    h.Notify = [this](const base::Context&, const std::string& title, const std::string& body) {
      std::lock_guard lock(mu);
      notices.emplace_back(title, body);
    };
    h.Hold = [this](bool on) {
      std::lock_guard lock(mu);
      holds.push_back(on);
    };
    return h;
  }
  void Start(Options o, Hooks h) {
    u = New(std::move(o));
    auto [c, k] = base::Context().WithCancel();
    ctx = c;
    cancel = k;
    // The async policy is needed: a deferred Run would not begin until done.get(), and the first
    // wait would find nobody. The hooks are copied into the lambda, so the caller's copy may go.
    done = std::async(std::launch::async, [this, h] { return u->Run(ctx, h); });
  }
  // Waits for the loop to wait again; false when Run ended instead.
  bool AwaitWait() {
    // Real time, not the manual clock: it limits how long a stuck loop can hold up the test.
    auto [c, k] = base::Context().WithTimeout(fakes::Scaled(std::chrono::seconds(60)));
    while (ticks->AwaitWait(c) == 0) {
      if (done.wait_for(0s) == std::future_status::ready) return false;
      if (c.Done()) return false;
    }
    return true;
  }
  void Advance(std::chrono::nanoseconds d) { clocks.Advance(d); }
  // One tick after moving the clock; false when Run ended.
  bool Step(std::chrono::nanoseconds d) {
    // The clock moves before the tick, so the loop wakes up to the new time. The other way round,
    // it could read the old time and find nothing due.
    Advance(d);
    ticks->Tick();
    return WaitOrEnd();
  }
  bool WaitOrEnd() {
    for (;;) {
      // Short slices, because either of two things may end the wait: the loop waits again, or Run
      // returns and will not wait any more.
      auto [c, k] = base::Context().WithTimeout(50ms);
      if (ticks->AwaitWait(c) != 0) return true;
      if (done.wait_for(0s) == std::future_status::ready) return false;
    }
  }
  Result<void> Stop() {
    cancel.Cancel();
    // get() empties the future, so it can be called once. Tests that read how Run ended through
    // done.get() don't call Stop as well.
    return done.get();
  }
  size_t Requests(std::string_view prefix) {
    size_t n = 0;
    // Each comparison adds 0 or 1. Matching by prefix lets kLatest count requests whatever their
    // query is.
    for (const auto& l : fake.Log()) n += l.starts_with(prefix);
    return n;
  }
  bool Logged(std::string_view line) {
    std::lock_guard lock(log_mu);
    // The whole line has to match, not a part of it.
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }
  size_t Notices() {
    std::lock_guard lock(mu);
    return notices.size();
  }
};

constexpr std::string_view kLatest = "/agent/releases/latest";
constexpr std::string_view kDownload = "/agent/releases/download/";

// Three random values pin both ranges. They fit 2 min + 8 min x rand for the first check and 6 h x
// (0.9 + 0.2 x rand) for the next: 0 gives 2 min and 5h24m, 0.5 gives 6 min and 6 h.
TEST(SelfupdateLoop, FirstCheckAndJitteredSchedule) {
  struct Case {
    double rand;
    std::chrono::minutes first;
    std::string next;
  } cases[] = {{0.0, 2min, "update: next check in 5h24m0s"},
               {0.5, 6min, "update: next check in 6h0m0s"},
               {0.999999, 10min, "update: next check in 6h36m0s"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rand);
    LoopEnv env;
    env.rand = c.rand;
    env.fake.SetRelease("0.0.44", {{kLinux, Program("0.0.44")}});
    env.Start(env.LoopOpts(), env.MakeHooks());
    // The loop must be waiting before the clock moves, or the time of the first check could be
    // counted from a moment already shifted.
    ASSERT_TRUE(env.AwaitWait());
    // Poll ticks every 30 s: no request before the first check is due.
    std::chrono::nanoseconds elapsed{0};
    while (env.Requests(kLatest) == 0) {
      ASSERT_TRUE(env.Step(30s));
      elapsed += 30s;
      // One poll of slack, as a check that falls due between two ticks is seen at the later one.
      ASSERT_LE(elapsed, c.first + 30s);
    }
    EXPECT_GE(elapsed, std::chrono::nanoseconds(c.first));
    EXPECT_TRUE(env.Logged(c.next));
    EXPECT_TRUE(env.Logged("update: 0.0.44 is the newest release"));
    // The next check comes 6 h +- 10 % later.
    std::chrono::nanoseconds gap{0};
    while (env.Requests(kLatest) == 1) {
      ASSERT_TRUE(env.Step(5min));
      gap += 5min;
      // The bounds are the ends of the whole range plus one 5 min step, the same for all cases;
      // the exact delay is checked by the log line above.
      ASSERT_LE(gap, 6h + 36min + 5min);
    }
    EXPECT_GE(gap, std::chrono::nanoseconds(5h + 24min));
    // Cancelling is a normal end of Run, not an error.
    EXPECT_TRUE(env.Stop().has_value());
  }
}

// With updates switched off, the loop still polls, but it doesn't ask for releases and gives up
// what was staged.
TEST(SelfupdateLoop, OffSkipsChecksAndDropsStaged) {
  LoopEnv env;
  env.fake.SetRelease("0.0.45", {{kLinux, Program("0.0.45")}});
  env.enabled = false;
  // Puts the first check at 2 min. The five steps of 30 s below reach 2 min 30 s, so the check
  // does fall due and is passed over.
  env.rand = 0;
  env.Start(env.LoopOpts(), env.MakeHooks());
  ASSERT_TRUE(env.AwaitWait());
  // A staged update that was not forced goes at the next poll.
  const std::string staged = env.dir + "/bin/" + std::string(kTempPrefix) + "x";
  std::ofstream(staged) << "new";
  // Set while the loop is waiting. It doesn't come from ApplyNow, so nothing marks it as wanted by
  // the user.
  env.u->SetStaged(Staged{Offer{*release::ParseVersion("0.0.45"), {}, {}, {}}, staged});
  ASSERT_TRUE(env.Step(30s));
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_TRUE(env.u->LastStatus().Staged.empty());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(env.Step(30s));
  EXPECT_TRUE(env.Logged("update: automatic updates are off; not checking"));
  EXPECT_EQ(env.Requests(kLatest), 0u);
  EXPECT_EQ(ReadAll(env.dir + "/bin/orim-agent"), "old");
  EXPECT_TRUE(env.Stop().has_value());
}

// An update asked for by hand goes in even when automatic updates are off, but it too waits for a
// running job to end.
TEST(SelfupdateLoop, ApplyNowWaitsForIdleThenSwaps) {
  for (bool automatic : {true, false}) {
    SCOPED_TRACE(automatic ? "auto on" : "auto off");
    LoopEnv env;
    env.fake.SetRelease("0.0.45", {{kLinux, Program("0.0.45")}});
    env.enabled = automatic;
    env.idle = false;
    env.Start(env.LoopOpts(), env.MakeHooks());
    ASSERT_TRUE(env.AwaitWait());
    // Called on the test's thread: it checks and stages right here, and the swap is left to the
    // loop.
    auto offer = env.u->ApplyNow(base::Context());
    ASSERT_TRUE(offer.has_value()) << offer.error().What();
    ASSERT_TRUE(offer->has_value());
    EXPECT_EQ((*offer)->Version.String(), "0.0.45");
    // The wake-up signal runs an idle pass at once: a run is live, so
    // nothing happens.
    ASSERT_TRUE(env.WaitOrEnd());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(env.Step(30s));
    EXPECT_EQ(ReadAll(env.dir + "/bin/orim-agent"), "old");
    EXPECT_EQ(env.u->LastStatus().Staged, "0.0.45");
    // Applying the same version again downloads nothing.
    auto again = env.u->ApplyNow(base::Context());
    ASSERT_TRUE(again.has_value() && again->has_value());
    // Still the one download of the first call: the staged file is used again.
    EXPECT_EQ(env.Requests(kDownload), 1u);
    ASSERT_TRUE(env.WaitOrEnd());
    // The run ends: the next poll swaps and asks for a restart.
    env.idle = true;
    env.Advance(30s);
    env.ticks->Tick();
    // Step isn't used for this tick, because Run is expected to end. Its error is how it asks the
    // caller for a restart.
    auto r = env.done.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), kErrRestarting));
    EXPECT_EQ(ReadAll(env.dir + "/bin/orim-agent"), Program("0.0.45"));
    // The replaced program is kept as .prev, which is what a rollback needs.
    EXPECT_EQ(ReadAll(env.dir + "/bin/orim-agent.prev"), "old");
    EXPECT_TRUE(env.Logged("update: 0.0.45 installed over 0.0.44; restarting"));
    // Hold was called once, with true, and not released: the passes that found a run active didn't
    // call it, and after the swap the process is about to restart.
    EXPECT_EQ(env.holds, std::vector<bool>{true});
  }
}

// A failure that repeats on each check would flood the owner, so the same one is reported once.
TEST(SelfupdateLoop, RepeatedStagingFailureAlertsOnce) {
  LoopEnv env;
  env.fake.SetRelease("0.0.45", {{kLinux, Program("0.0.45")}});
  env.fake.Reply(std::string(kDownload) + "0.0.45/kelmo-agent_linux_amd64", fakes::HttpReply{.status = 403});
  auto u = New(env.LoopOpts());
  Hooks h = env.MakeHooks();
  // RunOnce succeeds although staging fails; the failure reaches the owner as a notice. With no
  // second thread here, notices can be read without the lock.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(u->RunOnce(base::Context(), h).has_value());
  ASSERT_EQ(env.Notices(), 1u);
  EXPECT_EQ(env.notices[0].first, "رفتن به نسخهٔ 0.0.45 ناموفق بود");
  // The body has a Persian text first and the English one after the blank line.
  EXPECT_NE(env.notices[0].second.find("\n\nMoving to 0.0.45 failed; the current version (0.0.44) keeps running."),
            std::string::npos);
  // Another failure is another alert.
  env.fake.Reply(std::string(kDownload) + "0.0.45/kelmo-agent_linux_amd64", fakes::HttpReply{.status = 404});
  ASSERT_TRUE(u->RunOnce(base::Context(), h).has_value());
  EXPECT_EQ(env.Notices(), 2u);
  // Off: RunOnce does nothing.
  env.enabled = false;
  // Remembered, because the checks above have already made requests.
  const size_t before = env.Requests(kLatest);
  ASSERT_TRUE(u->RunOnce(base::Context(), h).has_value());
  EXPECT_EQ(env.Requests(kLatest), before);
}

// Two ways in which a staged update can get stuck: the agent doesn't become idle, or the backup
// before the swap fails.
TEST(SelfupdateLoop, BackupFailureDropsAndIdleCapWarnsOnce) {
  LoopEnv env;
  env.fake.SetRelease("0.0.45", {{kLinux, Program("0.0.45")}});
  auto u = New(env.LoopOpts());
  Hooks h = env.MakeHooks();
  env.idle = false;
  ASSERT_TRUE(u->RunOnce(base::Context(), h).has_value());
  EXPECT_EQ(u->LastStatus().Staged, "0.0.45");
  // One hour past the 24 hours named in the notice. Two passes follow, and the second must not
  // warn again.
  env.Advance(25h);
  ASSERT_TRUE(u->RunOnce(base::Context(), h).has_value());
  ASSERT_TRUE(u->RunOnce(base::Context(), h).has_value());
  ASSERT_EQ(env.Notices(), 1u);
  EXPECT_EQ(env.notices[0].first, "به‌روزرسانی خودکار منتظر بیکار شدن است");
  EXPECT_NE(env.notices[0].second.find("but a run has been active for 24 hours"), std::string::npos);
  // A failing backup drops the staged update and tells the owner.
  env.idle = true;
  // An error from this hook stops the swap, so the old program is still in place at the end.
  h.BeforeSwap = [](const base::Context&) -> Result<void> { return Error("disk full"); };
  ASSERT_TRUE(u->RunOnce(base::Context(), h).has_value());
  EXPECT_TRUE(u->LastStatus().Staged.empty());
  EXPECT_TRUE(env.Leftovers().empty());
  ASSERT_EQ(env.Notices(), 2u);
  EXPECT_NE(env.notices[1].second.find("backup before the update: disk full"), std::string::npos);
  EXPECT_EQ(ReadAll(env.dir + "/bin/orim-agent"), "old");
}

// A marker as Swap leaves it, for the trial tests.
void PendingMarker(LoopEnv& env) {
  // The contents "old" and "new" let a test tell from bin/orim-agent whether a rollback took
  // place.
  std::ofstream(env.dir + "/bin/orim-agent.prev") << "old";
  std::ofstream(env.dir + "/bin/orim-agent") << "new";
  // In the format string {{ and }} stand for single braces, and {0} is the program's path, used
  // for both prev and binary. Write the marker before Start, and run as 0.0.45, the version in its
  // "to".
  std::ofstream(env.dir + "/state/pending.json")
      << fmt::format(R"({{"state":"pending","from":"0.0.44","to":"0.0.45","prev":"{0}.prev","binary":"{0}",)"
                     R"("swapped":"2026-01-02T03:04:05Z","starts":1}})",
                     env.dir + "/bin/orim-agent");
}

// The new version has to stay healthy for 10 s before the update counts as done and the marker
// goes.
TEST(SelfupdateTrial, HealthyClearsMarkerWithOneNotice) {
  LoopEnv env;
  PendingMarker(env);
  env.Start(env.LoopOpts("0.0.45"), env.MakeHooks());
  ASSERT_TRUE(env.AwaitWait());
  // 2 s polls: the first healthy answer starts the streak, 10 s later it
  // has held.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(env.Step(2s));
    EXPECT_TRUE(fs::exists(env.dir + "/state/pending.json"));
  }
  // The sixth step, at 12 s. The streak began with the answer at 2 s, so 10 s have passed only
  // now; at the fifth step it was 8 s.
  ASSERT_TRUE(env.Step(2s));
  EXPECT_FALSE(fs::exists(env.dir + "/state/pending.json"));
  ASSERT_EQ(env.Notices(), 1u);
  EXPECT_EQ(env.notices[0].first, "به نسخهٔ 0.0.45 رفتم");
  EXPECT_EQ(env.notices[0].second,
            "اوریم AI خودکار از نسخهٔ 0.0.44 به 0.0.45 به‌روز شد و سالم بالا آمد. کارهای نیمه‌کاره ادامه پیدا "
            "می‌کنند.\n\nUpdated automatically from 0.0.44 to 0.0.45; it started healthy.");
  EXPECT_TRUE(env.Logged("update: running 0.0.45 (was 0.0.44); healthy"));
  EXPECT_EQ(ReadAll(env.dir + "/bin/orim-agent"), "new");
  EXPECT_TRUE(env.Stop().has_value());
}

// A trial that doesn't pass within its window puts the old program back and makes Run return
// kErrUnhealthy.
TEST(SelfupdateTrial, UnhealthyRollsBackWithLastError) {
  struct Case {
    std::string name;
    bool hook;
    std::string reason;
  } cases[] = {{"failing probe", true, "no healthy answer within 1m0s: GET /health: HTTP 500"},
               {"no probe", false, "no healthy answer within 1m0s: no health check"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopEnv env;
    PendingMarker(env);
    Options o = env.LoopOpts("0.0.45");
    o.Timing.HealthWindow = 1min;
    Hooks h = env.MakeHooks();
    int probes = 0;
    h.Healthy = [&probes](const base::Context&) -> Result<void> {
      // A healthy answer now and then never holds for 10 s.
      if (++probes % 3 == 0) return Ok();
      return Error("GET /health: HTTP 500");
    };
    // Without a hook there is no proof of health, and the trial fails in the same way.
    if (!c.hook) h.Healthy = nullptr;
    env.Start(o, h);
    ASSERT_TRUE(env.AwaitWait());
    // Steps until Run ends by itself; Step returns false then.
    while (env.Step(2s)) {
    }
    auto r = env.done.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), kErrUnhealthy));
    EXPECT_EQ(ReadAll(env.dir + "/bin/orim-agent"), "old");
    auto m = env.u->ReadMarker();
    ASSERT_TRUE(m.has_value() && m->has_value());
    // The marker is rewritten, not deleted, so that the next start can read the reason.
    EXPECT_EQ((*m)->State, "rolledback");
    EXPECT_EQ((*m)->Reason, c.reason);
    // No notice from the version that failed; the old one reports the rollback when it starts.
    EXPECT_EQ(env.Notices(), 0u);
  }
}

// Stopping in the middle of a trial is no verdict on the new version. The marker stays the same to
// the byte, its start count included, so the next start finds the trial still open.
TEST(SelfupdateTrial, CancelLeavesMarker) {
  LoopEnv env;
  PendingMarker(env);
  const std::string before = ReadAll(env.dir + "/state/pending.json");
  env.Start(env.LoopOpts("0.0.45"), env.MakeHooks());
  ASSERT_TRUE(env.AwaitWait());
  ASSERT_TRUE(env.Step(2s));
  EXPECT_TRUE(env.Stop().has_value());
  EXPECT_EQ(ReadAll(env.dir + "/state/pending.json"), before);
}

// The old version is running again and finds the marker of the rollback. It tells the owner,
// writes the failed version to the skip file and deletes the marker, all before its first wait.
TEST(SelfupdateStartup, RollbackReportedOnceAndSkipped) {
  LoopEnv env;
  std::ofstream(env.dir + "/state/pending.json")
      << R"({"state":"rolledback","from":"0.0.44","to":"0.0.45","prev":"p","binary":"b",)"
         R"("swapped":"2026-01-02T03:04:05Z","starts":4,"reason":"3 starts in a row did not become healthy"})";
  // The rollback's marker write was cut short once before (a start without
  // the boot check).
  std::ofstream(env.dir + "/state/.pending-00aa11bb22cc33dd") << "{";
  env.fake.SetRelease("0.0.45", {{kLinux, Program("0.0.45")}});
  // The first check is due at 2 min, within the five steps below.
  env.rand = 0;
  env.Start(env.LoopOpts("0.0.44"), env.MakeHooks());
  ASSERT_TRUE(env.AwaitWait());
  EXPECT_FALSE(fs::exists(env.dir + "/state/pending.json"));
  EXPECT_FALSE(fs::exists(env.dir + "/state/.pending-00aa11bb22cc33dd"));
  EXPECT_EQ(ReadSkip(env.dir + "/state"), "0.0.45");
  ASSERT_EQ(env.Notices(), 1u);
  EXPECT_EQ(env.notices[0].first, "رفتن به نسخهٔ 0.0.45 ناموفق بود");
  EXPECT_EQ(env.notices[0].second,
            "نسخهٔ 0.0.45 درست بالا نیامد (3 starts in a row did not become healthy)، پس به نسخهٔ قبلی (0.0.44) "
            "برگشتم و همه‌چیز همچنان کار می‌کند.\n\nMoving to 0.0.45 failed (3 starts in a row did not become "
            "healthy); rolled back to 0.0.44.");
  // The automatic check that follows does not offer it again.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(env.Step(30s));
  EXPECT_EQ(env.Requests(kLatest), 1u);
  EXPECT_EQ(env.Requests(kDownload), 0u);
  // The service still names 0.0.45, but the skip file keeps it from being offered or downloaded.
  EXPECT_FALSE(env.u->LastStatus().Newer);
  EXPECT_TRUE(env.Stop().has_value());
  EXPECT_EQ(env.Notices(), 1u);
}

// Conditions that can be seen at the start turn the updater off with one log line and without a
// request. Stopping it is still a clean end.
TEST(SelfupdateLoop, OffWhenNotConfigured) {
  struct Case {
    std::string name;
    std::function<void(Options&)> change;
    std::string line;
  } cases[] = {
      {"windows", [](Options& o) { o.OS = "windows"; }, "update: automatic updates are not supported on windows"},
      {"no key", [](Options& o) { o.PublicKey = ""; },
       "update: updates aren't configured in this build (no release key); the updater is off"},
      {"dev", [](Options& o) { o.Current = "dev"; },
       "update: release: this is a development build (dev); the updater is off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopEnv env;
    Options o = env.LoopOpts();
    c.change(o);
    env.Start(o, env.MakeHooks());
    (void)fakes::WaitFor([&] { return env.Logged(c.line); }, 30s, c.line);
    EXPECT_TRUE(env.Stop().has_value());
    EXPECT_TRUE(env.fake.Log().empty());
  }
}

}  // namespace
}  // namespace orim::selfupdate

namespace orim::selfupdate {
namespace {

// The trial's probe: /health must answer 200, then / below 400 (a redirect
// is taken as the answer); a build without a UI asks /health only.
TEST(SelfupdateHealth, LoopbackProbe) {
  struct Case {
    std::string name;
    int health, root;
    bool check_root;
    std::string err;  // empty: healthy
  } cases[] = {
      {"healthy", 200, 200, true, ""},
      {"root redirects", 200, 302, true, ""},
      {"root missing", 200, 404, true, "GET /: HTTP 404"},
      {"root missing, no UI", 200, 404, false, ""},
      {"health fails", 503, 200, true, "GET /health: HTTP 503"},
      {"health redirects", 301, 200, false, "GET /health: HTTP 301"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::HttpServer srv([&](const fakes::HttpRequest& r) {
      fakes::HttpReply reply;
      reply.status = r.target == "/health" ? c.health : c.root;
      // The target exists on this server and answers with the root status. In the case where
      // /health redirects, a probe that followed would get 200 and call it healthy; the expected
      // HTTP 301 shows that it doesn't follow.
      if (reply.status >= 300 && reply.status < 400) reply.headers = {{"Location", "/elsewhere"}};
      return reply;
    });
    // The base address ends in a slash, yet the server must see exactly /health. The probe has the
    // same form as Hooks::Healthy.
    auto probe = LoopbackHealth(srv.URL("/"), c.check_root);
    auto r = probe(base::Context());
    if (c.err.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().What();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().What(), c.err);
    }
  }
}

// The release key is parsed when something first needs it, not at the
// start (OpenSSL's set-up stays out of an idle server): a text that is not
// a key lets the loop wait like a configured one, and turns it off when its
// first check is due, before any request.
TEST(SelfupdateLoop, KeyParsedWhenTheFirstCheckIsDue) {
  const std::string off = "update: updates aren't configured in this build (no release key); the updater is off";
  LoopEnv env;
  Options o = env.LoopOpts();
  o.PublicKey = "not a key";
  env.Start(o, env.MakeHooks());
  ASSERT_TRUE(env.AwaitWait());
  // At 5 min the bad key hasn't been noticed yet, and the loop waits as usual.
  ASSERT_TRUE(env.Step(5min));  // the first check is due at 6 min
  EXPECT_FALSE(env.Logged(off));
  env.Advance(1min);
  // Now at 6 min, the check is due. The tick is sent without waiting for another wait, since the
  // loop is expected to turn itself off; the log line shows when it has.
  env.ticks->Tick();
  EXPECT_TRUE(fakes::WaitFor([&] { return env.Logged(off); }, 30s, off));
  EXPECT_TRUE(env.Stop().has_value());
  EXPECT_TRUE(env.fake.Log().empty());
}

}  // namespace
}  // namespace orim::selfupdate
