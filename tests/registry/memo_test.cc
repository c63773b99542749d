// What a Memo keeps: a settings change is seen by the very next read after
// Update returned; a failed Update, an error or other writes keep nothing
// stale; a max age bounds it besides.
#include "registry/memo.h"

#include "registry/registry_fixture.h"

namespace orim::registry::testing {
namespace {

class MemoTest : public RegistryTest {};

TEST_F(MemoTest, ASettingsChangeIsSeenByTheNextRead) {
  Memo<json::Obj> memo;
  int reads = 0;
  std::function<Result<json::Obj>()> read = [&] {
    ++reads;
    return reg_->Values(ctx_, {"max_tasks"});
  };
  auto v = memo.Get(read);
  ASSERT_TRUE(v) << v.error().What();
  EXPECT_EQ(Text(*v), R"({"max_tasks":3})");
  EXPECT_EQ(Text(*memo.Get(read)), R"({"max_tasks":3})");
  EXPECT_EQ(reads, 1);

  // Other writes and events leave what was read.
  ASSERT_TRUE(st_->Bus.Publish(json::Obj{{"type", "step"}, {"task", 1}}));
  EXPECT_EQ(Text(*memo.Get(read)), R"({"max_tasks":3})");
  EXPECT_EQ(reads, 1);

  // A refused change moves nothing.
  EXPECT_FALSE(reg_->Update(ctx_, json::Obj{{"max_tasks", "many"}}));
  EXPECT_EQ(Text(*memo.Get(read)), R"({"max_tasks":3})");
  EXPECT_EQ(reads, 1);

  // The change is seen by the first read after Update returned.
  const uint64_t g = Generation();
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"max_tasks", 5}}));
  EXPECT_GT(Generation(), g);
  EXPECT_EQ(Text(*memo.Get(read)), R"({"max_tasks":5})");
  EXPECT_EQ(reads, 2);

  // An error is not kept: the next call reads again.
  std::function<Result<json::Obj>()> failing = [&]() -> Result<json::Obj> {
    ++reads;
    return Errorf("no store");
  };
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"max_tasks", 6}}));
  EXPECT_FALSE(memo.Get(failing));
  EXPECT_EQ(Text(*memo.Get(read)), R"({"max_tasks":6})");
  EXPECT_EQ(reads, 4);
}

TEST_F(MemoTest, AMaxAgeBoundsTheMemo) {
  Memo<int> fresh(std::chrono::nanoseconds(0));  // always too old
  Memo<int> kept(std::chrono::hours(1));
  int reads = 0;
  std::function<Result<int>()> read = [&]() -> Result<int> { return ++reads; };
  EXPECT_EQ(*fresh.Get(read), 1);
  EXPECT_EQ(*fresh.Get(read), 2);
  EXPECT_EQ(*kept.Get(read), 3);
  EXPECT_EQ(*kept.Get(read), 3);
}

}  // namespace
}  // namespace orim::registry::testing
