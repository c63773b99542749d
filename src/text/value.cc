#include "text/value.h"

#include <optional>
#include <string>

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

json::Value capAll(const json::Value& v, size_t n) {
  Capper c{n};
  return json::Rebuild(v, c);
}

}  // namespace orim::text
