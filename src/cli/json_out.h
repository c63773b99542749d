// A small private JSON writer for the command line's own output
// (version --json, config show) until the program's ordered JSON model is
// available here. Compact and indented forms; strings are escaped the way
// the API writes them: no HTML escaping, non-ASCII kept as UTF-8, invalid
// bytes as U+FFFD, U+2028 and U+2029 escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orim::cli::jsonout {

struct Value;
using Array = std::vector<Value>;
using Object = std::vector<std::pair<std::string, Value>>;  // members in order

struct Value {
  std::variant<std::nullptr_t, bool, int64_t, double, std::string, Array, Object> v;
  Value() : v(nullptr) {}
  Value(bool b) : v(b) {}
  Value(int64_t i) : v(i) {}
  Value(double d) : v(d) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(Array a) : v(std::move(a)) {}
  Value(Object o) : v(std::move(o)) {}
};

std::string Quote(std::string_view s);
// Number writes a float as the shortest text that reads back the same,
// in exponent form below 1e-6 and from 1e21 on.
std::string Number(double d);
std::string Compact(const Value& v);
// Indented: members on their own lines, indent per level.
std::string Indented(const Value& v, std::string_view indent);

}  // namespace orim::cli::jsonout
