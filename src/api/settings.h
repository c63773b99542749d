// What the settings routes decide on their own: whether a value sent by
// the settings page differs from the stored one (numbers compared by value
// the way the earlier implementation compared them), the fixed section
// table, and the values of a section written in the registry's order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace orim::api {

// One section of the settings page.
struct SettingsSection {
  std::string_view id, label, help;
};
// The seven sections, in the page's order.
const std::vector<SettingsSection>& SettingsSections();
const SettingsSection* SectionOf(std::string_view id);

// pyEqual: a (the new value) equals b (the stored one): numbers by value
// (booleans as 1 and 0; number text read at 256 bits, rounded to nearest
// even), so 5 = 5.0 and true = 1 but never a text; number text that does
// not parse equals nothing; null only null, lists item by item, texts by
// bytes, objects member by member whatever the order.
bool pyEqual(const json::Value& a, const json::Value& b);

// orderedValues: the members of values in the order of keys (null for a
// key without a value); the answer writer leaves <, > and & unescaped.
json::Obj orderedValues(const std::vector<std::string>& keys, const json::Obj& values);

}  // namespace orim::api
