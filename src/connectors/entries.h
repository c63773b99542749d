// Server entries of mcp.servers built from catalogue templates and read
// back into form values, the per-key field problems, and free names. Pure
// computation on decoded JSON values: nothing here stores or locks.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "connectors/catalogue.h"
#include "json/json.h"

namespace orim::connectors {

inline constexpr ErrorKind kErrFields{"connectors: field errors"};
inline constexpr ErrorKind kErrUnknownTemplate{"connectors: unknown template"};

// Field problems in the order they were first reported.
struct FieldErrors {
  std::vector<std::string> Keys;
  std::map<std::string, std::string> Msgs;

  // Appends the key when new and sets (or replaces) its message.
  void Set(const std::string& key, std::string msg);
  bool Has(const std::string& key) const { return Msgs.contains(key); }
  bool Empty() const { return Keys.empty(); }
  // "key: message; key: message"
  std::string Text() const;
  // Compact JSON object, "<", ">" and "&" escaped.
  std::string MarshalJSON() const;
  json::Obj ToJSON() const;
  // The error value: kind kErrFields, text Text(), this record as detail.
  Error Err() const;
  static FieldErrors One(const std::string& key, std::string msg) {
    FieldErrors f;
    f.Set(key, std::move(msg));
    return f;
  }
};

// "unknown template <id>", the id as detail (std::string).
Error UnknownTemplateError(std::string_view id);

// Build turns a template and form values into a server entry; old is the
// connector's current entry when it is edited.
Result<json::Obj> Build(std::string_view template_id, const json::Obj& values,
                        const json::Obj* old = nullptr);

struct FormValues {
  std::vector<std::string> Keys;  // in field order
  json::Obj Values;               // key -> string, or list of strings
};
// ValuesOf reads the form values back out of an entry. Secret fields other
// than command-line arguments are left out.
FormValues ValuesOf(const Template& t, const json::Obj& entry);

// UniqueName: base when free, else base-2, base-3, ...
std::string UniqueName(const std::string& base, const std::function<bool(const std::string&)>& taken);

}  // namespace orim::connectors
