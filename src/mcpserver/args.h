// Tool argument decoding: the raw JSON arguments of a call become a table of
// typed values, leniently (a text "yes" is a boolean, a text holding a JSON
// list is that list), with the argument aliases of two tools folded in,
// unknown arguments refused, and every failure reported at once in the
// multi-line validation text the agent reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace orim::mcpserver {

enum class Kind {
  kText,            // a text
  kOptText,         // a text or null
  kBool,            // a boolean, leniently
  kInt,             // an integer, leniently
  kTextList,        // a list of texts
  kTextMap,         // an object of texts
  kTextListOrText,  // a list of texts, or one text
  kAny,             // any value, unchecked
  kObjectMap,       // an object of objects
};

struct Field {
  std::string name;
  Kind kind = Kind::kText;
  bool required = false;
  std::optional<json::Value> def;  // the schema's default (absent for none or null)
};

// The decoded arguments: one member per field of the tool, in field order.
class Args {
 public:
  Args() = default;
  explicit Args(json::Obj values) : v_(std::move(values)) {}
  // The text of a text (or of a present optional text), else "".
  std::string str(std::string_view name) const;
  // The optional text: present only for a text value.
  std::optional<std::string> opt(std::string_view name) const;
  // The list of texts, else an empty list.
  std::vector<std::string> list(std::string_view name) const;
  // True only for the boolean true.
  bool flag(std::string_view name) const;
  // The object, else an empty one.
  json::Obj dict(std::string_view name) const;
  // The value as stored (null when absent).
  const json::Value& raw(std::string_view name) const { return v_.Val(name); }
  bool has(std::string_view name) const { return v_.Has(name); }
  const json::Obj& values() const { return v_; }

 private:
  json::Obj v_;
};

// One validation failure.
struct VErr {
  std::string loc;
  std::string msg;
  std::string typ;
  json::Value input;
};

inline constexpr ErrorKind kErrValidation{"tool arguments invalid"};

// The validation failure of a call; its text is the error's message.
struct ValidationError {
  std::string Model;  // "<tool>Arguments"
  std::vector<VErr> Errors;
  std::string Text() const;
};
Error MakeValidationError(ValidationError v);

// DecodeArgs checks and converts the raw arguments of the tool.
Result<Args> DecodeArgs(std::string_view tool, const std::vector<Field>& fields, std::string_view raw);
// The same for arguments already read (null or absent: no arguments).
Result<Args> DecodeArgsValue(std::string_view tool, const std::vector<Field>& fields, const json::Value& raw);

// Its type name: NoneType, bool, int, float, str, list, dict.
std::string pyType(const json::Value& v);

}  // namespace orim::mcpserver
