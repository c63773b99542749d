#include "base/taskgroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/wait.h"

namespace orim::base {
namespace {

// The destructor stops the group and joins: a thread blocked on its context
// is woken and has ended, with what it captured, by the time the group is gone.
TEST(TaskGroupTest, DestructorStopsAndJoinsABlockedThread) {
  auto alive = std::make_shared<int>(1);
  std::weak_ptr<int> watch = alive;
  std::atomic<bool> ended{false};
  std::latch started(1);
  {
    TaskGroup group;
    ASSERT_TRUE(group.Go("blocked", [&, alive = std::move(alive)](const Context& ctx) {
      started.count_down();
      (void)Sleep(ctx, std::chrono::hours(1));
      EXPECT_TRUE(ctx.Done());
      ended = true;
    }));
    started.wait();
    EXPECT_EQ(group.Running(), 1u);
  }
  EXPECT_TRUE(ended.load());
  EXPECT_TRUE(watch.expired());
}

TEST(TaskGroupTest, StopEndsEveryThreadsContextAndRefusesNewOnes) {
  TaskGroup group;
  std::latch started(3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group.Go("w", [&](const Context& ctx) {
      started.count_down();
      (void)Sleep(ctx, std::chrono::hours(1));
    }));
  }
  started.wait();
  EXPECT_FALSE(group.Ctx().Done());
  group.Stop();
  EXPECT_TRUE(group.Stopped());
  EXPECT_TRUE(group.Ctx().Done());
  EXPECT_TRUE(group.Wait(Clock::time_point::max()));
  EXPECT_EQ(group.Running(), 0u);
  bool ran = false;
  EXPECT_FALSE(group.Go("late", [&](const Context&) { ran = true; }));
  group.Join();
  EXPECT_FALSE(ran);
}

// A thread serving a caller ends when the caller's context ends, the group
// live; one without a caller ends only with the group.
TEST(TaskGroupTest, AThreadUnderACallerEndsWithTheCallerOrTheGroup) {
  TaskGroup group;
  auto [caller, cancel] = Context::Background().WithCancel();
  std::latch ended(1);
  std::latch started(1);
  ASSERT_TRUE(group.Go(caller, "call", [&](const Context& ctx) {
    (void)Sleep(ctx, std::chrono::hours(1));
    ended.count_down();
  }));
  ASSERT_TRUE(group.Go("fill", [&](const Context& ctx) {
    started.count_down();
    (void)Sleep(ctx, std::chrono::hours(1));
  }));
  started.wait();
  cancel();
  ended.wait();
  EXPECT_FALSE(group.Ctx().Done());
  EXPECT_FALSE(group.Wait(Clock::now()));  // "fill" still runs
  group.Stop();
  group.Join();
  EXPECT_EQ(group.Running(), 0u);

  // A caller that has already ended gives a thread whose context is done.
  TaskGroup other;
  std::atomic<bool> done{false};
  ASSERT_TRUE(other.Go(caller, "late", [&](const Context& ctx) { done = ctx.Done(); }));
  other.Join();
  EXPECT_TRUE(done.load());
}

TEST(TaskGroupTest, AnEscapingExceptionIsLoggedAndTheThreadStillCounts) {
  std::mutex mu;
  std::vector<std::string> lines;
  {
    TaskGroup group([&](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
    ASSERT_TRUE(group.Go("token fetch", [](const Context&) { throw std::runtime_error("boom"); }));
    EXPECT_TRUE(group.Wait(Clock::time_point::max()));
    EXPECT_EQ(group.Running(), 0u);
    // Finished threads are joined as new ones start; the group goes on.
    std::atomic<int> ran{0};
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(group.Go("n", [&](const Context&) { ++ran; }));
    group.Join();
    EXPECT_EQ(ran.load(), 20);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "token fetch: unexpected exception: boom");
}

// Work that must be done either way: on a thread of its own while the group
// gives one, on the calling thread (guarded, under the group's context) once
// it gives none.
TEST(TaskGroupTest, GoOrHereRunsOnTheCallingThreadWhenRefused) {
  std::vector<std::string> lines;
  TaskGroup group([&](std::string_view line) { lines.emplace_back(line); });
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  bool ctx_done = true;
  EXPECT_TRUE(group.GoOrHere("apart", [&](const Context& ctx) {
    ran_on = std::this_thread::get_id();
    ctx_done = ctx.Done();
  }));
  group.Join();
  EXPECT_NE(ran_on, caller);
  EXPECT_FALSE(ctx_done);

  group.Stop();
  ran_on = {};
  EXPECT_FALSE(group.GoOrHere("here", [&](const Context& ctx) {
    ran_on = std::this_thread::get_id();
    ctx_done = ctx.Done();
    throw std::runtime_error("boom");
  }));
  EXPECT_EQ(ran_on, caller);
  EXPECT_TRUE(ctx_done);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "here: unexpected exception: boom");
}

// Join from one of the group's own threads joins the others and returns.
TEST(TaskGroupTest, JoinFromAGroupThreadSkipsItself) {
  TaskGroup group;
  std::latch started(1);
  ASSERT_TRUE(group.Go("other", [&](const Context& ctx) {
    started.count_down();
    (void)Sleep(ctx, std::chrono::hours(1));
  }));
  started.wait();
  std::latch joined(1);
  ASSERT_TRUE(group.Go("closer", [&](const Context&) {
    group.Stop();
    group.Join();
    joined.count_down();
  }));
  joined.wait();
}

// The owner's last reference may be held by one of the group's threads:
// the group then goes on that thread, joins the others, and the thread ends
// by itself.
TEST(TaskGroupTest, TheGroupMayGoOnOneOfItsOwnThreads) {
  struct Owner {
    std::atomic<bool> other_ended{false};
    TaskGroup group;
  };
  auto owner = std::make_shared<Owner>();
  std::latch started(1);
  ASSERT_TRUE(owner->group.Go("other", [o = owner.get(), &started](const Context& ctx) {
    started.count_down();
    (void)Sleep(ctx, std::chrono::hours(1));
    o->other_ended = true;
  }));
  started.wait();
  std::latch gone(1);
  ASSERT_TRUE(owner->group.Go("last", [&, keep = owner](const Context&) mutable {
    keep.reset();  // may be the last reference: the owner goes here
    gone.count_down();
  }));
  std::weak_ptr<Owner> watch = owner;
  owner.reset();
  gone.wait();
  // Whoever dropped the last reference joined "other" first.
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace orim::base
