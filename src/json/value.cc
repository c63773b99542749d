// The value model: object lookups and copies, typed access, conversions.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "base/strings.h"
#include "json/json.h"

namespace orim::json {

namespace {

// One immutable null is shared by every failed lookup, so the lookups can return a reference
// without allocating. The static is built on first use.
const Value& NullValue() {
  static const Value null;
  return null;
}

}  // namespace

// --- Obj -------------------------------------------------------------------

Obj::Obj(std::initializer_list<Member> members) : members_(members) {}

Obj::Obj(std::vector<Member> members) : members_(std::move(members)) {}

// A linear scan in member order, so the first of several members with the same key wins. The
// pointer leads into members_ and dangles once that vector regrows or the member is erased.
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

// A missing key and a member that holds null look the same here; Has or Get tells them apart.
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

// Drops all members with this key, duplicates included, and keeps the order of the rest.
Obj Obj::Without(std::string_view key) const {
  Obj out;
  out.members_.reserve(members_.size());
  for (const auto& m : members_) {
    if (m.Key != key) out.members_.push_back(m);
  }
  return out;
}

// The result follows the order of keys, not that of this object, and skips keys that are absent:
// picking b, a, c from {"a":1,"b":2} gives {"b":2,"a":1}. A key listed twice is copied twice.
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

// A present key keeps its position and gets the new value; with duplicates, just the first one
// changes. A new key goes to the end.
Obj& Obj::Set(std::string key, Value value) {
  if (Value* v = Get(key)) {
    *v = std::move(value);
  } else {
    members_.push_back(Member{std::move(key), std::move(value)});
  }
  return *this;
}

// Appends without a lookup, so the cost does not grow with a search, but a repeated key becomes a
// second member that Get does not reach.
Obj& Obj::Add(std::string key, Value value) {
  members_.push_back(Member{std::move(key), std::move(value)});
  return *this;
}

Obj& Obj::Remove(std::string_view key) {
  std::erase_if(members_, [&](const Member& m) { return m.Key == key; });
  return *this;
}

Result<std::string> Obj::MarshalJSON() const { return Marshal(*this); }

// Members are compared position by position, so the same members in another order are not equal.
bool Obj::operator==(const Obj& other) const { return members_ == other.members_; }

// --- ObjBuilder --------------------------------------------------------------

Value& ObjBuilder::IndexedSlot(std::string key) {
  // The index is built on the first call from the members gathered so far. It stores positions
  // rather than pointers, so it stays right when members_ regrows.
  if (!index_) {
    index_ = std::make_unique<std::unordered_map<std::string, size_t>>();
    index_->reserve(members_.size() * 2);
    for (size_t i = 0; i < members_.size(); ++i) index_->emplace(members_[i].Key, i);
  }
  // The key is copied here because the new member below still needs it. The size before the append
  // is the position that member will get.
  auto [it, added] = index_->emplace(key, members_.size());
  if (!added) {
    Value& v = members_[it->second].Val;
    // A repeated key reuses its first position and the last value wins: {"a":1,"b":2,"a":3}
    // becomes {"a":3,"b":2}. The reset matters because the reader writes nothing into the slot for
    // a null literal, so an old value would otherwise survive.
    v = Value();
    return v;
  }
  return members_.emplace_back(Member{std::move(key), Value()}).Val;
}

// The index goes first, since its positions mean nothing once the members have left. The exchange
// leaves an empty vector behind, so the builder starts afresh.
Obj ObjBuilder::Take() {
  index_.reset();
  return Obj(std::exchange(members_, {}));
}

// --- Value -----------------------------------------------------------------

Value Value::Invalid(Error err) {
  Value v;
  // The error sits behind a shared pointer to const, so copies of an invalid value share one
  // error.
  v.v_ = std::make_shared<const detail::Invalid>(detail::Invalid{std::move(err)});
  return v;
}

const Error* Value::IfInvalid() const {
  if (auto p = std::get_if<std::shared_ptr<const detail::Invalid>>(&v_)) return &(*p)->err;
  return nullptr;
}

// The view points into this value's own string and lasts no longer than that. Another kind gives
// an empty view, just as an empty string does.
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
  // The whole text has to be an integer that fits: "12" gives 12, while "1.0" and "1e3" stop the
  // parse early and give nothing, as does a number beyond 64 bits.
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return out;
}

std::optional<double> Value::Double() const {
  const Number* n = IfNumber();
  if (!n) return std::nullopt;
  auto d = base::ParseFloat(n->Text);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

const Value* Value::Get(std::string_view key) const {
  if (auto o = IfObj()) return o->Get(key);
  return nullptr;
}

// Falling back to the shared null lets lookups be chained: v.Val("a").Val("b") yields null when
// either step is missing or is not an object.
const Value& Value::Val(std::string_view key) const {
  const Value* v = Get(key);
  return v ? *v : NullValue();
}

Result<std::string> Value::MarshalJSON() const { return Marshal(*this); }

Value& Value::operator=(const Value& o) {
  if (this != &o) {
    Value copy(o);  // o may live inside this value
    *this = std::move(copy);
  }
  return *this;
}

// Fills this value from root without recursion. A root that is neither list nor object matches no
// branch and leaves this value untouched, so the caller has to handle scalars. For [1,[2]] the
// first step places [1,[]] and queues the inner list; the second fills it with 2.
void Value::CopyTree(const Value& root) {
  // Each step fills one list or object of the copy with the copies of its
  // scalar elements and empty stand-ins for nested ones, then queues the
  // nested ones; a filled container is never resized, so the stand-ins
  // stay where they are.
  auto shallow = [](const Value& e) {
    Value s;
    if (e.IsList()) {
      s.v_ = List();
    } else if (e.IsObj()) {
      s.v_ = Obj();
    } else {
      s.v_ = e.v_;
    }
    return s;
  };
  std::vector<std::pair<const Value*, Value*>> stack{{&root, this}};
  while (!stack.empty()) {
    auto [src, dst] = stack.back();
    stack.pop_back();
    if (const List* l = src->IfList()) {
      List out;
      out.reserve(l->size());
      for (const Value& e : *l) out.push_back(shallow(e));
      dst->v_ = std::move(out);
      List& placed = std::get<List>(dst->v_);
      for (size_t i = 0; i < l->size(); ++i) {
        if ((*l)[i].HasElements()) stack.emplace_back(&(*l)[i], &placed[i]);
      }
    } else if (const Obj* o = src->IfObj()) {
      std::vector<Member> out;
      out.reserve(o->size());
      for (const Member& m : *o) out.push_back(Member{m.Key, shallow(m.Val)});
      dst->v_ = Obj(std::move(out));
      std::vector<Member>& placed = std::get<Obj>(dst->v_).Members();
      for (size_t i = 0; i < o->size(); ++i) {
        const Value& e = o->Members()[i].Val;
        if (e.HasElements()) stack.emplace_back(&e, &placed[i].Val);
      }
    }
  }
}

// This value keeps its own outer container; what leaves it are the children that have elements.
// Scalars and empty containers stay, since destroying them does not recurse.
void Value::ReleaseTree() noexcept {
  // Nested lists and objects are moved out of their parents onto a list of
  // their own before anything is destroyed, so that no destructor below
  // finds more than one level under it.
  std::vector<Value> pending;
  auto detach = [&pending](Value& v) {
    if (List* l = v.IfList()) {
      for (Value& e : *l) {
        if (e.HasElements()) pending.push_back(std::move(e));
      }
    } else if (Obj* o = v.IfObj()) {
      for (Member& m : *o) {
        if (m.Val.HasElements()) pending.push_back(std::move(m.Val));
      }
    }
  };
  detach(*this);
  while (!pending.empty()) {
    // The value is moved out before the pop because detach pushes onto pending, which may
    // reallocate. When v dies at the end of the round, its nested containers have already been
    // taken away.
    Value v = std::move(pending.back());
    pending.pop_back();
    detach(v);
  }
}

bool Value::operator==(const Value& other) const {
  // With an empty container or a scalar on either side, the direct comparison cannot descend, so
  // no stack is needed. Invalid values are compared by message, because the variant would compare
  // the shared pointers themselves.
  if (!HasElements() || !other.HasElements()) {
    if (v_.index() != other.v_.index()) return false;
    if (const Error* e = IfInvalid()) return e->What() == other.IfInvalid()->What();
    return v_ == other.v_;
  }
  std::vector<std::pair<const Value*, const Value*>> stack{{this, &other}};
  while (!stack.empty()) {
    auto [a, b] = stack.back();
    stack.pop_back();
    // Equal indexes guarantee that b holds the same kind as a, which the dereferences of b below
    // rely on.
    if (a->v_.index() != b->v_.index()) return false;
    if (const Error* e = a->IfInvalid()) {
      if (e->What() != b->IfInvalid()->What()) return false;
    } else if (const List* la = a->IfList()) {
      const List& lb = *b->IfList();
      if (la->size() != lb.size()) return false;
      // Pushed from last to first, so that the pairs are popped in document order.
      for (size_t i = la->size(); i-- > 0;) stack.emplace_back(&(*la)[i], &lb[i]);
    } else if (const Obj* oa = a->IfObj()) {
      const Obj& ob = *b->IfObj();
      if (oa->size() != ob.size()) return false;
      for (size_t i = oa->size(); i-- > 0;) {
        if (oa->Members()[i].Key != ob.Members()[i].Key) return false;
        stack.emplace_back(&oa->Members()[i].Val, &ob.Members()[i].Val);
      }
    } else if (!(a->v_ == b->v_)) {
      return false;
    }
  }
  return true;
}

// --- conversions -----------------------------------------------------------

namespace detail {

// Looks through nested lists but does not enter objects: for [1,{"a":bad}] it returns null. The
// Python writers call it first and then write null for an invalid member inside an object.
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
    // The position advances before a nested list is pushed, because the push may reallocate the
    // stack and invalidate list and i. The element e lives in the list itself and stays valid.
    const Value& e = (*list)[i++];
    if (const Error* err = e.IfInvalid()) return err;
    if (const List* inner = e.IfList(); inner && !inner->empty()) stack.emplace_back(inner, 0);
  }
  return nullptr;
}

Value IntegerValue(long long v) {
  // The longest result, -9223372036854775808, takes 20 characters, so the conversion cannot run
  // out of room.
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
  // Infinity minus itself is NaN, which differs from 0, while a finite number gives 0. The error
  // travels inside the value and surfaces when the compact writer reaches it.
  if (d - d != 0) {
    return Value::Invalid(
        Error(kErrUnsupported, d > 0 ? "store: +Inf is not valid JSON" : "store: -Inf is not valid JSON"));
  }
  return Number{PyFloat(d)};
}

Value RawValue(std::string_view text) {
  // Empty text counts as null here, whereas ParseJSON would report an unexpected end of input.
  if (text.empty()) return Value();
  auto r = ParseJSON(text);
  if (!r) return Value::Invalid(std::move(r).error());
  return std::move(*r);
}

Value SortedObj(std::vector<std::pair<std::string, Value>> members) {
  // Keys sort by their bytes, so "B" comes before "a". Duplicates are all kept, and their relative
  // order is unspecified because the sort is not stable.
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Member> out;
  out.reserve(members.size());
  for (auto& [k, v] : members) out.push_back(Member{std::move(k), std::move(v)});
  return Obj(std::move(out));
}

}  // namespace detail

// Turns an invalid value, at the top or within nested lists, into a failed result; otherwise the
// result holds a copy of v.
Result<Value> ToValue(const Value& v) {
  if (const Error* e = detail::FirstInvalid(v)) return *e;
  return v;
}

}  // namespace orim::json
