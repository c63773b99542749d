// The value model: object lookups and copies, typed access, conversions.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "json/json.h"

namespace orim::json {

namespace {

const Value& NullValue() {
  static const Value null;
  return null;
}

}  // namespace

// --- Obj -------------------------------------------------------------------

Obj::Obj(std::initializer_list<Member> members) : members_(members) {}

Obj::Obj(std::vector<Member> members) : members_(std::move(members)) {}

const Value* Obj::Get(std::string_view key) const {
  for (const auto& m : members_) {
    if (m.Key == key) return &m.Val;
  }
  return nullptr;
}

Value* Obj::Get(std::string_view key) {
  for (auto& m : members_) {
    if (m.Key == key) return &m.Val;
  }
  return nullptr;
}

const Value& Obj::Val(std::string_view key) const {
  const Value* v = Get(key);
  return v ? *v : NullValue();
}

bool Obj::Has(std::string_view key) const { return Get(key) != nullptr; }

Obj Obj::With(std::string key, Value value) const {
  Obj out = *this;
  out.Set(std::move(key), std::move(value));
  return out;
}

Obj Obj::Without(std::string_view key) const {
  Obj out;
  out.members_.reserve(members_.size());
  for (const auto& m : members_) {
    if (m.Key != key) out.members_.push_back(m);
  }
  return out;
}

template <class Keys>
Obj Obj::PickKeys(const Keys& keys) const {
  Obj out;
  out.members_.reserve(keys.size());
  for (const auto& k : keys) {
    if (const Value* v = Get(k)) out.members_.push_back(Member{std::string(k), *v});
  }
  return out;
}

Obj Obj::Pick(std::initializer_list<std::string_view> keys) const { return PickKeys(keys); }

Obj Obj::Pick(const std::vector<std::string>& keys) const { return PickKeys(keys); }

Obj& Obj::Set(std::string key, Value value) {
  if (Value* v = Get(key)) {
    *v = std::move(value);
  } else {
    members_.push_back(Member{std::move(key), std::move(value)});
  }
  return *this;
}

Obj& Obj::Add(std::string key, Value value) {
  members_.push_back(Member{std::move(key), std::move(value)});
  return *this;
}

Obj& Obj::Remove(std::string_view key) {
  std::erase_if(members_, [&](const Member& m) { return m.Key == key; });
  return *this;
}

Result<std::string> Obj::MarshalJSON() const { return Marshal(*this); }

bool Obj::operator==(const Obj& other) const { return members_ == other.members_; }

// --- ObjBuilder --------------------------------------------------------------

Value& ObjBuilder::IndexedSlot(std::string key) {
  if (!index_) {
    index_ = std::make_unique<std::unordered_map<std::string, size_t>>();
    index_->reserve(members_.size() * 2);
    for (size_t i = 0; i < members_.size(); ++i) index_->emplace(members_[i].Key, i);
  }
  auto [it, added] = index_->emplace(key, members_.size());
  if (!added) {
    Value& v = members_[it->second].Val;
    v = Value();
    return v;
  }
  return members_.emplace_back(Member{std::move(key), Value()}).Val;
}

Obj ObjBuilder::Take() {
  index_.reset();
  return Obj(std::exchange(members_, {}));
}

// --- Value -----------------------------------------------------------------

Value Value::Invalid(Error err) {
  Value v;
  v.v_ = std::make_shared<const detail::Invalid>(detail::Invalid{std::move(err)});
  return v;
}

const Error* Value::IfInvalid() const {
  if (auto p = std::get_if<std::shared_ptr<const detail::Invalid>>(&v_)) return &(*p)->err;
  return nullptr;
}

std::string_view Value::Str() const {
  if (auto s = IfString()) return *s;
  return {};
}

bool Value::Bool() const {
  if (auto b = IfBool()) return *b;
  return false;
}

std::optional<int64_t> Value::Int() const {
  const Number* n = IfNumber();
  if (!n || n->Text.empty()) return std::nullopt;
  int64_t out = 0;
  const char* first = n->Text.data();
  const char* last = first + n->Text.size();
  auto [ptr, ec] = std::from_chars(first, last, out);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return out;
}

std::optional<double> Value::Double() const {
  const Number* n = IfNumber();
  if (!n) return std::nullopt;
  auto d = ParseFloat(n->Text);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

const Value* Value::Get(std::string_view key) const {
  if (auto o = IfObj()) return o->Get(key);
  return nullptr;
}

const Value& Value::Val(std::string_view key) const {
  const Value* v = Get(key);
  return v ? *v : NullValue();
}

Result<std::string> Value::MarshalJSON() const { return Marshal(*this); }

bool Value::operator==(const Value& other) const {
  if (v_.index() != other.v_.index()) return false;
  if (const Error* e = IfInvalid()) return e->What() == other.IfInvalid()->What();
  return v_ == other.v_;
}

// --- conversions -----------------------------------------------------------

namespace detail {

const Error* FirstInvalid(const Value& v) {
  if (const Error* e = v.IfInvalid()) return e;
  const List* top = v.IfList();
  if (!top) return nullptr;
  // Depth first over nested lists, with an explicit stack.
  std::vector<std::pair<const List*, size_t>> stack{{top, 0}};
  while (!stack.empty()) {
    auto& [list, i] = stack.back();
    if (i == list->size()) {
      stack.pop_back();
      continue;
    }
    const Value& e = (*list)[i++];
    if (const Error* err = e.IfInvalid()) return err;
    if (const List* inner = e.IfList(); inner && !inner->empty()) stack.emplace_back(inner, 0);
  }
  return nullptr;
}

Value IntegerValue(long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return Number{std::string(buf, r.ptr)};
}

Value UnsignedValue(unsigned long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return Number{std::string(buf, r.ptr)};
}

Value DoubleValue(double d) {
  if (d != d) return Value::Invalid(Error(kErrUnsupported, "store: NaN is not valid JSON"));
  if (d - d != 0) {
    return Value::Invalid(
        Error(kErrUnsupported, d > 0 ? "store: +Inf is not valid JSON" : "store: -Inf is not valid JSON"));
  }
  return Number{PyFloat(d)};
}

Value RawValue(std::string_view text) {
  if (text.empty()) return Value();
  auto r = ParseJSON(text);
  if (!r) return Value::Invalid(std::move(r).error());
  return std::move(*r);
}

Value SortedObj(std::vector<std::pair<std::string, Value>> members) {
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Member> out;
  out.reserve(members.size());
  for (auto& [k, v] : members) out.push_back(Member{std::move(k), std::move(v)});
  return Obj(std::move(out));
}

}  // namespace detail

Result<Value> ToValue(const Value& v) {
  if (const Error* e = detail::FirstInvalid(v)) return *e;
  return v;
}

}  // namespace orim::json
