#include "bus/bus.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "base/wait.h"

namespace orim::bus {

namespace detail {

// What the bus and its subscriptions share; subscriptions hold it weakly so
// that they may outlive the bus.
struct BusState {
  std::mutex mu;  // guards subs and serialises deliveries
  uint64_t next_id = 1;
  struct Sub {
    uint64_t id;
    std::shared_ptr<base::Channel<Event>> ch;
    std::shared_ptr<std::atomic<uint64_t>> dropped;
    std::shared_ptr<const std::function<void()>> ready;  // null: read by a thread
    std::vector<std::string> types;                      // empty: every type (unless none)
    bool none = false;                                   // takes no event at all
  };
  std::vector<Sub> subs;

  // The wake-ups of sleeping readers, done by the bus's waker thread so
  // that a publisher never waits for the scheduler: queues whose reader
  // must be woken, and whether the waker sleeps (then a publisher wakes it).
  std::mutex wake_mu;
  std::condition_variable_any wake_cv;
  std::vector<std::shared_ptr<base::Channel<Event>>> to_wake;
  bool waker_sleeping = false;
};

}  // namespace detail

// --- Event ------------------------------------------------------------------

Event::Event(std::string type, std::string json)
    : d_(std::make_shared<const Data>(Data{std::move(type), std::move(json)})) {}

const std::string& Event::Type() const {
  static const std::string empty;
  return d_ ? d_->type : empty;
}

const std::string& Event::JSON() const {
  static const std::string empty;
  return d_ ? d_->json : empty;
}

std::shared_ptr<const std::string> Event::Shared() const {
  if (!d_) return std::make_shared<const std::string>();
  return std::shared_ptr<const std::string>(d_, &d_->json);
}

Result<json::Obj> Event::Decode() const {
  json::Value v = TRY(json::ParseJSON(JSON()));
  json::Obj* o = v.IfObj();
  if (!o) return Error(json::kErrSyntax, "bus: event is not a JSON object");
  return std::move(*o);
}

// --- Subscription -------------------------------------------------------------

Subscription::Subscription(std::shared_ptr<base::Channel<Event>> ch,
                           std::shared_ptr<std::atomic<uint64_t>> dropped,
                           std::weak_ptr<detail::BusState> bus, uint64_t id)
    : ch_(std::move(ch)), dropped_(std::move(dropped)), bus_(std::move(bus)), id_(id), C(*ch_) {}

Subscription::~Subscription() { Close(); }

void Subscription::Close() {
  auto st = bus_.lock();
  if (!st) return;
  std::lock_guard lock(st->mu);
  std::erase_if(st->subs, [&](const auto& s) { return s.id == id_; });
  bus_.reset();
}

void Subscription::OnReady(std::function<void()> ready) {
  auto st = bus_.lock();
  if (!st) return;
  std::shared_ptr<const std::function<void()>> fn;
  if (ready) fn = std::make_shared<const std::function<void()>>(std::move(ready));
  {
    std::lock_guard lock(st->mu);
    for (auto& s : st->subs) {
      if (s.id == id_) s.ready = fn;
    }
  }
  // Events queued before it was set would otherwise wait for the next one.
  if (fn && ch_->Size() > 0) (*fn)();
}

void Subscription::Filter(bool all, std::vector<std::string> types) {
  auto st = bus_.lock();
  if (!st) return;
  const bool none = !all && types.empty();
  if (all) types.clear();
  std::lock_guard lock(st->mu);
  for (auto& s : st->subs) {
    if (s.id != id_) continue;
    s.types = std::move(types);
    s.none = none;
    break;
  }
}

namespace {

Error NotEncodable(Error cause) {
  std::string msg = "bus: event not encodable: " + cause.What();
  return Error(kErrNotEncodable, std::move(msg), std::move(cause));
}

}  // namespace

// --- Bus --------------------------------------------------------------------

namespace {

// WakeReaders runs the waker thread: it wakes the readers of the queues
// that publishers handed over, many per round, until stopped; then it wakes
// whatever is left, so no reader sleeps beside a queued event.
void WakeReaders(const base::Context& ctx, detail::BusState& st) {
  std::vector<std::shared_ptr<base::Channel<Event>>> batch;
  while (true) {
    {
      std::unique_lock lock(st.wake_mu);
      st.waker_sleeping = true;
      base::Wait(st.wake_cv, lock, ctx, [&] { return !st.to_wake.empty(); });
      st.waker_sleeping = false;
      batch.swap(st.to_wake);
    }
    for (const auto& ch : batch) ch->Wake();
    const bool last = batch.empty() && ctx.Done();
    batch.clear();
    if (last) return;
  }
}

}  // namespace

Bus::Bus() : st_(std::make_shared<detail::BusState>()) {
  if (!waker_.Go("bus waker", [st = st_](const base::Context& ctx) { WakeReaders(ctx, *st); })) {
    throw std::runtime_error("bus: cannot start the waker thread");
  }
}

Bus::~Bus() {
  waker_.Stop();
  waker_.Join();
  // A publish that raced with the stop may have handed over more.
  std::lock_guard lock(st_->wake_mu);
  for (const auto& ch : st_->to_wake) ch->Wake();
  st_->to_wake.clear();
}

std::shared_ptr<Subscription> Bus::Subscribe() { return Subscribe(std::vector<std::string>()); }

std::shared_ptr<Subscription> Bus::Subscribe(std::vector<std::string> types) {
  auto ch = std::make_shared<base::Channel<Event>>(kQueueSize);
  auto dropped = std::make_shared<std::atomic<uint64_t>>(0);
  std::lock_guard lock(st_->mu);
  const uint64_t id = st_->next_id++;
  st_->subs.push_back({id, ch, dropped, nullptr, std::move(types)});
  return std::shared_ptr<Subscription>(new Subscription(std::move(ch), std::move(dropped), st_, id));
}

size_t Bus::Subscribers() const {
  std::lock_guard lock(st_->mu);
  return st_->subs.size();
}

Error Bus::Drop(Error err) const {
  if (OnDrop) OnDrop(err);
  return err;
}

Result<void> Bus::Publish(const json::Value& event) {
  auto text = json::Marshal(event);
  if (!text) return Drop(NotEncodable(std::move(text).error()));
  return Deliver(std::move(*text), event.IfObj());
}

Result<void> Bus::Publish(const json::Obj& event) {
  auto text = json::Marshal(event);
  if (!text) return Drop(NotEncodable(std::move(text).error()));
  return Deliver(std::move(*text), &event);
}

Result<void> Bus::PublishEncoded(const std::string& type, std::string json) {
  return DeliverTyped(std::move(json), &type);
}

Result<void> Bus::Deliver(std::string text, const json::Obj* obj) {
  // The type is what a reader of the text finds: the last "type" member
  // (a repeated key keeps its last value), as written (valid UTF-8).
  const json::Value* type = nullptr;
  if (obj) {
    for (const auto& m : *obj) {
      if (m.Key == "type") type = &m.Val;
    }
  }
  return DeliverTyped(std::move(text), type ? type->IfString() : nullptr);
}

Result<void> Bus::DeliverTyped(std::string text, const std::string* type_text) {
  if (!type_text || type_text->empty()) {
    return Drop(Error(kErrNoType, "bus: event has no type: " + text));
  }
  const Event ev(base::ToValidUTF8(*type_text), std::move(text));

  // Queued in one pass under the bus lock, so every reader sees the same
  // order. Readers asleep beside a queue that was empty are handed to the
  // waker; the waker itself is woken, when it sleeps, after both locks are
  // let go.
  // A subscription drained by an event loop is told by this thread, after
  // the locks are let go.
  bool kick = false;
  std::vector<std::shared_ptr<const std::function<void()>>> ready;
  {
    std::lock_guard lock(st_->mu);
    std::unique_lock<std::mutex> wake_lock;
    for (const auto& s : st_->subs) {
      if (s.none) continue;
      if (!s.types.empty() && std::find(s.types.begin(), s.types.end(), ev.Type()) == s.types.end()) continue;
      const auto& ch = s.ch;
      bool needed = false;
      bool was_empty = false;
      if (ch->SendDropOldestDeferred(ev, needed, s.ready ? &was_empty : nullptr) > 0) {
        s.dropped->fetch_add(1, std::memory_order_relaxed);
      }
      if (was_empty) ready.push_back(s.ready);
      if (!needed) continue;
      if (!wake_lock) wake_lock = std::unique_lock(st_->wake_mu);
      st_->to_wake.push_back(ch);
    }
    if (wake_lock && st_->waker_sleeping) {
      st_->waker_sleeping = false;  // one kick is enough until it sleeps again
      kick = true;
    }
  }
  // The loops first: their readers wait on nothing else.
  for (const auto& fn : ready) (*fn)();
  if (kick) st_->wake_cv.notify_one();
  return Ok();
}

}  // namespace orim::bus
