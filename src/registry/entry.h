// The model of one runtime setting: its schema record (Entry), the row that
// describes it to the settings page (Meta), the setting error (Error) and
// the normalised value form every check and comparison works on.
//
// A setting value is a normalised JSON value: null, a boolean, a number kept
// as its decimal text, a string, a list, or an object whose members are
// sorted by key in ascending byte order (objects of settings have no key
// order of their own; sorting them gives one canonical form, so structural
// equality and the stored text agree). Normalize produces that form.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "json/json.h"

namespace orim::registry {

// What a computed default reads (catalogue.h); the registry is one.
class DefaultSource;

// A key path from the top of an object down to one leaf.
using Path = std::vector<std::string>;

// Computes a default when it is read; takes the place of Entry::Default.
using DefaultFunc =
    std::function<Result<json::Value>(const base::Context&, const DefaultSource&)>;
// Receives a value that passed the type check; returns the value to keep or
// a value error (kErrValue).
using ValidatorFunc = std::function<Result<json::Value>(const json::Value&)>;
// Names the leaves of a composite object whose values are stored encrypted.
using LeavesFunc = std::function<std::vector<Path>(const json::Obj&)>;

// The kind of a setting error (its detail is a registry::Error) and of a
// validator's refusal (its text is the message itself).
inline constexpr ErrorKind kErrSetting{"registry: setting error"};
inline constexpr ErrorKind kErrValue{"registry: value error"};

// Error is a failure that concerns one setting: an unknown key, a type
// mismatch or a validator's refusal. Its text is Key, ": ", Msg.
struct Error {
  std::string Key;
  std::string Msg;

  std::string What() const { return Key + ": " + Msg; }
  // The error value: kind kErrSetting, text What(), this record as detail
  // (found again with orim::As<registry::Error>).
  orim::Error ToError() const;
  bool operator==(const Error&) const = default;
};

// SettingError builds the error value of Error{key, msg}.
orim::Error SettingError(std::string key, std::string msg);
// AsError finds the setting error along the cause chain; nullptr when the
// error is another one.
const Error* AsError(const orim::Error& err);

// ValueError is a validator's refusal; its text is msg.
orim::Error ValueError(std::string msg);

// The schema of one setting.
struct Entry {
  std::string Key{};
  // "bool", "int", "int?", "str", "list", "dict" or "dict?".
  std::string Type{};
  // Used when nothing is stored; null when the entry has no default.
  json::Value Default{};
  // When set, computes the default and takes the place of Default.
  DefaultFunc DefaultFn{};
  ValidatorFunc Validator{};
  // The whole value is a secret (stored encrypted, shown only as status).
  bool Secret = false;
  // Composite objects only: the leaves stored encrypted.
  LeavesFunc Leaves{};
  // The value is a URL whose password is kept apart as a secret.
  bool URLSecret = false;
  // "live", "new_runs" or "bridge:<name>".
  std::string Apply{};
  // A change needs a recent re-authentication of the owner's session.
  bool Sensitive = false;
  std::string Section{};
  std::string Label{};
  std::string Help{};
  // Kept off the general settings page.
  bool Internal = false;
  // The allowed values of a choice entry; empty otherwise.
  std::vector<std::string> Choices{};

  // The type check and then the validator. A failure is a setting error
  // with this entry's key.
  Result<json::Value> Check(const json::Value& v) const;
};

// The row that describes one entry to the settings page.
struct Meta {
  std::string Key;
  std::string Type;
  bool Secret = false;  // URL secrets report false
  bool SecretLeaves = false;
  std::string Apply;
  bool Sensitive = false;
  std::string Section;
  std::string Label;
  std::string Help;
  bool Internal = false;
  std::optional<std::vector<std::string>> Choices;  // none when the entry has none

  // {key, type, secret, secret_leaves, apply, sensitive, section, label,
  //  help, internal, choices}
  json::Obj ToJSON() const;
  bool operator==(const Meta&) const = default;
};

Meta MetaOf(const Entry& e);

// Normalize brings a value into the normalised form: it is encoded as JSON
// and decoded again (numbers keep their text), and every object's members
// are sorted by key. An encoding or decoding error is returned as it is.
Result<json::Value> Normalize(const json::Value& v);
// NormalizeJSON decodes raw JSON text as it stands; only its first value
// is read (a streaming decoder stops there too).
Result<json::Value> NormalizeJSON(std::string_view text);
// A double as Go's encoder writes it (2.0 gives the number 2).
Result<json::Value> Normalize(double d);

// IsInt: a number whose text holds none of ".", "e", "E" and reads as a
// signed 64-bit decimal integer.
bool IsInt(const json::Value& v);

// CheckNight, CheckGoogleClientID and CheckGoogleServices are the
// validators that code outside the registry reuses.
Result<json::Value> CheckNight(const json::Value& v);
Result<json::Value> CheckGoogleClientID(const json::Value& v);
Result<json::Value> CheckGoogleServices(const json::Value& v);
// The Google services CheckGoogleServices knows, in their known order.
const std::vector<std::string>& GoogleServices();

// DeepEqual compares normalised values: objects by their key sets and
// member values whatever their order, lists element by element, numbers
// by their decimal text.
bool DeepEqual(const json::Value& a, const json::Value& b);

}  // namespace orim::registry
