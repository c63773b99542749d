/*
 * Follows key paths through nested objects to read one leaf, write one leaf, or copy a decrypted
 * set of leaves into a plain value. The three walks differ at a missing step: Lookup answers
 * nullptr, SetLeaf creates an object there, and ApplyLeaves skips the pair.
 */
#include "registry/leaves.h"

namespace orim::registry {

// An empty path gives v itself. The pointer leads into v, so it holds only while v is alive and
// unchanged.
const json::Value* Lookup(const json::Value& v, const Path& p) {
  const json::Value* cur = &v;
  for (const std::string& step : p) {
    const json::Obj* o = cur->IfObj();
    if (o == nullptr) return nullptr;
    cur = o->Get(step);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

void SetLeaf(json::Value& v, const Path& p, json::Value leaf) {
  if (p.empty()) return;
  json::Value* cur = &v;
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    json::Obj* o = cur->IfObj();
    if (o == nullptr) return;
    json::Value* next = o->Get(p[i]);
    if (next == nullptr) {
      o->Add(p[i], json::Obj{});
      // The new member is looked up after Add, since growing the object may move its members.
      next = &o->Members().back().Val;
    }
    cur = next;
  }
  json::Obj* o = cur->IfObj();
  if (o == nullptr) return;
  o->Set(p.back(), std::move(leaf));
}

// With the plain value {"a": {"t": null}}, the pair [["a", "t"], "x"] gives {"a": {"t": "x"}},
// while [["b", "t"], "y"] changes nothing.
void ApplyLeaves(json::Value& v, const json::Value& secret) {
  const json::Value* leaves = secret.Get("leaves");
  if (leaves == nullptr || !leaves->IsList()) return;
  for (const json::Value& el : *leaves->IfList()) {
    const json::List* pair = el.IfList();
    if (pair == nullptr || pair->size() != 2) continue;
    const json::List* path = (*pair)[0].IfList();
    if (path == nullptr || path->empty()) continue;
    // Path items that are not strings count as the empty text.
    json::Value* cur = &v;
    for (size_t i = 0; cur != nullptr && i + 1 < path->size(); ++i) {
      json::Obj* o = cur->IfObj();
      cur = o == nullptr ? nullptr : o->Get((*path)[i].Str());
    }
    if (cur == nullptr) continue;
    json::Obj* o = cur->IfObj();
    if (o == nullptr) continue;
    json::Value* member = o->Get(path->back().Str());
    if (member == nullptr) continue;
    *member = (*pair)[1];
  }
}

}  // namespace orim::registry
