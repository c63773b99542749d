// The in-process event bus. Publishers never wait: every subscription owns
// a queue of kQueueSize events that drops its oldest event when full.
//
//   bus::Bus bus;
//   auto sub = bus.Subscribe();
//   TRY(bus.Publish(json::Obj{{"type", "task"}, {"task", task}}));
//   if (auto ev = sub->C.Recv(ctx)) use(ev->Type(), ev->JSON());
//
// An event is encoded once, as compact JSON, and the same immutable Event is
// handed to every subscriber.
//
// What callers can rely on:
// - One order: deliveries are serialised, so every subscriber sees the
//   events in the same order (the order the Publish calls took the bus),
//   and events of one publishing thread in the order it published them.
// - A subscriber that falls more than kQueueSize events behind loses the
//   oldest ones, never the newest; the publisher is not slowed by it.
// - Publish does not wake readers itself: the bus has one thread of its own
//   (started with the bus, joined when it is destroyed) that wakes readers
//   asleep on an empty queue, in batches. A reader that is busy, or whose
//   queue already held events, costs the publisher no wake-up. A reader may
//   so see an event a few microseconds after Publish returned.
// - Publish and Subscribe may be called from any thread; OnDrop runs on the
//   publishing thread, outside the bus's lock.
// - A subscription read by an event loop rather than a thread (a websocket
//   written by its own I/O thread) sets OnReady: the publisher calls it
//   itself, outside the bus's locks, when an event lands in the empty queue,
//   and the loop drains the queue with TryRecv. That call is the one
//   hand-off between the publisher and the loop (no waker between).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/taskgroup.h"
#include "json/json.h"

namespace orim::bus {

inline constexpr size_t kQueueSize = 1000;

inline constexpr ErrorKind kErrNotEncodable{"bus: event not encodable"};
inline constexpr ErrorKind kErrNoType{"bus: event has no type"};

// One delivered event: its "type" member and the whole event as compact JSON
// (the "type" member included, no trailing line feed). Copies share the
// same immutable text.
class Event {
 public:
  Event() = default;
  Event(std::string type, std::string json);

  const std::string& Type() const;
  const std::string& JSON() const;
  // The same text, kept alive by the pointer (for a writer that holds it
  // past the Event).
  std::shared_ptr<const std::string> Shared() const;
  // The event's JSON as an object; numbers keep their exact text.
  Result<json::Obj> Decode() const;

 private:
  struct Data {
    std::string type;
    std::string json;
  };
  std::shared_ptr<const Data> d_;
};

class Bus;

namespace detail {
struct BusState;
}  // namespace detail

// A live subscription. Destroying it unsubscribes, as Close does; events
// already queued stay readable through C as long as the object lives, and
// the queue is never closed by the bus, so a reader loop ends on its own
// context.
class Subscription {
 public:
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  // Unregisters from the bus: later events do not arrive. Idempotent.
  void Close();
  // How many events a full queue has dropped so far (the oldest ones).
  uint64_t Dropped() const { return dropped_->load(std::memory_order_relaxed); }
  // ready, when set, is called on a publishing thread, outside the bus's
  // locks, each time an event lands in the empty queue; it must not block
  // (it hands the work to the reader's own loop, which drains C with
  // TryRecv). Set while events are queued already, it is called once at
  // once. An empty function removes it. It may still run once, on a
  // publisher that took it before, shortly after it was removed or the
  // subscription closed: what it touches must outlive that (share it).
  void OnReady(std::function<void()> ready);
  // Which events are queued for it from now on: every type when `all`, else
  // only those whose type `types` names (none when it names none). Events
  // queued already stay; the order of those it takes is the bus's.
  void Filter(bool all, std::vector<std::string> types = {});

 private:
  friend class Bus;
  Subscription(std::shared_ptr<base::Channel<Event>> ch, std::shared_ptr<std::atomic<uint64_t>> dropped,
               std::weak_ptr<detail::BusState> bus, uint64_t id);

  std::shared_ptr<base::Channel<Event>> ch_;
  std::shared_ptr<std::atomic<uint64_t>> dropped_;
  std::weak_ptr<detail::BusState> bus_;
  uint64_t id_;

 public:
  // The queue the subscriber reads from.
  base::Channel<Event>& C;
};

class Bus {
 public:
  Bus();
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // A new subscription with an empty queue, registered on the bus.
  std::shared_ptr<Subscription> Subscribe();
  // One that takes only events whose type is one of `types` (all of them
  // when empty): the others are never queued for it, so its reader is not
  // woken for them and they take no room in its queue. The order among the
  // events it takes, and their dropping when it falls behind, are as above.
  std::shared_ptr<Subscription> Subscribe(std::vector<std::string> types);

  // Encodes the event once and queues it for every subscriber without
  // waiting; a full queue loses its oldest event. Fails (and calls OnDrop)
  // when the event does not encode ("bus: event not encodable: ...") or is
  // not an object with a non-empty text member "type" ("bus: event has no
  // type: <json>").
  Result<void> Publish(const json::Value& event);
  Result<void> Publish(const json::Obj& event);
  // Publish of an event its caller has encoded already: `json` is the
  // compact text (as Publish would write it) of an object whose "type"
  // member is `type`; it is queued as it is.
  Result<void> PublishEncoded(const std::string& type, std::string json);

  // Called with the error of every event Publish refuses (not for events
  // that a full queue drops). Set it before the bus is shared.
  std::function<void(const Error&)> OnDrop;

  // The number of live subscriptions.
  size_t Subscribers() const;

 private:
  Result<void> Deliver(std::string json, const json::Obj* obj);
  Result<void> DeliverTyped(std::string json, const std::string* type);
  Error Drop(Error err) const;

  std::shared_ptr<detail::BusState> st_;
  base::TaskGroup waker_;  // wakes sleeping readers on behalf of publishers
};

}  // namespace orim::bus
