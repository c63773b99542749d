/*
 * Builds the inbox under test on top of the sub-agent set-up and offers short helpers to seed and
 * re-read its store. SetUp hands one manual clock to the base set-up, the work service and the
 * inbox, then wires the parts together by raw pointers, so TearDown has to take them apart in a
 * fixed order. Answers pass through the fake into the same store, which lets a test see both the
 * recorded call and the closed question.
 */
#include "inbox/fixture.h"

#include <date/tz.h>

#include <cstdio>

#include "core/errors.h"
#include "runner/runner.h"
#include "store/store.h"

namespace orim::inbox::testing {

Result<store::Question> FakeAnswer::Answer(const base::Context& ctx, int64_t id, const std::string& text) {
  // TRY passes a store failure on as it is. An empty result is the separate case of a question
  // that is not open; nothing is recorded for either.
  auto q = TRY(st->CloseOpenQuestion(ctx, id, text, "answered"));
  if (!q) {
    std::string msg = fmt::format("question {} is not open", id);
    if (core_value) return std::unexpected(core::MakeValueError(msg));
    return std::unexpected(runner::MakeValueError(msg));
  }
  std::lock_guard lk(mu);
  answers.emplace_back(id, text);
  return *q;
}

void InboxTest::SetUp() {
  // Both pointers are set before the base SetUp runs, so what it builds can already use the manual
  // clock.
  svc_clocks_ = &now_;
  store_clocks_ = &now_;
  AgentsTest::SetUp();
  zone_ = date::locate_zone("Europe/Berlin");
  // Noon on 1 March is winter time in Berlin, so the clock starts at 11:00 UTC.
  now_.SetUnix(Berlin("2026-03-01 12:00"));
  work_svc_ = std::make_unique<work::Work>(&now_);
  work_svc_->Wiki = w_.get();
  work_svc_->Store = st_.get();
  // Reads zone_ at each call, so a test can change the member without building the service again.
  work_svc_->ZoneFunc = [this](const base::Context&) { return zone_; };
  answer_.st = st_.get();
  ib_ = std::make_unique<Inbox>(&now_);
  ib_->Agents = svc_.get();
  ib_->Work = work_svc_.get();
  ib_->Runner = &answer_;
  ib_->Logf = svc_->Logf;
}

void InboxTest::TearDown() {
  // The inbox points into the services, so it goes first; the work service outlives the drain.
  ib_.reset();
  if (svc_) svc_->Drain();
  work_svc_.reset();
  AgentsTest::TearDown();
}

double InboxTest::Berlin(const std::string& stamp) {
  int y = 0, m = 0, d = 0, h = 0, mi = 0;
  EXPECT_EQ(std::sscanf(stamp.c_str(), "%d-%d-%d %d:%d", &y, &m, &d, &h, &mi), 5) << stamp;
  date::local_seconds local{date::local_days{date::year{y} / m / d}.time_since_epoch() + std::chrono::hours(h) +
                            std::chrono::minutes(mi)};
  // Where the clocks go back, earliest takes the first of the two instants: 2026-10-25 02:30
  // becomes 00:30 UTC, not 01:30.
  auto z = date::locate_zone("Europe/Berlin");
  return static_cast<double>(z->to_sys(local, date::choose::earliest).time_since_epoch().count());
}

store::InboxItem InboxTest::AddItem(const std::string& kind, const std::string& title, std::optional<int64_t> agent,
                                    json::Value ref) {
  auto it = st_->AddInboxItem(ctx_, store::NewInboxItem{.Kind = kind, .Title = title, .AgentID = agent, .Ref = ref});
  EXPECT_TRUE(it) << it.error().What();
  // A failed call has already been reported above; the empty item lets the test run on.
  return it ? *it : store::InboxItem{};
}

store::Question InboxTest::AddQuestion(const std::string& kind, const std::string& text, std::optional<int64_t> agent) {
  store::NewTask nt;
  nt.Prompt = "p";
  nt.Title = "t";
  nt.AgentID = agent;
  auto t = st_->AddTask(ctx_, nt);
  EXPECT_TRUE(t) << t.error().What();
  auto q = st_->AddQuestion(ctx_, t->ID, kind, text, json::Value(), json::Value());
  EXPECT_TRUE(q) << q.error().What();
  return q ? *q : store::Question{};
}

store::InboxItem InboxTest::ItemNow(int64_t id) {
  auto it = st_->InboxItem(ctx_, id);
  EXPECT_TRUE(it && *it);
  // Two layers: the call itself may fail, or it may succeed and find no such item.
  return it && *it ? **it : store::InboxItem{};
}

int64_t InboxTest::MainChatID() {
  auto t = core_.ChatTask(ctx_, nullptr);
  EXPECT_TRUE(t) << t.error().What();
  return t ? t->ID : 0;
}

std::vector<store::Message> InboxTest::MainChat() {
  auto m = st_->Messages(ctx_, MainChatID());
  EXPECT_TRUE(m) << m.error().What();
  return m ? *m : std::vector<store::Message>{};
}

}  // namespace orim::inbox::testing
