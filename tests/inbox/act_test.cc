// Actions on entries, snooze times and presets.
#include <thread>

#include "core/errors.h"
#include "inbox/fixture.h"
#include "runner/runner.h"
#include "store/store.h"

namespace orim::inbox::testing {
namespace {

// `n` counts copies and not bytes, which matters for letters longer than one byte. Zero or less
// gives an empty string.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

TEST_F(InboxTest, ActionRefusals) {
  // The keys in the table are written out as item:1, item:2 and question:1, so they depend on this
  // order of creation in a fresh store, and on items and questions being numbered separately.
  auto alert = AddItem("alert", "disk");
  auto review = AddItem("review", "doc");
  auto q = AddQuestion("question", "why?");
  // Missing text and blank text must give the same refusal. The blank answer includes \x1c, so
  // that control character has to count as whitespace too, and 4001 letters is one over the limit.
  struct Case {
    std::string key, action;
    std::optional<std::string> text;
    std::string msg;
  } cases[] = {
      {"item:1", "approve", std::nullopt, "alert entries take acknowledge, dismiss, snooze, not 'approve'"},
      {"item:1", "unsnooze", std::nullopt, "alert entries take acknowledge, dismiss, snooze, not 'unsnooze'"},
      {"question:1", "dismiss", std::nullopt, "question entries take answer, not 'dismiss'"},
      {"question:1", "answer", std::nullopt, "text is required"},
      {"question:1", "answer", " \t\n\x1c", "text is required"},
      {"question:1", "answer", std::string(4001, 'a'), "text is at most 4000 characters"},
      {"item:2", "request_changes", std::nullopt, "text is required"},
      {"item:2", "request_changes", "  ", "text is required"},
  };
  for (const auto& c : cases) {
    auto r = ib_->ActKey(ctx_, c.key, c.action, c.text, json::Value());
    ASSERT_FALSE(r) << c.key << " " << c.action;
    // A refusal is its own kind of error, apart from the conflicts and not-found errors tested
    // further down, so the type is checked as well as the wording.
    ASSERT_NE(AsRefusal(r.error()), nullptr) << r.error().What();
    EXPECT_EQ(r.error().What(), c.msg);
  }
  // A refused action must leave the entry as it was, so both items are still open after the whole
  // table.
  EXPECT_EQ(ItemNow(alert.ID).Status, "open");
  EXPECT_EQ(ItemNow(review.ID).Status, "open");
  // 4000 Persian letters (8000 bytes) pass, trimmed.
  std::string persian = Repeat("س", 4000);
  // With two spaces in front and a line end behind, the text has 4003 characters. It passes only
  // if it is trimmed before it is measured, and if characters are counted instead of bytes.
  auto ok = ib_->Act(ctx_, "question", q.ID, "answer", "  " + persian + "\n", json::Value());
  ASSERT_TRUE(ok) << ok.error().What();
  EXPECT_EQ(ok->Val("status").Str(), "answered");
  EXPECT_EQ(ok->Val("response").Str(), persian);
  // A settled entry offers no further actions.
  EXPECT_TRUE(ok->Val("actions").IfList()->empty());
}

TEST_F(InboxTest, AnsweringQuestions) {
  auto q = AddQuestion("poll", "which one?");  // a kind outside the table
  auto r = ib_->Act(ctx_, "question", q.ID, "answer", "the red one", json::Value());
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->Val("response").Str(), "the red one");
  // Answered meanwhile (the runner's or the core's value error): a conflict.
  for (bool core_value : {false, true}) {
    auto q2 = AddQuestion("question", "again?");
    answer_.core_value = core_value;
    // Closes the question directly in the store, so neither the inbox nor the answer port has
    // taken part by the time Act is called.
    ASSERT_TRUE(*st_->CloseOpenQuestion(ctx_, q2.ID, "elsewhere", "answered"));
    // The entry itself is no longer open: the conflict comes before the runner.
    auto c = ib_->Act(ctx_, "question", q2.ID, "answer", "x", json::Value());
    ASSERT_FALSE(c);
    ASSERT_NE(AsConflict(c.error()), nullptr);
    // The message names the entry by its full key, kind and id, in the form ActKey takes.
    EXPECT_EQ(c.error().What(), fmt::format("question:{} is already answered", q2.ID));
  }
}

// An answer port that settles the question elsewhere first, as a race with
// another answer would.
class RacingAnswer : public runner::Answers {
 public:
  // Not owned, and without a default: it must be set before the first Answer call.
  FakeAnswer* inner;
  // The first call settles the question with another text, so the second finds it closed and its
  // error is what the caller gets. To the inbox this looks like losing to someone who answered
  // between its own check and the runner's.
  Result<store::Question> Answer(const base::Context& ctx, int64_t id, const std::string& text) override {
    auto first = inner->Answer(ctx, id, "the other answer");
    // A failure here is returned as it is, so that an unrelated error isn't followed by a second
    // attempt.
    if (!first) return first;
    return inner->Answer(ctx, id, text);
  }
};

class RaceTest : public InboxTest {
 protected:
  // Lives in the fixture because the inbox is given its address and uses it on each answer.
  RacingAnswer racing;
};

TEST_F(RaceTest, AnswerLosingARaceIsAConflict) {
  racing.inner = &answer_;
  ib_->Runner = &racing;
  for (bool core_value : {false, true}) {
    answer_.core_value = core_value;
    // The question is still open when Act looks at it, unlike in AnsweringQuestions, so the
    // conflict can only come from translating the port's error. The loop runs it for both forms of
    // that error.
    auto q = AddQuestion("question", "why?");
    auto r = ib_->Act(ctx_, "question", q.ID, "answer", "mine", json::Value());
    ASSERT_FALSE(r);
    ASSERT_NE(AsConflict(r.error()), nullptr) << r.error().What();
    // The entry in the conflict has to show the state after the race: it carries the winner's
    // text, not "mine" and not the open question that Act saw at first.
    EXPECT_EQ(AsConflict(r.error())->Entry.Val("response").Str(), "the other answer");
  }
}

TEST_F(InboxTest, SettledItemGivesConflictWithEntry) {
  auto it = AddItem("agent_draft", "d");
  // Status and outcome are separate values, and the message checked below joins them as "dismissed
  // (rejected)".
  ASSERT_TRUE(*st_->CloseInboxItem(ctx_, it.ID, "dismissed", std::string("rejected"), std::nullopt));
  for (std::string action : {"approve", "snooze", "dismiss"}) {
    // "1h" is a valid snooze time, so the snooze round can't fail because of its value; the other
    // two actions get it as well.
    auto r = ib_->Act(ctx_, "item", it.ID, action, std::nullopt, "1h");
    ASSERT_FALSE(r);
    auto* c = AsConflict(r.error());
    ASSERT_NE(c, nullptr) << r.error().What();
    EXPECT_EQ(r.error().What(), fmt::format("item:{} is already dismissed (rejected)", it.ID));
    EXPECT_EQ(c->Entry.Val("outcome").Str(), "rejected");
  }
  // An id that was never created is a not-found error and not a conflict, since there is no entry
  // to hand back.
  auto missing = ib_->ActKey(ctx_, "item:404", "dismiss", std::nullopt, json::Value());
  ASSERT_FALSE(missing);
  EXPECT_NE(AsNotFound(missing.error()), nullptr);
}

TEST_F(InboxTest, ConcurrentDismissalsSettleOnce) {
  auto it = AddItem("alert", "once");
  std::atomic<int> ok{0}, conflicts{0};
  std::vector<std::thread> threads;
  // All ten threads act on the same item. An error other than a conflict is counted in neither
  // total, so the expected 1 and 9 also show that nothing else went wrong.
  for (int i = 0; i < 10; i++) {
    threads.emplace_back([&] {
      auto r = ib_->Act(ctx_, "item", it.ID, "dismiss", std::nullopt, json::Value());
      if (r) {
        ok++;
      } else if (AsConflict(r.error())) {
        conflicts++;
      }
    });
  }
  // The join must come before the checks: only then are both counts final and the chat messages
  // written.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(conflicts.load(), 9);
  // One outcome message for the one success.
  int told = 0;
  // The comparison is a bool added as 0 or 1. Searching for the phrase instead of comparing the
  // chat's length keeps other messages out of the count.
  for (const auto& m : MainChat()) told += m.Text.find("dismissed \"once\"") != std::string::npos;
  EXPECT_EQ(told, 1);
}

TEST_F(InboxTest, OutcomesToldToTheOwningChatWakingOnlyForSome) {
  auto a = Make("Ann");
  // Ann's own chat. Items made with her id report there, while items without an agent are told in
  // the main chat, as other tests here check.
  int64_t chat = *Reload(a.ID).ChatTaskID;
  // With `wakes` the message goes out through the sending port; without it, it is only stored in
  // the chat. The text given with request_changes follows on a new line, whereas "seen", given
  // with acknowledge, does not appear in the message.
  struct Case {
    std::string kind, action;
    std::optional<std::string> text;
    std::string status, outcome, message;
    bool wakes;
  } cases[] = {
      {"review", "accept", std::nullopt, "handled", "accepted", "[inbox] the owner accepted your review \"t\".", true},
      {"review", "request_changes", "shorter", "handled", "changes_requested",
       "[inbox] the owner asked for changes on your review \"t\":\nshorter", true},
      {"review", "dismiss", std::nullopt, "dismissed", "dismissed", "[inbox] the owner dismissed \"t\".", false},
      {"alert", "acknowledge", "seen", "handled", "acknowledged",
       "[inbox] the owner acknowledged your alert \"t\".", false},
      {"followup", "done", std::nullopt, "handled", "done",
       "[inbox] the owner marked the follow-up \"t\" done (the item is closed).", false},
  };
  for (const auto& c : cases) {
    auto it = AddItem(c.kind, "t", a.ID);
    // Both counts are taken anew for each case, because the cases share one chat and one list of
    // sent messages.
    size_t sent_before = Sent().size();
    auto before = st_->Messages(ctx_, chat);
    ASSERT_TRUE(before);
    auto r = ib_->Act(ctx_, "item", it.ID, c.action, c.text, json::Value());
    ASSERT_TRUE(r) << c.action << ": " << r.error().What();
    EXPECT_EQ(r->Val("status").Str(), c.status);
    EXPECT_EQ(r->Val("outcome").Str(), c.outcome);
    EXPECT_TRUE(r->Val("actions").IfList()->empty());
    auto sent = Sent();
    if (c.wakes) {
      ASSERT_EQ(sent.size(), sent_before + 1) << c.action;
      EXPECT_EQ(sent.back().task, chat);
      EXPECT_EQ(sent.back().text, c.message);
      EXPECT_EQ(sent.back().role, "system");
      // The doubled braces are fmt's escapes for single ones. For a review with id 3 this gives
      // {"inbox":{"id":3,"kind":"review","outcome":"accepted"}}.
      EXPECT_EQ(sent.back().event,
                fmt::format(R"({{"inbox":{{"id":{},"kind":"{}","outcome":"{}"}}}})", it.ID, c.kind, c.outcome));
    } else {
      // The quiet outcomes must not reach the sending port at all, yet exactly one message has to
      // be added to the chat, so both sides are checked.
      EXPECT_EQ(sent.size(), sent_before) << c.action;
      auto after = st_->Messages(ctx_, chat);
      ASSERT_TRUE(after);
      ASSERT_EQ(after->size(), before->size() + 1) << c.action;
      EXPECT_EQ(after->back().Text, c.message);
      EXPECT_EQ(after->back().Pending, 1);
    }
  }
}

TEST_F(InboxTest, DraftApproveAndReject) {
  // A draft that exists: approve activates it through the sub-agent service.
  auto d = svc_->Draft(ctx_, "Dee", "goal", json::Value(), json::Value());
  ASSERT_TRUE(d) << d.error().What();
  auto r = ib_->Act(ctx_, "item", d->Item.ID, "approve", std::nullopt, json::Value());
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->Val("outcome").Str(), "approved");
  EXPECT_EQ(Reload(d->Agent.ID).Status, "active");
  // Its agent gone: reject still closes the item, approve is agent-not-found.
  auto gone1 = AddItem("agent_draft", "gone", std::nullopt, json::Obj{{"agent_id", 4242}});
  auto gone2 = AddItem("agent_draft", "gone", std::nullopt, json::Obj{{"agent_id", 4242}});
  auto rej = ib_->Act(ctx_, "item", gone1.ID, "reject", std::nullopt, json::Value());
  ASSERT_TRUE(rej) << rej.error().What();
  EXPECT_EQ(rej->Val("status").Str(), "dismissed");
  EXPECT_EQ(rej->Val("outcome").Str(), "rejected");
  auto app = ib_->Act(ctx_, "item", gone2.ID, "approve", std::nullopt, json::Value());
  ASSERT_FALSE(app);
  EXPECT_TRUE(Is(app.error(), core::kErrAgentNotFound));
  // The error's text is the bare id; its kind is carried by the error value checked above.
  EXPECT_EQ(app.error().What(), "4242");
  // A failed approve leaves the item open, so the owner can still reject it.
  EXPECT_EQ(ItemNow(gone2.ID).Status, "open");
  // A draft rejected: deleted, the item dismissed/rejected.
  auto d2 = svc_->Draft(ctx_, "Eve", "goal", json::Value(), json::Value());
  ASSERT_TRUE(d2);
  auto rj = ib_->Act(ctx_, "item", d2->Item.ID, "reject", "not now", json::Value());
  ASSERT_TRUE(rj) << rj.error().What();
  EXPECT_EQ(rj->Val("outcome").Str(), "rejected");
  EXPECT_EQ(rj->Val("response").Str(), "not now");
  // Two levels: the lookup itself has to succeed, and the optional inside must be empty, which
  // shows that the agent was deleted and not just given another status.
  EXPECT_FALSE(*st_->Agent(ctx_, d2->Agent.ID));
}

TEST_F(InboxTest, SnoozeAndUnsnooze) {
  auto it = AddItem("alert", "later");
  // The item is open at this point, and unsnooze is valid only for a snoozed one, so it is refused
  // here and accepted further down.
  auto un = ib_->Act(ctx_, "item", it.ID, "unsnooze", std::nullopt, json::Value());
  ASSERT_FALSE(un);  // only while snoozed
  // Fixes the clock at 17:00 so that "evening" falls on the same day, one hour ahead.
  SetClock(Berlin("2026-03-01 17:00"));
  auto r = ib_->Act(ctx_, "item", it.ID, "snooze", std::nullopt, "evening");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->Val("status").Str(), "snoozed");
  EXPECT_EQ(r->Val("snooze_until").Double(), Berlin("2026-03-01 18:00"));
  EXPECT_EQ(MainChat().back().Text, "[inbox] the owner snoozed \"later\" until 2026-03-01 18:00 CET.");
  // Snoozing again moves the time.
  auto again = ib_->Act(ctx_, "item", it.ID, "snooze", std::nullopt, "tomorrow");
  ASSERT_TRUE(again) << again.error().What();
  EXPECT_EQ(again->Val("snooze_until").Double(), Berlin("2026-03-02 09:00"));
  auto back = ib_->Act(ctx_, "item", it.ID, "unsnooze", std::nullopt, json::Value());
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(back->Val("status").Str(), "open");
  // Unsnoozing must clear the stored time as well as the status.
  EXPECT_TRUE(back->Val("snooze_until").IsNull());
  // The item is open again, so a snooze would be allowed, and the refusal comes from the missing
  // time alone.
  auto bad = ib_->Act(ctx_, "item", it.ID, "snooze", std::nullopt, json::Value());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "snooze until must be epoch seconds or one of 1h, evening, tomorrow");
}

TEST_F(InboxTest, SnoozePresetsInBerlin) {
  // "evening" is the next 18:00 strictly after now: at 17:59 it is one minute away, at 18:00 sharp
  // it moves to the next day. "tomorrow" is 09:00 on the next calendar day, so at 00:30 it is
  // still the 2nd and not the coming morning.
  struct Case {
    std::string now, evening, tomorrow;
  } cases[] = {
      {"2026-03-01 17:59", "2026-03-01 18:00", "2026-03-02 09:00"},
      {"2026-03-01 18:00", "2026-03-02 18:00", "2026-03-02 09:00"},
      {"2026-03-01 00:30", "2026-03-01 18:00", "2026-03-02 09:00"},
      {"2026-03-01 23:59", "2026-03-02 18:00", "2026-03-02 09:00"},
      // Across the switches: the next day's wall clock, not 24 hours on.
      {"2026-03-28 20:00", "2026-03-29 18:00", "2026-03-29 09:00"},
      {"2026-10-24 20:00", "2026-10-25 18:00", "2026-10-25 09:00"},
  };
  for (const auto& c : cases) {
    double now = Berlin(c.now);
    auto p = ib_->SnoozePresets(ctx_, now);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].Key, "1h");
    // This preset is elapsed time, a plain 3600 seconds, while the other two are wall clock times
    // in the owner's zone.
    EXPECT_EQ(p[0].Until, now + 3600);
    EXPECT_EQ(p[1].Key, "evening");
    EXPECT_EQ(p[1].Until, Berlin(c.evening)) << c.now;
    EXPECT_EQ(p[2].Key, "tomorrow");
    EXPECT_EQ(p[2].Until, Berlin(c.tomorrow)) << c.now;
  }
  // Shows why adding a day in seconds would be wrong: the clocks go forward in that night, so
  // 86400 seconds after 09:00 on the 28th is 10:00 on the 29th.
  EXPECT_EQ(Berlin("2026-03-29 09:00") - Berlin("2026-03-28 09:00"), 23 * 3600);
  // Starting from 0, the first preset is 3600, and it has to be written as 3600.0: the time stays
  // a floating-point number in the JSON.
  EXPECT_EQ(ib_->SnoozePresets(ctx_, 0)[0].ToJSON().MarshalJSON().value(), R"({"key":"1h","until":3600.0})");
}

TEST_F(InboxTest, SnoozeUntilValues) {
  double now = Berlin("2026-03-01 12:00");
  const std::string kEpoch = "snooze until must be epoch seconds or one of 1h, evening, tomorrow";
  const std::string kFuture = "snooze time must be in the future";
  // A case has either `want` or `msg`. The time must be strictly later than now, so now itself is
  // refused. true counts as a number and NaN is not later than anything, so both are told "in the
  // future", whereas infinities and overflowing numbers get the format message. Digits in a string
  // may have whitespace around them, a no-break space included, but preset names must match in
  // case. The upper limit is the last second of the year 9999.
  struct Case {
    json::Value v;
    std::optional<double> want;
    std::string msg;
  } cases[] = {
      {"1h", now + 3600, ""},
      {json::Number{fmt::format("{}", int64_t(now) + 60)}, now + 60, ""},
      {json::Number{fmt::format("{}.5", int64_t(now) + 60)}, now + 60.5, ""},
      {fmt::format(" {}\u00a0", int64_t(now) + 60), now + 60, ""},
      {json::Number{fmt::format("{}", int64_t(now))}, std::nullopt, kFuture},
      {json::Number{"100"}, std::nullopt, kFuture},
      {"NaN", std::nullopt, kFuture},
      {true, std::nullopt, kFuture},
      {json::Value(), std::nullopt, kEpoch},
      {json::List{}, std::nullopt, kEpoch},
      {json::Obj{}, std::nullopt, kEpoch},
      {"soon", std::nullopt, kEpoch},
      {"Evening", std::nullopt, kEpoch},
      {"inf", std::nullopt, kEpoch},
      {"-inf", std::nullopt, kEpoch},
      {"1e999", std::nullopt, kEpoch},
      {json::Number{"1e999"}, std::nullopt, kEpoch},
      {json::Number{"253402300800"}, std::nullopt, kEpoch},  // 10000-01-01
      {json::Number{"253402300799"}, 253402300799.0, ""},
  };
  for (const auto& c : cases) {
    auto r = ib_->SnoozeUntil(ctx_, c.v, now);
    if (c.want) {
      ASSERT_TRUE(r) << json::PyRepr(c.v) << ": " << r.error().What();
      // Exact comparison is fine here: whole seconds of this size and the .5 are represented
      // exactly in a double.
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r) << json::PyRepr(c.v);
      EXPECT_NE(AsRefusal(r.error()), nullptr);
      EXPECT_EQ(r.error().What(), c.msg) << json::PyRepr(c.v);
    }
  }
}

TEST_F(InboxTest, TimesInTheOwnersZone) {
  // Winter and summer dates in one zone must each get their own abbreviation, so the offset is
  // looked up for the time being printed and not for the present.
  EXPECT_EQ(ib_->fmtTime(ctx_, Berlin("2026-03-01 18:00")), "2026-03-01 18:00 CET");
  EXPECT_EQ(ib_->fmtTime(ctx_, Berlin("2026-07-01 09:05")), "2026-07-01 09:05 CEST");
  // Changed with the inbox already built, so the zone has to be read on each call. 18:00 CET is
  // 17:00 UTC, which is 20:30 at +03:30; this zone has no letters for a name, so the offset is
  // printed in their place.
  zone_ = date::locate_zone("Asia/Tehran");
  std::string t = ib_->fmtTime(ctx_, Berlin("2026-03-01 18:00"));
  EXPECT_EQ(t, "2026-03-01 20:30 +0330");
}

TEST_F(InboxTest, DoneOnAFollowupTicksOrToldStale) {
  // Both lines have the same due time, so the follow-up can find its line only by the key and not
  // by the time.
  Put("Agent/Projects/open.md", "# Projects\n\n## برنامه\n- [ ] call bob 📅 2026-03-01 10:00\n- [ ] pay rent 📅 2026-03-01 10:00\n");
  Sh("cd " + ws_ + " && git add -A && git commit -qm seed && git push -q");
  auto view = work_svc_->ReadOpen(ctx_, "Agent/Projects");
  ASSERT_TRUE(view) << view.error().What();
  ASSERT_EQ(view->Items.size(), 2u);
  double due = static_cast<double>(*view->Items[0].DueAt);
  // The follow-up carries the work, the key of the line and the due time it was made for. All
  // three are taken from the view just read, so this one is up to date.
  auto fu = AddItem("followup", "call bob", std::nullopt,
                    json::Obj{{"work", "Agent/Projects"}, {"key", view->Items[0].Key}, {"due_at", due}});
  auto r = ib_->Act(ctx_, "item", fu.ID, "done", std::nullopt, json::Value());
  ASSERT_TRUE(r) << r.error().What();
  auto after = work_svc_->ReadOpen(ctx_, "Agent/Projects");
  ASSERT_TRUE(after);
  // Keyed by title, so the check doesn't depend on the order of the items. It also shows that only
  // the line named by the key was ticked.
  std::map<std::string, bool> done;
  for (const auto& it : after->Items) done[it.Title] = it.Done;
  EXPECT_EQ(done, (std::map<std::string, bool>{{"call bob", true}, {"pay rent", false}}));
  EXPECT_EQ(MainChat().back().Text, "[inbox] the owner marked the follow-up \"call bob\" done (the item is closed).");

  // Rescheduled since the follow-up was made: left untouched, the stale text told.
  auto stale = AddItem("followup", "pay rent", std::nullopt,
                       json::Obj{{"work", "Agent/Projects"}, {"key", view->Items[1].Key}, {"due_at", due - 86400}});
  std::string before = Slurp(Abs("Agent/Projects/open.md"));
  auto s = ib_->Act(ctx_, "item", stale.ID, "done", std::nullopt, json::Value());
  ASSERT_TRUE(s) << s.error().What();
  // The inbox item is settled as done all the same; only the work file is left alone, and the
  // message below tells the chat so.
  EXPECT_EQ(s->Val("status").Str(), "handled");
  EXPECT_EQ(s->Val("outcome").Str(), "done");
  // Compares the whole file's text, so a rewrite that changed only spacing would fail as well.
  EXPECT_EQ(Slurp(Abs("Agent/Projects/open.md")), before);
  auto chat = MainChat();
  EXPECT_EQ(chat.back().Text,
            "[inbox] the owner marked an earlier follow-up \"pay rent\" done; the item was rescheduled since, so it "
            "stays open.");
  // The event is the same as for a follow-up that did tick its line: the stale case differs only
  // in the text.
  EXPECT_EQ(chat.back().Event.MarshalJSON().value(),
            fmt::format(R"({{"inbox":{{"id":{},"kind":"followup","outcome":"done"}}}})", stale.ID));
}

}  // namespace
}  // namespace orim::inbox::testing

namespace orim::inbox::testing {
namespace {

// The answer seam over the real task runner (its loop not started): with
// no run waiting, a decision's answer goes into the asking chat.
TEST_F(InboxTest, RealRunnerAnswers) {
  // A local object that the inbox refers to by address, so it has to stay alive for as long as Act
  // may be called. The store and registry remain the fixture's; the runner only borrows them.
  runner::Runner r;
  r.Cfg = cfg_;
  r.Store = st_.get();
  r.Reg = reg_.get();
  ib_->Runner = &r;
  auto q = AddQuestion("decision", "red or blue?");
  auto e = ib_->Act(ctx_, "question", q.ID, "answer", "blue", json::Value());
  ASSERT_TRUE(e) << e.error().What();
  EXPECT_EQ(e->Val("status").Str(), "answered");
  EXPECT_EQ(e->Val("response").Str(), "blue");
  auto msgs = st_->Messages(ctx_, q.TaskID);
  ASSERT_TRUE(msgs);
  ASSERT_FALSE(msgs->empty());
  EXPECT_EQ(msgs->back().Role, "system");
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // wording is not pinned down.
  EXPECT_EQ(msgs->back().Text.rfind("[inbox] ", 0), 0u) << msgs->back().Text;
  // Goes straight to the runner because the inbox would report the settled question as a conflict
  // before reaching it. This checks the runner's own value error, one of the two kinds that the
  // inbox has to turn into a conflict when it loses a race.
  auto again = r.Answer(ctx_, q.ID, "red");
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), runner::kErrValue));
  EXPECT_EQ(again.error().What(), fmt::format("question {} is not open", q.ID));
}

}  // namespace
}  // namespace orim::inbox::testing
