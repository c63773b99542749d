// The update ledger, and Run on the fake Bot API: polling offsets, the kept
// ids across a restart, poll failures and the per-chat lanes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <random>
#include <set>
#include <thread>

#include "bridges/ledger.h"
#include "bridges/telegram.h"
#include "fakes/botapi/botapi.h"
#include "fakes/waitfor.h"
#include "fixture.h"

namespace orim::bridges {
namespace {

using fakes::BotReply;
using fakes::FakeBotAPI;
using testing::LogLines;
using testing::RecordingHost;

TEST(Offsets, SlowUpdatePinsTheOffsetAndKeepsWhatFinishedAfterIt) {
  Offsets o;
  EXPECT_EQ(o.Next(), 0);
  ASSERT_TRUE(o.Start(10));
  ASSERT_TRUE(o.Start(11));
  EXPECT_FALSE(o.Start(11));
  o.Served({10, 11});
  EXPECT_EQ(o.Next(), 10);
  EXPECT_TRUE(o.Done(11));
  EXPECT_EQ(o.Kept(), (std::vector<int64_t>{11}));
  EXPECT_FALSE(o.Confirm(10));
  EXPECT_TRUE(o.Known(10));
  EXPECT_TRUE(o.Known(11));
  EXPECT_FALSE(o.Done(10));  // 10 had nothing older in flight
  EXPECT_EQ(o.Next(), 12);
  EXPECT_TRUE(o.Confirm(12));
  EXPECT_TRUE(o.Kept().empty());
  EXPECT_TRUE(o.Known(11));  // still handled, only no longer kept
}

TEST(Offsets, SavedIdsOnceAndTheBoundOfHandled) {
  Offsets o({11, 12, 11});
  EXPECT_EQ(o.Kept(), (std::vector<int64_t>{11, 12}));
  EXPECT_TRUE(o.Known(11));
  EXPECT_FALSE(o.Start(12));
  EXPECT_TRUE(o.Start(10));

  Offsets b;
  for (int64_t id = 1; id <= 1001; ++id) {
    ASSERT_TRUE(b.Start(id));
    (void)b.Done(id);
  }
  (void)b.Done(1001);  // twice: not appended again
  EXPECT_FALSE(b.Known(1));
  EXPECT_TRUE(b.Known(2));
  EXPECT_TRUE(b.Known(1001));
}

TEST(Offsets, HandledKeepsEveryIdAboveAPinnedUpdate) {
  Offsets o;
  ASSERT_TRUE(o.Start(1));
  for (int64_t id = 2; id <= 1500; ++id) {
    ASSERT_TRUE(o.Start(id));
    (void)o.Done(id);
  }
  // The platform delivers 2.. again as long as 1 is in flight.
  for (int64_t id = 2; id <= 1500; ++id) ASSERT_TRUE(o.Known(id)) << id;
  (void)o.Done(1);
  ASSERT_TRUE(o.Start(1501));
  (void)o.Done(1501);
  EXPECT_FALSE(o.Known(2));
}

// The ledger's rules written out plainly, to hold the ledger against.
struct PlainLedger {
  int64_t offset = 0;
  int64_t confirmed = 0;
  std::set<int64_t> inflight;
  std::vector<int64_t> handled;
  std::vector<int64_t> kept;
  static bool has(const std::vector<int64_t>& v, int64_t id) { return std::find(v.begin(), v.end(), id) != v.end(); }
  bool Known(int64_t id) const { return inflight.contains(id) || has(handled, id); }
  bool Start(int64_t id) {
    if (Known(id)) return false;
    inflight.insert(id);
    return true;
  }
  bool recompute() {
    std::vector<int64_t> next;
    for (int64_t b : handled) {
      if (b >= confirmed && (has(kept, b) || (!inflight.empty() && *inflight.begin() < b))) next.push_back(b);
    }
    if (next == kept) return false;
    kept = next;
    return true;
  }
  bool Done(int64_t id) {
    inflight.erase(id);
    if (!has(handled, id)) handled.push_back(id);
    const int64_t pinned = inflight.empty() ? 0 : *inflight.begin();
    while (handled.size() > Offsets::kMaxHandled) {
      auto it = handled.begin();
      if (pinned != 0) it = std::find_if(handled.begin(), handled.end(), [&](int64_t h) { return h < pinned; });
      if (it == handled.end()) break;
      handled.erase(it);
    }
    return recompute();
  }
  bool Confirm(int64_t o) {
    confirmed = o;
    return recompute();
  }
  int64_t Next() const { return inflight.empty() ? offset : *inflight.begin(); }
};

// Random runs of starts (mostly rising ids, some repeats and stragglers),
// out-of-order finishes, repeated finishes and confirms, long enough to pass
// the bound of handled ids: every answer and the kept list agree with the
// plain rules, and the count of changes moves with every reported change.
TEST(Offsets, AgreesWithThePlainRulesOnRandomRuns) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    Offsets o;
    PlainLedger want;
    int64_t top = 0;
    uint64_t changes = o.Changes();
    // Every fourth run confirms nothing, so that kept ids live until the
    // bound of handled ids pushes them out.
    const bool holdKept = seed % 4 == 0;
    const int steps = seed % 3 == 0 || holdKept ? 4000 : 600;
    for (int step = 0; step < steps; ++step) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " step " << step);
      const uint32_t pick = rng() % 100;
      bool changed = false;
      bool reported = false;
      uint64_t at = 0;
      if (pick < 40) {
        // Rising ids skip one now and then, so that a straggler may be an id
        // never seen, below the oldest in flight.
        int64_t id = 0;
        if (rng() % 10 == 0 && top > 6) {
          id = top - static_cast<int64_t>(rng() % 6);
        } else {
          top += rng() % 4 == 0 ? 2 : 1;
          id = top;
        }
        ASSERT_EQ(o.Start(id), want.Start(id));
        o.Served({id});
        want.offset = std::max(want.offset, id + 1);
      } else if (pick < 85 && !want.inflight.empty()) {
        // Mostly not the oldest, so that later ids finish first.
        auto it = want.inflight.begin();
        std::advance(it, rng() % want.inflight.size());
        const int64_t id = *it;
        reported = true;
        changed = want.Done(id);
        ASSERT_EQ(o.Done(id, &at), changed);
      } else if (pick < 90 && !want.handled.empty()) {
        const int64_t id = want.handled[rng() % want.handled.size()];
        reported = true;
        changed = want.Done(id);
        ASSERT_EQ(o.Done(id, &at), changed);
      } else {
        const int64_t off = holdKept ? 0 : want.Next() - static_cast<int64_t>(rng() % 3);
        reported = true;
        changed = want.Confirm(off);
        ASSERT_EQ(o.Confirm(off, &at), changed);
      }
      ASSERT_EQ(o.Kept(), want.kept);
      ASSERT_EQ(o.Next(), want.Next());
      if (reported && changed) {
        ASSERT_EQ(at, changes + 1);
        ++changes;
      }
      ASSERT_EQ(o.Changes(), changes);
      const int64_t probe = top > 0 ? 1 + static_cast<int64_t>(rng() % top) : 1;
      ASSERT_EQ(o.Known(probe), want.Known(probe)) << probe;
    }
  }
}

// Random runs against a plain platform that answers a poll with the first
// `batch` updates from the highest offset it was told and drops everything
// below it: RepeatsAhead says a poll from Next would bring back a whole
// batch of known updates only when it would, and within one bridge instance
// (the platform's answers then all seen) whenever it would while an update
// is in flight. Restarts rebuild the ledger from its kept ids.
TEST(Offsets, RepeatsAheadFollowsWhatThePlatformWouldAnswer) {
  constexpr size_t kBatch = 5;
  for (uint32_t seed = 1; seed <= 16; ++seed) {
    std::mt19937 rng(seed);
    std::vector<int64_t> platform;  // what it holds, in id order
    int64_t floor = 0;
    int64_t nextID = 1;
    auto answer = [&](int64_t from) {
      std::vector<int64_t> out;
      for (int64_t id : platform) {
        if (id >= std::max(floor, from) && out.size() < kBatch) out.push_back(id);
      }
      return out;
    };
    auto o = std::make_unique<Offsets>();
    std::set<int64_t> inflight;  // started and not done, as the lanes hold them
    bool restarted = false;
    int predicted = 0;
    for (int step = 0; step < 3000; ++step) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " step " << step);
      const auto peek = answer(o->Next());
      const bool wholeKnown = peek.size() == kBatch &&
                              std::all_of(peek.begin(), peek.end(), [&](int64_t id) { return o->Known(id); });
      const bool said = o->RepeatsAhead(kBatch);
      if (said) {
        ++predicted;
        ASSERT_TRUE(wholeKnown);
      } else if (!restarted && o->OldestInflight() != 0) {
        ASSERT_FALSE(wholeKnown);
      }
      const uint32_t pick = rng() % 100;
      if (pick < 25) {
        for (uint32_t n = 1 + rng() % 4; n > 0; --n) platform.push_back(nextID++);
      } else if (pick < 55) {
        // A poll from Next, or past what was served, as the loop asks.
        const int64_t from = rng() % 4 == 0 ? o->ServedOffset() : o->Next();
        floor = std::max(floor, from);
        std::erase_if(platform, [&](int64_t id) { return id < floor; });
        const auto got = answer(from);
        (void)o->Confirm(from);
        for (int64_t id : got) {
          if (!o->Start(id)) continue;
          // Some are handled at once, on the poll task.
          if (rng() % 5 == 0) {
            (void)o->Done(id);
          } else {
            inflight.insert(id);
          }
        }
        if (!got.empty()) o->Served(got);
      } else if (pick < 97) {
        if (inflight.empty()) continue;
        // Mostly not the oldest, so that the offset stays pinned.
        auto it = inflight.begin();
        if (inflight.size() > 1 && rng() % 4 != 0) std::advance(it, 1 + rng() % (inflight.size() - 1));
        (void)o->Done(*it);
        inflight.erase(it);
      } else {
        o = std::make_unique<Offsets>(o->Kept());
        inflight.clear();
        restarted = true;
      }
    }
    EXPECT_GT(predicted, 0);
  }

  // After a restart the saved ids above what this instance was served do
  // not count: the platform holds 1..10 and answered 1..5, 6 is unknown.
  Offsets o({3, 7, 8, 9, 10});
  o.Confirm(0);
  for (int64_t id : {1, 2, 4, 5}) ASSERT_TRUE(o.Start(id));
  o.Served({1, 2, 3, 4, 5});
  (void)o.Done(1);
  (void)o.Done(2);
  ASSERT_EQ(o.Next(), 4);
  EXPECT_FALSE(o.RepeatsAhead(kBatch));
  EXPECT_TRUE(o.RepeatsAhead(2));
}

// Lanes that finish side by side behind a pinned update: whenever done()
// returns, the saved state already holds the id it kept, however the saves
// of the lanes were shared.
TEST(Offsets, EveryKeptIdIsSavedBeforeItsDoneReturns) {
  RecordingHost host;
  auto t = NewTelegram(&host, "telegram");
  t->b.Logf = [](std::string_view) {};
  Offsets& o = t->ledger();
  ASSERT_TRUE(o.Start(1));  // in flight all along
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  for (int64_t id = 2; id < 2 + kThreads * kEach; ++id) ASSERT_TRUE(o.Start(id));
  std::atomic<int> missing{0};
  std::vector<std::thread> lanes;
  for (int k = 0; k < kThreads; ++k) {
    lanes.emplace_back([&, k] {
      for (int i = 0; i < kEach; ++i) {
        const int64_t id = 2 + k + static_cast<int64_t>(i) * kThreads;
        t->done(id);
        auto v = json::ParseJSON(host.State("telegram"));
        const json::Value handled = v ? v->Val("handled") : json::Value();
        bool found = false;
        if (const json::List* l = handled.IfList()) {
          for (const json::Value& h : *l) found = found || h.Int() == id;
        }
        if (!found) missing.fetch_add(1);
      }
    });
  }
  for (auto& th : lanes) th.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(o.Kept().size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_LE(host.Saves(), static_cast<size_t>(kThreads * kEach));
}

// A host whose saves wait at a gate while it is shut.
class GatedHost : public RecordingHost {
 public:
  void SaveState(const std::string& name, const json::Value& value) override {
    {
      std::unique_lock lock(gateMu_);
      ++entered_;
      gateCv_.notify_all();
      gateCv_.wait(lock, [&] { return !shut_; });
    }
    RecordingHost::SaveState(name, value);
  }
  void Shut(bool shut) {
    std::lock_guard lock(gateMu_);
    shut_ = shut;
    gateCv_.notify_all();
  }
  // The saves begun so far.
  int Entered() {
    std::lock_guard lock(gateMu_);
    return entered_;
  }

 private:
  std::mutex gateMu_;
  std::condition_variable gateCv_;
  bool shut_ = false;
  int entered_ = 0;
};

// A kept id that a finished save holds is saved: the done of its lane
// returns without waiting for a save begun after that one, however long
// that save takes.
TEST(Offsets, AKeptIdAlreadySavedDoesNotWaitForALaterSave) {
  GatedHost host;
  auto t = NewTelegram(&host, "telegram");
  t->b.Logf = [](std::string_view) {};
  Offsets& o = t->ledger();
  ASSERT_TRUE(o.Start(1));
  ASSERT_TRUE(o.Start(2));
  uint64_t change = 0;
  ASSERT_TRUE(o.Done(2, &change));
  t->save();  // holds 2
  host.Shut(true);
  std::thread later([&] { t->save(); });
  ASSERT_TRUE(fakes::WaitFor([&] { return host.Entered() == 2; }, std::chrono::seconds(30), "the later save"));
  std::atomic<bool> back{false};
  std::thread lane([&] {
    t->saveCovering(change);
    back.store(true);
  });
  EXPECT_TRUE(fakes::WaitFor([&] { return back.load(); }, std::chrono::seconds(30), "the lane's done"));
  host.Shut(false);
  later.join();
  lane.join();
  EXPECT_EQ(host.Saves(), 2u);
}

// Lanes that finish while a save is under way share the next save, which
// runs once that one is through and holds every id they kept; each done
// returns once it is saved.
TEST(Offsets, LanesThatFinishDuringASaveShareTheNext) {
  GatedHost host;
  auto t = NewTelegram(&host, "telegram");
  t->b.Logf = [](std::string_view) {};
  Offsets& o = t->ledger();
  for (int64_t id = 1; id <= 4; ++id) ASSERT_TRUE(o.Start(id));
  host.Shut(true);
  std::thread first([&] { t->done(2); });
  ASSERT_TRUE(fakes::WaitFor([&] { return host.Entered() == 1; }, std::chrono::seconds(30), "the first save"));
  std::atomic<int> back{0};
  std::vector<std::thread> lanes;
  for (int64_t id : {3, 4}) {
    lanes.emplace_back([&, id] {
      t->done(id);
      back.fetch_add(1);
    });
  }
  ASSERT_TRUE(fakes::WaitFor([&] { return o.Kept().size() == 3; }, std::chrono::seconds(30), "the kept ids"));
  EXPECT_EQ(back.load(), 0);
  host.Shut(false);
  first.join();
  for (auto& th : lanes) th.join();
  EXPECT_EQ(host.Saves(), 2u);
  std::vector<int64_t> saved;
  auto v = json::ParseJSON(host.State("telegram"));
  ASSERT_TRUE(v);
  if (const json::List* l = v->Val("handled").IfList()) {
    for (const json::Value& h : *l) saved.push_back(h.Int().value_or(0));
  }
  std::sort(saved.begin(), saved.end());
  EXPECT_EQ(saved, (std::vector<int64_t>{2, 3, 4}));
}

// A core whose chat task and task list answer and whose Chat records each
// text; a text in `hold` waits until it is released.
class PollCore : public testing::FakeCore {
 public:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> chats;
  std::set<std::string> hold;
  bool failChatTask = false;

  Result<store::Task> ChatTask(const base::Context&, AgentID) override {
    if (failChatTask) return Errorf("chat task unavailable");
    store::Task t;
    t.ID = 1;
    t.Kind = "chat";
    t.Status = "waiting";
    return t;
  }
  Result<std::vector<store::Task>> ListTasks(const base::Context&, int) override { return std::vector<store::Task>{}; }
  Result<void> Chat(const base::Context& ctx, const std::string& text, AgentID) override {
    std::unique_lock lock(mu);
    chats.push_back(text);
    cv.notify_all();
    cv.wait(lock, [&] { return !hold.contains(text) || ctx.Done(); });
    return {};
  }
  void Release(const std::string& text) {
    std::lock_guard lock(mu);
    hold.erase(text);
    cv.notify_all();
  }
  bool WaitChats(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return chats.size() >= n; });
  }
  std::vector<std::string> Chats() {
    std::lock_guard lock(mu);
    return chats;
  }
};

json::Obj Msg(int64_t chat, int64_t from, std::string text, int64_t thread = 0) {
  json::Obj m{{"message_id", 1},
              {"date", 0},
              {"chat", json::Obj{{"id", chat}, {"type", chat < 0 ? "supergroup" : "private"}}},
              {"from", json::Obj{{"id", from}, {"is_bot", false}, {"first_name", "O"}}},
              {"text", std::move(text)}};
  if (thread != 0) {
    m = m.With("message_thread_id", thread);
    m = m.With("is_topic_message", true);
  }
  return json::Obj{{"message", m}};
}

class PollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.endpoint = api_.Base();
    host_.core = &core_;
  }
  void TearDown() override {
    StopRun();
    made_.clear();
  }
  // The bridge lives in the fixture so that the run ends before it goes.
  Telegram* Make(std::optional<int64_t> chat = std::nullopt) {
    made_.push_back(NewTelegram(&host_, "telegram"));
    Telegram* t = made_.back().get();
    t->b.Logf = log_.Func();
    Config c;
    c.Enabled = true;
    c.Token = api_.Token();
    c.OwnerID = 7;
    c.ChatID = chat;
    EXPECT_TRUE(t->Start(ctx_, c));
    return t;
  }
  void StartRun(Telegram* t) {
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    cancel_ = cancel;
    runner_ = std::thread([this, t, ctx] { result_ = t->Run(ctx); });
  }
  void StopRun() {
    if (!runner_.joinable()) return;
    cancel_.Cancel();
    {
      std::lock_guard lock(core_.mu);
      core_.hold.clear();
      core_.cv.notify_all();
    }
    runner_.join();
  }
  bool PolledFrom(int64_t offset) {
    return api_.WaitFor([&](const std::vector<fakes::BotCall>& calls) {
      for (const auto& c : calls) {
        if (c.Method == "getUpdates" && c.Params.Val("offset").Int().value_or(0) == offset) return true;
      }
      return false;
    });
  }
  bool SavedHandled(const std::string& list) {
    return fakes::Poll([&] {
      std::lock_guard lock(host_.mu);
      return std::any_of(host_.saved.begin(), host_.saved.end(),
                         [&](const std::string& s) { return s.find("\"handled\":" + list) != std::string::npos; });
    }, std::chrono::seconds(30));
  }

  // Updates 10 and 11 in two topics of the forum -100, run until 11 is
  // done and saved while 10 is held in its lane.
  void SlowAndQuick() {
    auto t = Make(-100);
    core_.hold = {"slow"};
    api_.SetNextUpdateID(10);
    api_.Inject(Msg(-100, 7, "slow", 5));
    api_.Inject(Msg(-100, 7, "quick", 6));
    StartRun(t);
    ASSERT_TRUE(core_.WaitChats(2));
    EXPECT_TRUE(SavedHandled("[11]"));
  }

  FakeBotAPI api_;
  PollCore core_;
  RecordingHost host_;
  LogLines log_;
  base::Context ctx_;
  base::Canceller cancel_;
  std::thread runner_;
  Result<void> result_;
  std::vector<std::unique_ptr<Telegram>> made_;
};

TEST_F(PollTest, RunFailsWhenTheChatTaskCannotBeRead) {
  auto t = Make();
  core_.failChatTask = true;
  auto r = t->Run(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "chat task unavailable");
}

TEST_F(PollTest, SlowUpdatePinsThePollAndTheFinishedOneIsKeptAndSaved) {
  SlowAndQuick();
  api_.ClearLog();
  ASSERT_TRUE(PolledFrom(10));
  core_.Release("slow");
  ASSERT_TRUE(PolledFrom(12));
  api_.Inject(Msg(-100, 7, "next", 5));  // the poll from 12 returns
  EXPECT_TRUE(SavedHandled("[]"));
  ASSERT_TRUE(core_.WaitChats(3));
  auto seen = core_.Chats();  // no repeat handled again; the two topics ran side by side
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"next", "quick", "slow"}));
}

TEST_F(PollTest, AFullBatchOfRepeatsBehindAPinnedUpdateAsksPastIt) {
  auto t = Make(-100);
  core_.hold = {"pinned"};
  api_.Inject(Msg(-100, 7, "pinned", 5));
  for (int i = 2; i <= 100; ++i) api_.Inject(Msg(-100, 7, fmt::format("m{}", i), 6));
  StartRun(t);
  ASSERT_TRUE(core_.WaitChats(100));
  ASSERT_TRUE(PolledFrom(101));
  EXPECT_TRUE(log_.Has("telegram: 100 repeated updates behind update 1; polling from 101"));
  EXPECT_EQ(core_.Chats().size(), 100u);
  // The ledger knew the answer of a poll from 1 (the batch in hand): the
  // poll past it came right after the first.
  std::vector<int64_t> offsets;
  for (const auto& c : api_.Calls("getUpdates")) offsets.push_back(c.Params.Val("offset").Int().value_or(0));
  ASSERT_GE(offsets.size(), 2u);
  EXPECT_EQ(offsets[0], 0);
  EXPECT_EQ(offsets[1], 101);
}

TEST_F(PollTest, AfterARestartAKeptUpdateIsNotHandledAgain) {
  host_.state = R"({"handled":[11]})";
  auto t = Make();
  api_.SetNextUpdateID(10);
  api_.Inject(Msg(7, 7, "ten"));
  api_.Inject(Msg(7, 7, "eleven"));
  api_.Inject(Msg(7, 7, "twelve"));
  StartRun(t);
  ASSERT_TRUE(core_.WaitChats(2));
  ASSERT_TRUE(PolledFrom(13));
  EXPECT_EQ(core_.Chats(), (std::vector<std::string>{"ten", "twelve"}));
}

// A crash while update 10 is held in its lane and 11, of another topic,
// is done: a fresh bridge over the state saved by then, to which the
// platform delivers both again (its offset is still 10), handles 10 again
// and not 11, whose done returned only once the state held it.
TEST_F(PollTest, AfterACrashTheUpdateInFlightIsHandledAgainAndTheDoneOneIsNot) {
  SlowAndQuick();
  std::string saved;
  {
    std::lock_guard lock(host_.mu);
    saved = host_.state;
  }

  FakeBotAPI api;
  PollCore core;
  RecordingHost host;
  host.endpoint = api.Base();
  host.core = &core;
  host.state = saved;
  auto again = NewTelegram(&host, "telegram");
  again->b.Logf = [](std::string_view) {};
  Config cfg;
  cfg.Enabled = true;
  cfg.Token = api.Token();
  cfg.OwnerID = 7;
  cfg.ChatID = -100;
  ASSERT_TRUE(again->Start(ctx_, cfg));
  api.SetNextUpdateID(10);
  api.Inject(Msg(-100, 7, "slow", 5));
  api.Inject(Msg(-100, 7, "quick", 6));
  auto [run, cancel] = base::Context::Background().WithCancel();
  std::thread runner([&, run = run] { (void)again->Run(run); });
  // Polled from 12: 10 was handled and 11 passed over.
  const bool through = api.WaitFor([&](const std::vector<fakes::BotCall>& calls) {
    return std::any_of(calls.begin(), calls.end(), [&](const fakes::BotCall& c) {
      return c.Method == "getUpdates" && c.Params.Val("offset").Int().value_or(0) == 12;
    });
  });
  cancel.Cancel();
  runner.join();
  EXPECT_TRUE(through);
  EXPECT_EQ(core.Chats(), (std::vector<std::string>{"slow"}));
}

TEST_F(PollTest, OneChatInOrderWhileAnotherChatAndAnotherTopicGoOn) {
  auto t = Make(-100);
  core_.hold = {"a1"};
  api_.Inject(Msg(-100, 7, "a1", 5));
  api_.Inject(Msg(-100, 7, "a2", 5));
  api_.Inject(Msg(-100, 7, "b1", 6));
  api_.Inject(Msg(7, 7, "dm"));
  StartRun(t);
  ASSERT_TRUE(core_.WaitChats(3));
  auto seen = core_.Chats();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "a2"), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "b1"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "dm"), 1);
  core_.Release("a1");
  ASSERT_TRUE(core_.WaitChats(4));
  seen = core_.Chats();
  EXPECT_EQ(seen.back(), "a2");
}

// On a platform slow to answer, the 👀 of messages in many topics go out
// side by side: all eight are asked for before the first is answered (one
// at a time they would take 8 x 3 s), by more senders as reactions wait and
// by the lanes whose handling is through and that need their own.
TEST_F(PollTest, ReactionsToASlowPlatformGoOutSideBySide) {
  auto t = Make(-100);
  fakes::BotReply slow = fakes::BotReply::OkWith(json::Value(true));
  slow.Delay = std::chrono::seconds(3);
  api_.Always("setMessageReaction", slow);
  for (int topic = 1; topic <= 8; ++topic) api_.Inject(Msg(-100, 7, fmt::format("t{}", topic), topic));
  StartRun(t);
  EXPECT_TRUE(api_.WaitCount("setMessageReaction", 8, std::chrono::milliseconds(2500)));
  ASSERT_TRUE(core_.WaitChats(8));
}

TEST_F(PollTest, TopicsOverManyPollsEachInOrderAndOnce) {
  // Five topics: 150 messages come in two polls of at most 100, the next
  // 50 once those are handled (the lanes' workers wait for them), the last
  // 50 after the workers have ended.
  auto t = Make(-100);
  int next = 0;
  auto inject = [&](int n) {
    for (int k = 0; k < n; ++k, ++next) {
      api_.Inject(Msg(-100, 7, fmt::format("t{} m{}", next % 5, next / 5), 10 + next % 5));
    }
  };
  inject(150);
  StartRun(t);
  ASSERT_TRUE(core_.WaitChats(150));
  inject(50);
  ASSERT_TRUE(core_.WaitChats(200));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  inject(50);
  ASSERT_TRUE(core_.WaitChats(250));
  const auto seen = core_.Chats();
  ASSERT_EQ(seen.size(), 250u);
  for (int topic = 0; topic < 5; ++topic) {
    std::vector<std::string> got;
    for (const auto& text : seen) {
      if (text.starts_with(fmt::format("t{} ", topic))) got.push_back(text);
    }
    std::vector<std::string> want;
    for (int i = 0; i < 50; ++i) want.push_back(fmt::format("t{} m{}", topic, i));
    EXPECT_EQ(got, want) << "topic " << topic;
  }
}

TEST_F(PollTest, AStrangerIsLoggedAndGetsNothing) {
  auto t = Make();
  api_.Inject(Msg(777, 777, "hi"));
  api_.Inject(Msg(7, 7, "hello"));
  StartRun(t);
  ASSERT_TRUE(core_.WaitChats(1));
  EXPECT_EQ(core_.Chats(), (std::vector<std::string>{"hello"}));
  EXPECT_TRUE(log_.Wait("ignored message from 777 in 777"));  // its lane runs beside the owner's
  EXPECT_EQ(api_.Count("sendMessage"), 0u);
}

TEST_F(PollTest, PollFailures) {
  struct Case {
    const char* name;
    BotReply reply;
    std::string state;          // "" : the loop keeps polling
    int64_t waitedMs;           // the wait asked for before the next poll
    std::string log;
  } cases[] = {
      {"retry after", BotReply::Refuse(429, "Too Many Requests: retry after 3", 3), "", 3500, ""},
      {"unauthorized", BotReply::Refuse(401, "Unauthorized"), "auth_failed", 0, ""},
      {"conflict", BotReply::Refuse(409, "Conflict: terminated by other getUpdates request"), "conflict", 0, ""},
      {"bad gateway", BotReply::Http(502, "<html></html>"), "network_error", 0, ""},
      {"other", BotReply::Refuse(500, "Internal Server Error"), "", 1000,
       "getUpdates failed: getUpdates: Internal Server Error; retry in 1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_.Clear("getUpdates");
    log_.lines.clear();
    api_.Script("getUpdates", c.reply);
    auto t = Make();
    std::vector<int64_t> waits;
    // Each wait is recorded and ends the run.
    t->Sleep = [&](const base::Context&, std::chrono::milliseconds d) {
      waits.push_back(d.count());
      return false;
    };
    auto r = t->Run(ctx_);
    if (c.state.empty()) {
      EXPECT_TRUE(r);
      EXPECT_EQ(waits, (std::vector<int64_t>{c.waitedMs}));
    } else {
      ASSERT_FALSE(r);
      const BridgeError* be = AsBridgeError(r.error());
      ASSERT_NE(be, nullptr);
      EXPECT_EQ(be->State, c.state);
      EXPECT_TRUE(waits.empty());
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(log_.Has(c.log)) << (log_.All().empty() ? "" : log_.All().back());
    }
  }
}

}  // namespace
}  // namespace orim::bridges
