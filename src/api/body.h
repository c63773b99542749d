// Request bodies and parameters: the JSON body (at most 1 MiB), lax typed
// models of fields, free JSON objects, query parameters and integer path
// segments. Every refusal is an api::Error or a ValidationError worded as
// the earlier implementation's validation answers, so clients see the same
// 422 answers as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/errors.h"
#include "base/error.h"
#include "httpd/request.h"
#include "json/json.h"

namespace orim::api {

inline constexpr std::size_t kMaxBody = 1 << 20;
// The deepest nesting a request body may have.
inline constexpr std::size_t kMaxBodyDepth = 10000;

// A body read: the value and whether there was one.
struct Body {
  json::Value value;
  bool present = false;
};

// readBody: no body (or zero bytes) is not present; more than 1 MiB is 413
// "request body too large"; a read failure or JSON that is not UTF-8 is 400
// "There was an error parsing the body"; a non-JSON content type gives the
// bytes as a text; JSON that does not parse is the "json_invalid" item at
// the position the earlier implementation's reader reported.
Result<Body> readBody(httpd::Request& r);
// readRaw reads the raw body and puts the same bytes back as the body.
Result<std::optional<std::string>> readRaw(httpd::Request& r);
bool jsonContent(std::string_view content_type);

// decodeBodyJSON reads one standard JSON value (numbers kept as their text,
// a repeated key keeps its last value, at most kMaxBodyDepth levels, only
// white space after it); nullopt when the text is not such a value. Its
// own stack lives on the heap.
std::optional<json::Value> decodeBodyJSON(std::string_view text);

// pyJSONError: where the earlier implementation's JSON reader stops on the
// text and its message; nullopt when it finds no error.
struct PyJSONError {
  int64_t pos = 0;  // in code points
  std::string msg;
};
std::optional<PyJSONError> pyJSONError(std::string_view text);

// ---- models ----------------------------------------------------------------

enum class Kind : int {
  kText = 1,
  kInt = 2,
  kBool = 3,
  kAny = 4,
  kObject = 5,
  kTextList = 6,
  kRaw = 0,
};

struct Field {
  std::string name;
  Kind kind = Kind::kRaw;
  bool required = false;
  bool nullable = false;
  json::Value def;                 // for a missing optional key
  std::optional<int64_t> ge, le;
  std::size_t max = 0;             // characters of a text, items of a list
  std::function<Result<json::Value>(const json::Value&)> check;
};

// A converted value or the field error.
using FieldResult = std::expected<json::Value, FieldError>;

struct Model {
  std::vector<Field> fields;

  // decode: body required; decodeOpt: body optional (nullopt when absent or
  // null); validate: for handlers that read the body themselves.
  Result<json::Obj> decode(httpd::Request& r) const;
  Result<std::optional<json::Obj>> decodeOpt(httpd::Request& r) const;
  Result<json::Obj> validate(const json::Value& v, bool present) const;
};

// decodeDict: a free JSON object, not validated.
Result<json::Obj> decodeDict(httpd::Request& r);

// The lax conversions. Their errors have no loc and no input: the caller
// fills both.
FieldResult checkField(const Field& f, const json::Value& v);
FieldResult laxStr(const json::Value& v, std::size_t max);
FieldResult strList(const json::Value& v, std::size_t max);
FieldResult laxInt(const json::Value& v, std::optional<int64_t> ge, std::optional<int64_t> le);
FieldResult laxBool(const json::Value& v);

// ---- query and path ---------------------------------------------------------

// Params reads query parameters, collecting their errors; Err gives the
// ValidationError when any was collected.
class Params {
 public:
  explicit Params(const httpd::Request& r);
  // The last value of name (empty for a key without '='); nullopt when the
  // key does not occur at all.
  std::optional<std::string> raw(std::string_view name) const;
  int64_t Int(std::string_view name, int64_t def, std::optional<int64_t> ge = std::nullopt,
              std::optional<int64_t> le = std::nullopt);
  std::string required(std::string_view name);
  std::string literal(std::string_view name, std::string_view def,
                      const std::vector<std::string>& allowed);

  const std::vector<FieldError>& Items() const { return items_; }
  // The collected errors as a ValidationError; Ok when none.
  Result<void> Err() const;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> query_;
  std::vector<FieldError> items_;
};

// pathIntItem: the named wildcard segment of the matched route as an
// integer, or the field error located at ("path", name).
std::expected<int64_t, FieldError> pathIntItem(const httpd::Request& r, std::string_view name);

}  // namespace orim::api
