// What a Watch counts and what a Memo keeps: a settings change is seen by
// the very next read after Update returned; other events keep the memo; an
// overflowing queue (which may have lost a settings event) drops it.
#include "registry/watch.h"

#include "registry/registry_fixture.h"

namespace orim::registry::testing {
namespace {

class WatchTest : public RegistryTest {};

TEST_F(WatchTest, ASettingsEventMovesTheGenerationOthersDoNot) {
  Watch w(st_->Bus);
  Memo<json::Obj> memo;
  int reads = 0;
  std::function<Result<json::Obj>()> read = [&] {
    ++reads;
    return reg_->Values(ctx_, {"max_tasks"});
  };
  auto v = memo.Get(w, read);
  ASSERT_TRUE(v) << v.error().What();
  EXPECT_EQ(Text(*v), R"({"max_tasks":3})");
  EXPECT_EQ(Text(*memo.Get(w, read)), R"({"max_tasks":3})");
  EXPECT_EQ(reads, 1);

  // Another type of event leaves what was read.
  ASSERT_TRUE(st_->Bus.Publish(json::Obj{{"type", "step"}, {"task", 1}}));
  EXPECT_EQ(Text(*memo.Get(w, read)), R"({"max_tasks":3})");
  EXPECT_EQ(reads, 1);

  // The change is seen by the first read after Update returned.
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"max_tasks", 5}}));
  EXPECT_EQ(Text(*memo.Get(w, read)), R"({"max_tasks":5})");
  EXPECT_EQ(reads, 2);

  // An error is not kept: the next call reads again.
  std::function<Result<json::Obj>()> failing = [&]() -> Result<json::Obj> {
    ++reads;
    return Errorf("no store");
  };
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"max_tasks", 6}}));
  EXPECT_FALSE(memo.Get(w, failing));
  EXPECT_EQ(Text(*memo.Get(w, read)), R"({"max_tasks":6})");
  EXPECT_EQ(reads, 4);
}

TEST_F(WatchTest, LostEventsMoveTheGeneration) {
  Watch w(st_->Bus);
  const uint64_t g = w.Generation();
  for (size_t i = 0; i < bus::kQueueSize + 1; ++i) {
    ASSERT_TRUE(st_->Bus.Publish(json::Obj{{"type", "step"}, {"n", static_cast<int64_t>(i)}}));
  }
  EXPECT_NE(w.Generation(), g);
  const uint64_t after = w.Generation();
  EXPECT_EQ(w.Generation(), after);
}

TEST_F(WatchTest, AMaxAgeBoundsTheMemo) {
  Watch w(st_->Bus);
  Memo<int> fresh(std::chrono::nanoseconds(0));  // always too old
  Memo<int> kept(std::chrono::hours(1));
  int reads = 0;
  std::function<Result<int>()> read = [&]() -> Result<int> { return ++reads; };
  EXPECT_EQ(*fresh.Get(w, read), 1);
  EXPECT_EQ(*fresh.Get(w, read), 2);
  EXPECT_EQ(*kept.Get(w, read), 3);
  EXPECT_EQ(*kept.Get(w, read), 3);
}

}  // namespace
}  // namespace orim::registry::testing
