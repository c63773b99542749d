// The rule language's Python-compatible helpers and its conditions.
//
// Rules were first written for a Python program, so values compare, test
// membership, split lines, read integers and print themselves the way
// Python does, and condition errors use Python's own wording. Values are the
// ordered JSON model (numbers kept as their text).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/py.h"
#include "json/json.h"

namespace orim::rules {

class Regex;

// A problem with a condition; its text is the message itself.
inline constexpr ErrorKind kErrCond{"rule condition"};
Error CondError(std::string msg);

// Turns a pattern text into a compiled expression (a rule's own cache).
using CompileFunc = std::function<Result<std::shared_ptr<const Regex>>(const std::string&)>;

// The value at a dotted path: each segment names the first member of an
// object. A null member is found (with a null value).
std::optional<json::Value> GetPath(const json::Value& v, std::string_view path);
// The same without copying; nullptr when not found.
const json::Value* FindPath(const json::Value& v, std::string_view path);

// Whether the condition holds for the value found (or not) at its path.
Result<bool> Check(const json::Value& value, bool present, const json::Value& cond,
                   const CompileFunc& compile);

// Python's `item in container`.
Result<bool> pyIn(const json::Value& item, const json::Value& container);
// Python's ==. Two integers compare exactly, other numbers as doubles.
bool pyEqual(const json::Value& a, const json::Value& b);
// Python's type name of a value: NoneType, int, float, str, list, dict, bool.
std::string pyTypeName(const json::Value& v);

// Every line of the value's text (base::PySplitLines) prefixed with "> ",
// joined by "\n".
std::string Quote(const json::Value& v);
std::string QuoteText(std::string_view text);

// Python's int(text) in base 10 (base::PyIntHeld), failing with Python's
// "invalid literal for int() with base 10: <repr>". The rules' texts quote
// with base::PyReprExact and read numbers with json::PyFloatOfNumber.
Result<int64_t> intLiteral(std::string_view text);

}  // namespace orim::rules
