/*
 * Checks how contexts pass on cancellation, deadlines and keyed values, and how a channel's waits
 * end by deadline, by close or by a send from another thread.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/channel.h"

namespace orim::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelPropagatesToChildrenNotParents) {
  Context root;
  auto [parent, cancel_parent] = root.WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  EXPECT_FALSE(child.Done());
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());

  // Derived while the parent is still live, and its own cancel is not called, so only the parent's
  // cancel can end it.
  auto [child2, unused] = parent.WithCancel();
  cancel_parent();
  EXPECT_TRUE(child2.Done());
  ASSERT_FALSE(child2.Err());
  EXPECT_TRUE(Is(child2.Err().error(), kErrCanceled));
  EXPECT_FALSE(root.Done());
}

TEST(ContextTest, DeadlineEndsSleepAndReportsDeadline) {
  auto [ctx, cancel] = Context().WithTimeout(20ms);
  // Asks for far longer than the 20 ms deadline, so a return with an error shows the sleep was cut
  // short.
  auto r = Sleep(ctx, 10s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrDeadlineExceeded));
  EXPECT_EQ(r.error().What(), "context deadline exceeded");
}

TEST(ContextTest, CancelWakesSleeperInOtherThread) {
  auto [ctx, cancel] = Context().WithCancel();
  // The cancel may come before Sleep begins or during it; both must end with kErrCanceled.
  std::thread t([c = cancel] { c(); });
  auto r = Sleep(ctx, 60s);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrCanceled));
}

TEST(ContextTest, ValuesAreFoundThroughDerivedContexts) {
  // The address is the key, not the number stored there: both hold 0, yet a lookup by &other finds
  // nothing.
  static const int key = 0;
  static const int other = 0;
  Context ctx = Context().WithValue(&key, std::make_shared<std::string>("tx"));
  auto [child, cancel] = ctx.WithCancel();
  ASSERT_NE(child.Value<std::string>(&key), nullptr);
  EXPECT_EQ(*child.Value<std::string>(&key), "tx");
  EXPECT_EQ(child.Value<std::string>(&other), nullptr);
}

TEST(ChannelTest, BoundedDropOldestAndClose) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  // The result 1 counts the elements discarded. The queue goes from 1, 2 to 2, 3.
  EXPECT_EQ(ch.SendDropOldest(3), 1);
  Context ctx;
  EXPECT_EQ(ch.Recv(ctx), 2);
  EXPECT_EQ(ch.Recv(ctx), 3);
  ch.TrySend(4);
  ch.Close();
  EXPECT_FALSE(ch.TrySend(5));
  EXPECT_EQ(ch.Recv(ctx), 4);  // drained after close
  EXPECT_EQ(ch.Recv(ctx), std::nullopt);
}

TEST(ChannelTest, RecvHonoursDeadlineAndCrossThreadSend) {
  Channel<int> ch(1);
  // The channel is open but empty, so here nullopt means the time ran out.
  EXPECT_EQ(ch.RecvFor(Context(), 10ms), std::nullopt);
  std::thread t([&] { ch.Send(Context(), 7); });
  EXPECT_EQ(ch.Recv(Context()), 7);
  t.join();
}

}  // namespace
}  // namespace orim::base
