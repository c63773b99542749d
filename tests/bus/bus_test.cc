#include "bus/bus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "fakes/waitfor.h"

namespace orim::bus {
namespace {

using json::List;
using json::Obj;
using json::Value;

std::vector<Event> Drain(Subscription& sub) {
  std::vector<Event> out;
  while (auto ev = sub.C.TryRecv()) out.push_back(*ev);
  return out;
}

TEST(BusTest, PublishWithoutSubscribersSucceeds) {
  Bus bus;
  EXPECT_TRUE(bus.Publish(Obj{{"type", "task"}}).has_value());
}

TEST(BusTest, DeliversCompactTextAndType) {
  Bus bus;
  auto a = bus.Subscribe();
  auto b = bus.Subscribe();
  ASSERT_TRUE(bus.Publish(Obj{{"type", "message"}, {"text", "<b> & </b>"}, {"at", 5.0}}).has_value());
  for (auto* sub : {a.get(), b.get()}) {
    auto evs = Drain(*sub);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].Type(), "message");
    EXPECT_EQ(evs[0].JSON(), R"({"type":"message","text":"<b> & </b>","at":5.0})");
  }
}

TEST(BusTest, EncodesOnceForAllSubscribers) {
  Bus bus;
  auto a = bus.Subscribe();
  auto b = bus.Subscribe();
  ASSERT_TRUE(bus.Publish(Obj{{"type", "step"}}).has_value());
  auto ea = a->C.TryRecv();
  auto eb = b->C.TryRecv();
  ASSERT_TRUE(ea && eb);
  EXPECT_EQ(&ea->JSON(), &eb->JSON());  // one shared text, not one per subscriber
}

struct TaskEvent {
  std::string Type = "task";
  int ID = 0;
  Obj Task;
  Obj ToJSON() const { return Obj{{"type", Type}, {"id", ID}, {"task", Task}}; }
};

TEST(BusTest, PublishesRecords) {
  Bus bus;
  auto sub = bus.Subscribe();
  ASSERT_TRUE(bus.Publish(TaskEvent{"task", 7, Obj{{"z", 1}, {"a", 2}}}).has_value());
  auto ev = sub->C.TryRecv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->JSON(), R"({"type":"task","id":7,"task":{"z":1,"a":2}})");
}

TEST(BusTest, RefusedEventsReachOnDropAndNoSubscriber) {
  struct Case {
    Value event;
    const ErrorKind* kind;
    const char* msg;
  };
  const Case cases[] = {
      {Obj{{"type", ""}, {"n", 1}}, &kErrNoType, R"(bus: event has no type: {"type":"","n":1})"},
      {Obj{{"kind", "x"}}, &kErrNoType, R"(bus: event has no type: {"kind":"x"})"},
      {Obj{{"type", 3}}, &kErrNoType, R"(bus: event has no type: {"type":3})"},
      {Obj{{"type", "x"}, {"type", ""}}, &kErrNoType,
       R"(bus: event has no type: {"type":"x","type":""})"},
      {List{"type", "task"}, &kErrNoType, R"(bus: event has no type: ["type","task"])"},
      {"task", &kErrNoType, R"(bus: event has no type: "task")"},
      {Value(), &kErrNoType, "bus: event has no type: null"},
      {Obj{{"type", "x"}, {"v", std::nan("")}}, &kErrNotEncodable,
       "bus: event not encodable: store: NaN is not valid JSON"},
  };
  Bus bus;
  std::vector<std::string> dropped;
  bus.OnDrop = [&](const Error& e) { dropped.push_back(e.What()); };
  auto sub = bus.Subscribe();
  for (const auto& c : cases) {
    auto r = bus.Publish(c.event);
    ASSERT_FALSE(r.has_value()) << c.msg;
    EXPECT_EQ(r.error().What(), c.msg);
    EXPECT_TRUE(Is(r.error(), *c.kind)) << c.msg;
    ASSERT_FALSE(dropped.empty());
    EXPECT_EQ(dropped.back(), c.msg);
  }
  EXPECT_EQ(dropped.size(), std::size(cases));
  EXPECT_EQ(sub->C.Size(), 0u);
  // The last "type" member is the one a reader of the text sees.
  ASSERT_TRUE(bus.Publish(Obj{{"type", ""}, {"type", "agent"}}).has_value());
  EXPECT_EQ(sub->C.TryRecv()->Type(), "agent");
}

TEST(BusTest, FullQueueKeepsTheNewest) {
  Bus bus;
  auto idle = bus.Subscribe();
  auto reader = bus.Subscribe();
  std::vector<int> seen;
  for (int i = 0; i < 1005; ++i) {
    ASSERT_TRUE(bus.Publish(Obj{{"type", "step"}, {"i", i}}).has_value());
    if (auto ev = reader->C.TryRecv()) seen.push_back(static_cast<int>(*ev->Decode()->Val("i").Int()));
  }
  // The reader kept up and lost nothing.
  ASSERT_EQ(seen.size(), 1005u);
  for (int i = 0; i < 1005; ++i) EXPECT_EQ(seen[i], i);
  // The idle one holds the last 1000, oldest first.
  auto evs = Drain(*idle);
  ASSERT_EQ(evs.size(), kQueueSize);
  for (size_t k = 0; k < evs.size(); ++k) {
    EXPECT_EQ(evs[k].Decode()->Val("i").Int(), static_cast<int64_t>(k + 5));
  }
}

// A subscription to some types gets those in publish order and nothing
// else: a flood of other events neither reaches nor drops from its queue.
TEST(BusTest, TypedSubscriptionTakesOnlyItsTypes) {
  Bus bus;
  auto all = bus.Subscribe();
  auto settings = bus.Subscribe({"settings", "task"});
  ASSERT_TRUE(bus.Publish(Obj{{"type", "settings"}, {"i", 0}}).has_value());
  for (int i = 0; i < 1500; ++i) ASSERT_TRUE(bus.Publish(Obj{{"type", "step"}, {"i", i}}).has_value());
  ASSERT_TRUE(bus.Publish(Obj{{"type", "task"}, {"i", 1}}).has_value());
  ASSERT_TRUE(bus.Publish(Obj{{"type", "settings"}, {"i", 2}}).has_value());
  auto got = Drain(*settings);
  ASSERT_EQ(got.size(), 3u);
  for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k].Decode()->Val("i").Int(), static_cast<int64_t>(k));
  EXPECT_EQ(got[1].Type(), "task");
  EXPECT_EQ(settings->Dropped(), 0u);
  // The untyped one took everything and lost its oldest.
  EXPECT_EQ(Drain(*all).size(), kQueueSize);
  EXPECT_GT(all->Dropped(), 0u);
}

// A subscription's filter changed on the way: what it takes from then on
// follows the new one, and what it had queued stays.
TEST(BusTest, FilterChangesWhatIsQueuedFromThenOn) {
  Bus bus;
  auto sub = bus.Subscribe();
  auto types = [&] {
    std::vector<std::string> out;
    for (const auto& ev : Drain(*sub)) out.push_back(ev.Type());
    return out;
  };
  auto publishAll = [&] {
    for (const char* t : {"step", "inbox", "task"}) ASSERT_TRUE(bus.Publish(Obj{{"type", t}}).has_value());
  };
  struct Case {
    const char* name;
    bool all;
    std::vector<std::string> only;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"none", false, {}, {}},
      {"some", false, {"inbox", "task"}, {"inbox", "task"}},
      {"all again", true, {}, {"step", "inbox", "task"}},
      {"all, a list given too", true, {"inbox"}, {"step", "inbox", "task"}},
  };
  for (const auto& c : cases) {
    sub->Filter(c.all, c.only);
    publishAll();
    EXPECT_EQ(types(), c.want) << c.name;
  }
  // Queued before the change: kept.
  ASSERT_TRUE(bus.Publish(Obj{{"type", "step"}}).has_value());
  sub->Filter(false);
  ASSERT_TRUE(bus.Publish(Obj{{"type", "step"}}).has_value());
  EXPECT_EQ(types(), std::vector<std::string>{"step"});
  // Closed: a change is a no-op.
  sub->Close();
  sub->Filter(true);
  ASSERT_TRUE(bus.Publish(Obj{{"type", "step"}}).has_value());
  EXPECT_TRUE(types().empty());
}

TEST(BusTest, CloseStopsDeliveryButKeepsQueued) {
  Bus bus;
  auto sub = bus.Subscribe();
  ASSERT_TRUE(bus.Publish(Obj{{"type", "a"}}).has_value());
  sub->Close();
  sub->Close();  // twice is harmless
  EXPECT_EQ(bus.Subscribers(), 0u);
  ASSERT_TRUE(bus.Publish(Obj{{"type", "b"}}).has_value());
  auto evs = Drain(*sub);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Type(), "a");
  EXPECT_FALSE(sub->C.Closed());
}

TEST(BusTest, DroppingTheSubscriptionUnsubscribes) {
  auto bus = std::make_unique<Bus>();
  {
    auto sub = bus->Subscribe();
    EXPECT_EQ(bus->Subscribers(), 1u);
  }
  EXPECT_EQ(bus->Subscribers(), 0u);
  // A subscription may outlive its bus.
  auto late = bus->Subscribe();
  bus.reset();
  late->Close();
}

TEST(BusTest, DecodeKeepsNumberTexts) {
  Bus bus;
  auto sub = bus.Subscribe();
  ASSERT_TRUE(bus.Publish(Obj{{"type", "x"}, {"a", json::Number{"17.25"}}, {"b", json::Number{"1e400"}},
                              {"nested", Obj{{"l", List{1, "s"}}}}})
                  .has_value());
  auto ev = sub->C.TryRecv();
  ASSERT_TRUE(ev);
  auto obj = ev->Decode();
  ASSERT_TRUE(obj.has_value()) << obj.error().What();
  EXPECT_EQ(obj->Val("a").IfNumber()->Text, "17.25");
  EXPECT_EQ(obj->Val("b").IfNumber()->Text, "1e400");
  EXPECT_EQ(obj->Val("nested")["l"].IfList()->size(), 2u);

  EXPECT_FALSE(Event("x", "[1]").Decode().has_value());
  EXPECT_FALSE(Event("x", "{").Decode().has_value());
}

TEST(BusTest, ConcurrentPublishersKeepTheirOrder) {
  Bus bus;
  auto sub = bus.Subscribe();
  constexpr int kPublishers = 4;
  constexpr int kEach = 200;  // all fit in one queue
  {
    std::vector<std::jthread> pubs;
    for (int p = 0; p < kPublishers; ++p) {
      pubs.emplace_back([&bus, p] {
        for (int i = 0; i < kEach; ++i) {
          ASSERT_TRUE(bus.Publish(Obj{{"type", "t"}, {"p", p}, {"i", i}}).has_value());
        }
      });
    }
  }
  std::vector<int> next(kPublishers, 0);
  auto evs = Drain(*sub);
  ASSERT_EQ(evs.size(), static_cast<size_t>(kPublishers * kEach));
  for (const auto& ev : evs) {
    auto o = ev.Decode();
    ASSERT_TRUE(o.has_value());
    const int p = static_cast<int>(*o->Val("p").Int());
    EXPECT_EQ(o->Val("i").Int(), next[p]);
    ++next[p];
  }
}

// Readers that keep up and readers that fall behind, all while several
// publishers publish: every reader sees one and the same order (the bus
// order), a reader that fell behind lost only the oldest events, and the
// last event always arrives.
TEST(BusTest, ConcurrentReadersSeeOneOrderAndLoseOnlyTheOldest) {
  constexpr int kPublishers = 4;
  constexpr int kEach = 1500;  // more than a queue holds
  constexpr int kReaders = 4;
  Bus bus;
  auto late = bus.Subscribe();  // reads only once everything is published
  // Bounds the readers' waits: a lost wake-up fails the test, not hangs it.
  auto [ctx, cancel] = base::Context().WithTimeout(fakes::Scaled(std::chrono::seconds(60)));
  std::vector<std::vector<int>> seen(kReaders);
  {
    std::vector<std::jthread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&, r, sub = bus.Subscribe(), ctx = ctx] {
        while (auto ev = sub->C.Recv(ctx)) {
          if (ev->Type() == "end") return;
          seen[static_cast<size_t>(r)].push_back(static_cast<int>(*ev->Decode()->Val("n").Int()));
        }
        ADD_FAILURE() << "reader " << r << " never got the last event";
      });
    }
    {
      std::vector<std::jthread> pubs;
      for (int p = 0; p < kPublishers; ++p) {
        pubs.emplace_back([&bus, p] {
          for (int i = 0; i < kEach; ++i) {
            ASSERT_TRUE(bus.Publish(Obj{{"type", "t"}, {"n", p * kEach + i}}).has_value());
          }
        });
      }
    }
    ASSERT_TRUE(bus.Publish(Obj{{"type", "end"}}).has_value());
  }
  std::vector<int> tail;
  while (auto ev = late->C.TryRecv()) {
    if (ev->Type() != "end") tail.push_back(static_cast<int>(*ev->Decode()->Val("n").Int()));
  }
  ASSERT_EQ(tail.size(), kQueueSize - 1);  // the newest, "end" among them

  // One order: the position of every event in the first reader's sequence
  // (or, for events it lost, in the late reader's tail) only grows along
  // every other sequence.
  std::vector<int> pos(kPublishers * kEach, -1);
  const std::vector<int>& ref = seen[0];
  for (size_t k = 0; k < ref.size(); ++k) pos[static_cast<size_t>(ref[k])] = static_cast<int>(k);
  auto check_order = [&](const std::vector<int>& seq, const char* who) {
    int last = -1;
    std::vector<int> next(kPublishers, 0);
    for (int n : seq) {
      const int p = n / kEach, i = n % kEach;
      EXPECT_GE(i, next[p]) << who << ": publisher " << p << " out of order";
      next[p] = i + 1;
      if (pos[static_cast<size_t>(n)] >= 0) {
        EXPECT_GT(pos[static_cast<size_t>(n)], last) << who << ": bus order differs";
        last = pos[static_cast<size_t>(n)];
      }
    }
  };
  for (int r = 0; r < kReaders; ++r) check_order(seen[static_cast<size_t>(r)], "reader");
  check_order(tail, "late reader");
  // What a reader kept up with ends where the late reader's tail ends.
  for (int r = 0; r < kReaders; ++r) {
    ASSERT_FALSE(seen[static_cast<size_t>(r)].empty());
    EXPECT_EQ(seen[static_cast<size_t>(r)].back(), tail.back());
  }
}

// A reader asleep on its queue is woken for an event published just before
// the bus goes away.
TEST(BusTest, SleepingReaderGetsAnEventPublishedAsTheBusCloses) {
  for (int round = 0; round < 50; ++round) {
    auto bus = std::make_unique<Bus>();
    auto sub = bus->Subscribe();
    auto [ctx, cancel] = base::Context().WithTimeout(fakes::Scaled(std::chrono::seconds(60)));
    std::jthread reader([&, ctx = ctx] {
      auto ev = sub->C.Recv(ctx);
      EXPECT_TRUE(ev.has_value()) << "round " << round;
    });
    ASSERT_TRUE(bus->Publish(Obj{{"type", "last"}}).has_value());
    bus.reset();
  }
}

// A subscription drained by a loop of its own: the publisher tells it when an
// event lands in its empty queue, on the publishing thread, outside the
// bus's locks (the hook may use the bus and the queue).
TEST(BusTest, OnReadyTellsWhenTheEmptyQueueGetsAnEvent) {
  Bus bus;
  auto sub = bus.Subscribe();
  auto other = bus.Subscribe();  // read by a thread: no hook
  std::vector<std::string> seen;  // what each call found queued, by type
  std::vector<std::thread::id> callers;
  sub->OnReady([&] {
    callers.push_back(std::this_thread::get_id());
    EXPECT_EQ(bus.Subscribers(), 2u);  // the bus's lock is free
    std::string types;
    for (const auto& ev : Drain(*sub)) types += ev.Type() + ";";
    seen.push_back(types);
  });
  EXPECT_TRUE(seen.empty());  // set on an empty queue: not called

  struct Case {
    std::vector<std::string> publish;  // types, published in order
    std::vector<std::string> calls;    // what the calls found, in order
  };
  // The hook drains, so every publish onto the drained queue calls it once.
  const std::vector<Case> cases = {
      {{"a"}, {"a;"}},
      {{"b", "c"}, {"b;", "c;"}},
  };
  for (const auto& c : cases) {
    seen.clear();
    for (const auto& t : c.publish) ASSERT_TRUE(bus.Publish(Obj{{"type", t}}));
    EXPECT_EQ(seen, c.calls);
  }
  EXPECT_EQ(callers.front(), std::this_thread::get_id());
  EXPECT_EQ(Drain(*other).size(), 3u);

  // A queue that is not empty calls nothing more: the loop that drains it
  // finds what came behind.
  sub->OnReady({});
  ASSERT_TRUE(bus.Publish(Obj{{"type", "d"}}));
  int calls = 0;
  sub->OnReady([&] { ++calls; });  // set with an event queued: called at once
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(bus.Publish(Obj{{"type", "e"}}));
  EXPECT_EQ(calls, 1);
  std::vector<std::string> types;
  for (const auto& ev : Drain(*sub)) types.push_back(ev.Type());
  EXPECT_EQ(types, (std::vector<std::string>{"d", "e"}));
  ASSERT_TRUE(bus.Publish(Obj{{"type", "f"}}));
  EXPECT_EQ(calls, 2);
  // Removed, or closed: no more calls.
  Drain(*sub);
  sub->OnReady({});
  ASSERT_TRUE(bus.Publish(Obj{{"type", "g"}}));
  sub->OnReady([&] { ++calls; });
  EXPECT_EQ(calls, 3);  // "g" was queued
  Drain(*sub);
  sub->Close();
  ASSERT_TRUE(bus.Publish(Obj{{"type", "h"}}));
  EXPECT_EQ(calls, 3);
}

TEST(BusTest, SharedTextOutlivesTheEvent) {
  Bus bus;
  auto sub = bus.Subscribe();
  ASSERT_TRUE(bus.Publish(Obj{{"type", "task"}, {"id", 1}}));
  std::shared_ptr<const std::string> text;
  {
    auto ev = sub->C.TryRecv();
    ASSERT_TRUE(ev);
    text = ev->Shared();
    EXPECT_EQ(text.get(), &ev->JSON());  // the same text, not a copy
  }
  EXPECT_EQ(*text, R"({"type":"task","id":1})");
  EXPECT_EQ(*Event().Shared(), "");
}

}  // namespace
}  // namespace orim::bus
