#include "text/value.h"

#include <utility>

#include "text/clean.h"

namespace orim::text {

json::Value CleanText(const json::Value& v) {
  if (const std::string* s = v.IfString()) return json::Value(CleanString(*s));
  if (const json::List* l = v.IfList()) {
    json::List out;
    out.reserve(l->size());
    for (const auto& e : *l) out.push_back(CleanText(e));
    return json::Value(std::move(out));
  }
  if (const json::Obj* o = v.IfObj()) {
    json::Obj out;
    out.reserve(o->size());
    for (const auto& m : *o) {
      std::string key = CleanString(m.Key);
      json::Value val = CleanText(m.Val);
      if (json::Value* held = out.Get(key)) {
        *held = std::move(val);
      } else {
        out.Add(std::move(key), std::move(val));
      }
    }
    return json::Value(std::move(out));
  }
  return v;
}

json::Value capAll(const json::Value& v, size_t n) {
  if (const std::string* s = v.IfString()) return json::Value(CapString(*s, n));
  if (const json::List* l = v.IfList()) {
    json::List out;
    out.reserve(l->size());
    for (const auto& e : *l) out.push_back(capAll(e, n));
    return json::Value(std::move(out));
  }
  if (const json::Obj* o = v.IfObj()) {
    json::Obj out;
    out.reserve(o->size());
    for (const auto& m : *o) out.Add(m.Key, capAll(m.Val, n));
    return json::Value(std::move(out));
  }
  return v;
}

}  // namespace orim::text
