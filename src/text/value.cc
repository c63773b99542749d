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
    json::ObjBuilder out;
    out.reserve(o->size());
    for (const auto& m : *o) out.Slot(CleanString(m.Key)) = CleanText(m.Val);
    return json::Value(out.Take());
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
