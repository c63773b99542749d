// Reading JSON documents into records the way a typed decoder does: keys
// matched exactly or else without regard to ASCII case, absent and null
// members left empty, and a member of the wrong JSON type refused with a
// message naming the record and the field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace orim::engine::jsonread {

// First reads the first JSON value of the text; anything after it is
// ignored (a stream decoder's single read).
orim::Result<json::Value> First(std::string_view text);

// The member value for key: exact match first, else the first member whose
// key matches without regard to ASCII case; nullptr when none.
const json::Value* Field(const json::Obj& o, std::string_view key);

// Typed reads of one member ("" / 0 / {} when absent or null).
orim::Result<std::string> Str(const json::Obj& o, std::string_view key, std::string_view record);
orim::Result<int64_t> Int(const json::Obj& o, std::string_view key, std::string_view record);
orim::Result<std::vector<std::string>> StrList(const json::Obj& o, std::string_view key, std::string_view record);

// "json: cannot unmarshal <kind> into Go value of type <type>"
Error TypeError(const json::Value& v, std::string_view type);
// "json: cannot unmarshal <kind> into Go struct field <record>.<field> of type <type>"
Error FieldError(const json::Value& v, std::string_view record, std::string_view field, std::string_view type);

}  // namespace orim::engine::jsonread
