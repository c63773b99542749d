/*
 * Extends the opened store with a bus subscription, directly inserted task rows and a settable
 * clock. Events and EventsOf empty the same queue, so what one call has read no later call sees.
 */
#include "table_fixture.h"

namespace orim::store::testing {

void TableTest::SetUp() {
  StoreTest::SetUp();
  // A failed ASSERT returns only from the base SetUp, so st_ may still be null here.
  if (HasFatalFailure()) return;
  sub_ = st_->Bus.Subscribe();
}

std::vector<bus::Event> TableTest::Events() {
  std::vector<bus::Event> out;
  while (auto e = sub_->C.TryRecv()) out.push_back(std::move(*e));
  return out;
}

std::vector<json::Obj> TableTest::EventsOf(const std::string& type) {
  std::vector<json::Obj> out;
  for (const bus::Event& e : Events()) {
    // Events of other types are already off the queue and are lost to later calls.
    if (e.Type() != type) continue;
    auto o = e.Decode();
    EXPECT_TRUE(o) << e.JSON();
    if (o) out.push_back(std::move(*o));
  }
  return out;
}

int64_t TableTest::AddTaskRow(std::optional<int64_t> agent) {
  int64_t id = 0;
  auto r = st_->Tx(ctx_, [&](Transaction& tx) -> Result<void> {
    // Both times are fixed at 1.0, whatever the store's clock reads.
    Args a{agent ? Arg(*agent) : Arg(), 1.0, 1.0};
    TRY(tx.Query(ctx_,
                 "INSERT INTO tasks (title, prompt, agent_id, created, updated) VALUES "
                 "('t', 'p', ?, ?, ?) RETURNING id",
                 a, [&](const Row& row) -> Result<bool> {
                   id = row.Int(0);
                   return false;
                 }));
    return Ok();
  });
  EXPECT_TRUE(r) << r.error().What();
  return id;
}

void TableTest::SetClock(double t) {
  clock_->SetUnix(t);
}

std::string Compact(const json::Value& v) {
  auto t = json::Marshal(v);
  EXPECT_TRUE(t) << t.error().What();
  return t ? *t : std::string();
}

}  // namespace orim::store::testing
