#include "text/value.h"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "text/clean.h"

namespace orim::text {

namespace {

// Both walk the value with json::Rebuild: a value nested as deep as the
// reader allows is handled on a thread with a small stack too.

struct Cleaner {
  static constexpr bool kMergeKeys = true;
  std::optional<json::Value> Node(const json::Value& v) const {
    if (const std::string* s = v.IfString()) return json::Value(CleanString(*s));
    if (v.IsList() || v.IsObj()) return std::nullopt;
    return v;
  }
  std::string Key(const std::string& k) const { return CleanString(k); }
};

struct Capper {
  static constexpr bool kMergeKeys = false;
  size_t n;
  std::optional<json::Value> Node(const json::Value& v) const {
    if (const std::string* s = v.IfString()) return json::Value(CapString(*s, n));
    if (v.IsList() || v.IsObj()) return std::nullopt;
    return v;
  }
  std::string Key(const std::string& k) const { return k; }
};

}  // namespace

json::Value CleanText(const json::Value& v) {
  Cleaner c;
  return json::Rebuild(v, c);
}

namespace {

// Whether two members of o have the same key.
bool RepeatsAKey(const json::Obj& o) {
  constexpr size_t kScanLimit = 16;
  if (o.size() <= kScanLimit) {
    for (auto a = o.begin(); a != o.end(); ++a) {
      for (auto b = a + 1; b != o.end(); ++b) {
        if (a->Key == b->Key) return true;
      }
    }
    return false;
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(o.size());
  for (const json::Member& m : o) {
    if (!seen.insert(m.Key).second) return true;
  }
  return false;
}

// Visits v and every value inside it, each container before its elements
// (which fn may change, though not move elsewhere), with a stack of its own
// so that depth costs no call stack.
template <class Fn>
void EachInPlace(json::Value& v, Fn&& fn) {
  std::vector<json::Value*> stack{&v};
  while (!stack.empty()) {
    json::Value* x = stack.back();
    stack.pop_back();
    fn(*x);
    if (json::List* l = x->IfList()) {
      for (json::Value& e : *l) stack.push_back(&e);
    } else if (json::Obj* o = x->IfObj()) {
      for (json::Member& m : *o) stack.push_back(&m.Val);
    }
  }
}

}  // namespace

json::Value CleanText(json::Value&& v) {
  // Every container is finished (its keys cleaned, repeated keys merged)
  // before its elements are visited.
  EachInPlace(v, [](json::Value& x) {
    if (std::string* s = x.IfString()) {
      *s = CleanString(std::move(*s));
    } else if (json::Obj* o = x.IfObj()) {
      for (json::Member& m : *o) m.Key = CleanString(std::move(m.Key));
      if (RepeatsAKey(*o)) {
        // As the copying form merges: the first place, the last value.
        json::ObjBuilder merged;
        merged.reserve(o->size());
        for (json::Member& m : *o) merged.Slot(std::move(m.Key)) = std::move(m.Val);
        *o = merged.Take();
      }
    }
  });
  return std::move(v);
}

json::Value capAll(const json::Value& v, size_t n) {
  Capper c{n};
  return json::Rebuild(v, c);
}

json::Value capAll(json::Value&& v, size_t n) {
  EachInPlace(v, [n](json::Value& x) {
    if (std::string* s = x.IfString()) *s = CapString(std::move(*s), n);
  });
  return std::move(v);
}

}  // namespace orim::text
