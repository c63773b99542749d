// The channel under many senders and receivers at once. A lost wake-up
// shows as a receiver asleep beside a queued element while a sender waits
// for room: the round's context then ends the waits, and the round fails
// instead of hanging.
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace orim::base {
namespace {

using namespace std::chrono_literals;

enum class SendKind { kSend, kTrySend, kDropOldest };
enum class RecvKind { kRecv, kRecvFor };

// Each entry in senders and receivers becomes one thread, so the lengths of the lists set the
// thread counts.
struct Mix {
  const char* name;
  size_t capacity;
  std::vector<SendKind> senders;
  std::vector<RecvKind> receivers;
  int rounds;
};

constexpr int kEach = 100;  // values per sender and round

TEST(ChannelTest, ManySendersAndReceiversLoseNothing) {
  const Mix mixes[] = {
      {"send and try-send, two receivers", 1, {SendKind::kSend, SendKind::kTrySend},
       {RecvKind::kRecv, RecvKind::kRecv}, 150},
      {"every send form, both receive forms", 1,
       {SendKind::kSend, SendKind::kTrySend, SendKind::kDropOldest},
       {RecvKind::kRecv, RecvKind::kRecvFor}, 80},
      {"wider queue, more of each", 4,
       {SendKind::kSend, SendKind::kSend, SendKind::kTrySend, SendKind::kDropOldest},
       {RecvKind::kRecv, RecvKind::kRecvFor, RecvKind::kRecv}, 40},
  };
  for (const Mix& mix : mixes) {
    SCOPED_TRACE(mix.name);
    for (int round = 0; round < mix.rounds; ++round) {
      Channel<int> ch(mix.capacity);
      // Bounds a stalled round; a sound channel never gets near it.
      auto [ctx, cancel] = Context().WithTimeout(30s);
      const int senders = static_cast<int>(mix.senders.size());
      std::atomic<int> refused{0};
      std::atomic<int> dropped{0};
      std::atomic<int> received{0};
      std::atomic<int> out_of_order{0};
      {
        // A jthread joins when destroyed. The inner block therefore ends once every sender has
        // finished, which puts Close after the last send, and the outer block ends once the
        // receivers have returned, so the counters are final when the assertions read them.
        std::vector<std::jthread> receivers;
        for (RecvKind kind : mix.receivers) {
          receivers.emplace_back([&, kind, ctx = ctx] {
            // Each receiver sees a subsequence of every sender's values.
            std::vector<int> last(static_cast<size_t>(senders), -1);
            while (true) {
              // The hour outlasts the 30 s context, so an empty result means a closed and drained
              // channel or an ended context, not a wait that ran out.
              auto v = kind == RecvKind::kRecv ? ch.Recv(ctx) : ch.RecvFor(ctx, 1h);
              if (!v) break;
              // Undoes s * kEach + i: 205 is value 5 of sender 2. This works because i stays below
              // kEach.
              const int s = *v / kEach, i = *v % kEach;
              // Gaps are fine, as SendDropOldest discards elements; a repeated or earlier index is
              // counted. Starting at -1 lets index 0 pass.
              if (i <= last[static_cast<size_t>(s)]) ++out_of_order;
              last[static_cast<size_t>(s)] = i;
              ++received;
            }
          });
        }
        {
          std::vector<std::jthread> producers;
          for (int s = 0; s < senders; ++s) {
            producers.emplace_back([&, s, kind = mix.senders[static_cast<size_t>(s)], ctx = ctx] {
              for (int i = 0; i < kEach; ++i) {
                const int v = s * kEach + i;
                switch (kind) {
                  case SendKind::kSend:
                    if (!ch.Send(ctx, v)) ++refused;
                    break;
                  case SendKind::kTrySend:
                    while (!ch.TrySend(v)) {
                      if (ctx.Done()) {
                        ++refused;
                        // Leaves only the retry loop; the sender still goes on to its next value.
                        break;
                      }
                      std::this_thread::yield();
                    }
                    break;
                  case SendKind::kDropOldest:
                    // Adds the number of elements pushed out, which may be another sender's
                    // values.
                    dropped += ch.SendDropOldest(v);
                    break;
                }
              }
            });
          }
        }
        ch.Close();  // receivers drain what is queued, then end
      }
      ASSERT_EQ(refused.load(), 0) << "round " << round << ": a sender was never woken";
      // With nothing refused, each value was either received or pushed out. The first mix must add
      // up to 200, whatever share its two receivers take.
      ASSERT_EQ(received.load() + dropped.load(), senders * kEach) << "round " << round;
      ASSERT_EQ(out_of_order.load(), 0) << "round " << round;
      ASSERT_FALSE(ctx.Done()) << "round " << round;
    }
  }
}

TEST(ChannelTest, CloseWakesBlockedSendersAndReceivers) {
  Channel<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  Channel<int> empty(1);
  std::atomic<int> sent_ok{0}, got{0};
  {
    // The threads may reach their calls before or after the closes; both orders must give the same
    // counts, as full has no room and empty has no element.
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&] { sent_ok += full.Send(Context(), 2) ? 1 : 0; });
      waiters.emplace_back([&] { got += empty.Recv(Context()).has_value() ? 1 : 0; });
    }
    full.Close();
    empty.Close();
  }
  EXPECT_EQ(sent_ok.load(), 0);
  EXPECT_EQ(got.load(), 0);
  EXPECT_EQ(full.TryRecv(), 1);  // what was queued before the close stays readable
  EXPECT_EQ(full.TryRecv(), std::nullopt);
}

TEST(ChannelTest, SendHonoursTheContext) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  auto [ctx, cancel] = Context().WithTimeout(10ms);
  EXPECT_FALSE(ch.Send(ctx, 2));
  auto [stopped, stop] = Context().WithCancel();
  // The cancel may land before Send starts or while it waits; either way Send must return false.
  std::jthread t([s = stop] { s(); });
  EXPECT_FALSE(ch.Send(stopped, 2));
  // Neither refused 2 was queued.
  EXPECT_EQ(ch.Size(), 1u);
}

}  // namespace
}  // namespace orim::base
