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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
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
std::pair<json::Value, bool> GetPath(const json::Value& v, std::string_view path);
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
// Whether the value is numeric (a boolean or a number) and its double.
std::pair<bool, double> number(const json::Value& v);

// Every line of the value's text (base::PySplitLines) prefixed with "> ",
// joined by "\n".
std::string Quote(const json::Value& v);
std::string QuoteText(std::string_view text);

// A decimal digit's value: ASCII, or a Unicode Nd character above U+00FF.
std::pair<int, bool> digitValue(char32_t c);
// Python's int(text) in base 10, held at the int64 bounds.
Result<int64_t> pyInt(std::string_view text);
// Python's repr of a string.
std::string pyRepr(std::string_view text);

}  // namespace orim::rules
