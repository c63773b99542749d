#include "bus/bus.h"

#include <utility>
#include <vector>

#include "base/utf8.h"

namespace orim::bus {

namespace detail {

// What the bus and its subscriptions share; subscriptions hold it weakly so
// that they may outlive the bus.
struct BusState {
  std::mutex mu;  // guards subs and serialises deliveries
  uint64_t next_id = 1;
  std::vector<std::pair<uint64_t, std::shared_ptr<base::Channel<Event>>>> subs;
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

Result<json::Obj> Event::Decode() const {
  json::Value v = TRY(json::ParseJSON(JSON()));
  json::Obj* o = v.IfObj();
  if (!o) return Error(json::kErrSyntax, "bus: event is not a JSON object");
  return std::move(*o);
}

// --- Subscription -------------------------------------------------------------

Subscription::Subscription(std::shared_ptr<base::Channel<Event>> ch,
                           std::weak_ptr<detail::BusState> bus, uint64_t id)
    : ch_(std::move(ch)), bus_(std::move(bus)), id_(id), C(*ch_) {}

Subscription::~Subscription() { Close(); }

void Subscription::Close() {
  auto st = bus_.lock();
  if (!st) return;
  std::lock_guard lock(st->mu);
  std::erase_if(st->subs, [&](const auto& s) { return s.first == id_; });
  bus_.reset();
}

namespace {

Error NotEncodable(Error cause) {
  std::string msg = "bus: event not encodable: " + cause.What();
  return Error(kErrNotEncodable, std::move(msg), std::move(cause));
}

}  // namespace

// --- Bus --------------------------------------------------------------------

Bus::Bus() : st_(std::make_shared<detail::BusState>()) {}

std::shared_ptr<Subscription> Bus::Subscribe() {
  auto ch = std::make_shared<base::Channel<Event>>(kQueueSize);
  std::lock_guard lock(st_->mu);
  const uint64_t id = st_->next_id++;
  st_->subs.emplace_back(id, ch);
  return std::shared_ptr<Subscription>(new Subscription(std::move(ch), st_, id));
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

Result<void> Bus::Deliver(std::string text, const json::Obj* obj) {
  // The type is what a reader of the text finds: the last "type" member
  // (a repeated key keeps its last value), as written (valid UTF-8).
  const json::Value* type = nullptr;
  if (obj) {
    for (const auto& m : *obj) {
      if (m.Key == "type") type = &m.Val;
    }
  }
  const std::string* type_text = type ? type->IfString() : nullptr;
  if (!type_text || type_text->empty()) {
    return Drop(Error(kErrNoType, "bus: event has no type: " + text));
  }
  const Event ev(base::ToValidUTF8(*type_text), std::move(text));

  std::lock_guard lock(st_->mu);
  for (const auto& [id, ch] : st_->subs) ch->SendDropOldest(ev);
  return Ok();
}

}  // namespace orim::bus
