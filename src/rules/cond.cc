/*
 * Evaluates rule conditions against JSON values with Python's semantics. FindPath picks a value
 * out of a document, Check peels negations off a condition, and checkOne settles what is left by
 * equality, text search, pattern or membership. Where Python would raise an exception, the
 * functions return a kErrCond error with the message, so a broken condition stays distinct from
 * one that is merely false. Nothing here keeps state: compiled patterns come from the caller's
 * CompileFunc.
 */
#include "rules/cond.h"

#include <unicode/uchar.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "rules/regex.h"

namespace orim::rules {

Error CondError(std::string msg) { return Error(kErrCond, std::move(msg)); }

// The result points into v and is valid only as long as v is alive and unchanged. For "task.id"
// the first round looks up "task", the second finds no further dot and returns the member "id".
// Lists are not indexed: a segment applied to anything but an object ends the search with nullptr.
const json::Value* FindPath(const json::Value& v, std::string_view path) {
  const json::Value* cur = &v;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string_view seg = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    const json::Obj* o = cur->IfObj();
    if (o == nullptr) return nullptr;
    cur = o->Get(seg);
    if (cur == nullptr) return nullptr;
    if (dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}

std::optional<json::Value> GetPath(const json::Value& v, std::string_view path) {
  const json::Value* found = FindPath(v, path);
  if (found == nullptr) return std::nullopt;
  return *found;
}

namespace {

std::string Lower(std::string_view s) { return base::ToLowerSimple(s); }

// An integer the value holds exactly: a boolean, or a JSON number written
// as a whole decimal within int64.
std::optional<int64_t> ExactInt(const json::Value& v) {
  if (const bool* b = v.IfBool()) return *b ? 1 : 0;
  if (const json::Number* n = v.IfNumber()) {
    // The spelling decides, not the value: 1.0 and 1e3 are whole but yield nothing here, so
    // pyEqual compares them as doubles.
    if (n->Text.find_first_of(".eE") != std::string::npos) return std::nullopt;
    return v.Int();
  }
  return std::nullopt;
}

}  // namespace

std::string pyTypeName(const json::Value& v) {
  switch (v.Which()) {
    case json::Value::Kind::kNull: return "NoneType";
    case json::Value::Kind::kBool: return "bool";
    case json::Value::Kind::kNumber:
      return v.IfNumber()->Text.find_first_of(".eE") == std::string::npos ? "int" : "float";
    case json::Value::Kind::kString: return "str";
    case json::Value::Kind::kList: return "list";
    case json::Value::Kind::kObj: return "dict";
    default: return "invalid";
  }
}

bool pyEqual(const json::Value& a0, const json::Value& b0) {
  // The pairs still to compare, on a heap stack: nesting costs no call
  // depth.
  std::vector<std::pair<const json::Value*, const json::Value*>> todo{{&a0, &b0}};
  while (!todo.empty()) {
    const auto [a, b] = todo.back();
    todo.pop_back();
    if (const json::List* al = a->IfList()) {
      const json::List* bl = b->IfList();
      if (bl == nullptr || bl->size() != al->size()) return false;
      // The sizes are known to be equal here, so index i exists in both lists.
      for (size_t i = 0; i < al->size(); ++i) todo.emplace_back(&(*al)[i], &(*bl)[i]);
      continue;
    }
    if (const json::Obj* ao = a->IfObj()) {
      const json::Obj* bo = b->IfObj();
      if (bo == nullptr || bo->size() != ao->size()) return false;
      for (const json::Member& m : *ao) {
        // Members are looked up by name, so their order does not matter.
        const json::Value* bv = bo->Get(m.Key);
        if (bv == nullptr) return false;
        todo.emplace_back(&m.Val, bv);
      }
      continue;
    }
    if (std::optional<double> ad = json::PyFloatOfNumber(*a)) {
      std::optional<double> bd = json::PyFloatOfNumber(*b);
      if (!bd) return false;
      // Python compares two integers exactly; a double holds only 53 bits.
      std::optional<int64_t> ai = ExactInt(*a), bi = ExactInt(*b);
      // 9007199254740993 and 9007199254740992 round to the same double, so only the integer
      // comparison tells them apart. With 1 and 1.0 the second has no exact integer, and both go
      // through the double comparison and are equal.
      if (ai && bi ? *ai != *bi : *ad != *bd) return false;
      continue;
    }
    if (a->IsNull()) {
      if (!b->IsNull()) return false;
      continue;
    }
    const std::string* as = a->IfString();
    const std::string* bs = b->IfString();
    // Values of different kinds end up here as well and are unequal, not an error.
    if (as == nullptr || bs == nullptr || *as != *bs) return false;
  }
  return true;
}

Result<bool> pyIn(const json::Value& item, const json::Value& container) {
  if (const json::List* l = container.IfList()) {
    for (const json::Value& e : *l) {
      if (pyEqual(e, item)) return true;
    }
    return false;
  }
  // In a string, membership means substring, so an empty needle is found in every string.
  if (const std::string* s = container.IfString()) {
    const std::string* needle = item.IfString();
    if (needle == nullptr) {
      return CondError("'in <string>' requires string as left operand, not " + pyTypeName(item));
    }
    return s->find(*needle) != std::string::npos;
  }
  if (const json::Obj* o = container.IfObj()) {
    // This comes before the search, so a list or object is an error even against an empty
    // container. Only the keys of an object are searched, not its values.
    if (item.IsList() || item.IsObj()) return CondError("unhashable type: '" + pyTypeName(item) + "'");
    for (const json::Member& m : *o) {
      if (pyEqual(json::Value(m.Key), item)) return true;
    }
    return false;
  }
  return CondError("argument of type '" + pyTypeName(container) + "' is not iterable");
}

namespace {

// The parameter o is cond seen as an object, or nullptr when cond is a plain value to compare
// with. The operators are tried in the order contains, regex, in, and the first one present
// decides alone.
Result<bool> checkOne(const json::Value& value, bool present, const json::Value& cond, const json::Obj* o,
                      const CompileFunc& compile) {
  if (o == nullptr) return present && pyEqual(value, cond);
  // A missing value fails before the operator is looked at, so a malformed operator is not
  // reported for it.
  if (!present) return false;
  if (const json::Value* needle = o->Get("contains")) {
    // Both sides become text first, so the number 42 contains "4".
    return Lower(json::PyStr(value)).find(Lower(json::PyStr(*needle))) != std::string::npos;
  }
  if (const json::Value* pat = o->Get("regex")) {
    const std::string* p = pat->IfString();
    if (p == nullptr) return CondError("first argument must be string or compiled pattern");
    std::shared_ptr<const Regex> re = TRY(compile(*p));
    return re->Search(json::PyStr(value));
  }
  if (const json::Value* in = o->Get("in")) return pyIn(value, *in);
  return CondError("unknown condition " + json::PyRepr(cond));
}

}  // namespace

Result<bool> Check(const json::Value& value, bool present, const json::Value& cond,
                   const CompileFunc& compile) {
  // A chain of "not" flips the answer of the condition it ends in.
  bool flip = false;
  const json::Value* c = &cond;
  const json::Obj* o = c->IfObj();
  while (o != nullptr) {
    // A "not" hides the other keys beside it, since only its inner condition is followed. {"not":
    // {"not": "a"}} flips twice and ends as plain equality with "a".
    const json::Value* inner = o->Get("not");
    if (inner == nullptr) break;
    flip = !flip;
    c = inner;
    o = c->IfObj();
  }
  // An error returns from here before the flip, so negation cannot turn a broken condition into a
  // true one. A missing value gives false, which makes {"not": "a"} hold for it.
  bool holds = TRY(checkOne(value, present, *c, o, compile));
  return holds != flip;
}

std::string QuoteText(std::string_view text) {
  std::vector<std::string> lines = base::PySplitLines(text);
  // Empty text still yields one quoted line, "> ".
  if (lines.empty()) lines.emplace_back();
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += "> ";
    out += lines[i];
  }
  return out;
}

std::string Quote(const json::Value& v) { return QuoteText(json::PyStr(v)); }

Result<int64_t> intLiteral(std::string_view text) {
  if (std::optional<int64_t> v = base::PyIntHeld(text)) return *v;
  return CondError("invalid literal for int() with base 10: " + base::PyReprExact(text));
}

}  // namespace orim::rules
