// How the HTTP API answers: the error envelope, the JSON text of every
// answer, gzip for large answers, and the adaptor that turns a route handler
// returning (value, error) into a request handler.
//
// A route handler fails with an api::Error (a status and a JSON body), a
// ValidationError (422 with its field errors) or any other error (a plain
// 500 and a log line). Errors travel as orim::Error values: api::Error and
// ValidationError convert to one whose detail carries them, so they are
// found again through any wrapping (api::Error wins when a chain has both).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpd/request.h"
#include "httpd/router.h"
#include "httpd/writer.h"
#include "json/json.h"

namespace orim::api {

inline constexpr ErrorKind kErrHTTP{"api: http error"};
inline constexpr ErrorKind kErrValidation{"api: validation error"};
inline constexpr ErrorKind kErrNotJSON{"api: value is not JSON"};

// An HTTP error with a JSON body, as a rule {"detail": text}.
struct Error {
  int Status = 500;
  json::Value Body;
  // Extra response headers ("Retry-After"), added before the status.
  httpd::Headers Header;

  // The reason phrase, ": " and the body's compact JSON (for logs).
  std::string Text() const;
  orim::Error Err() const;
  operator orim::Error() const { return Err(); }  // NOLINT: errors convert freely
};

// One field error in the wording of the earlier implementation's
// validation answers. Loc holds texts and integers.
struct FieldError {
  std::string Type;
  json::List Loc;
  std::string Msg;
  json::Value Input;              // null when none
  std::optional<json::Obj> Ctx;   // left out when none

  json::Obj ToJSON() const;
};

struct ValidationError {
  std::vector<FieldError> Items;  // never empty

  // "validation error: " and the first item's message.
  std::string Text() const;
  orim::Error Err() const;
  operator orim::Error() const { return Err(); }  // NOLINT
};

// The api::Error or ValidationError an error carries (or wraps).
const Error* AsError(const orim::Error& err);
const ValidationError* AsValidation(const orim::Error& err);

// errDetail: an Error with the body {"detail": message}.
Error errDetail(int status, std::string_view message);

// The fixed errors shared by every route.
const Error& ErrUnauthorized();     // 401 "unauthorized"
const Error& ErrReauthRequired();   // 403 "reauth_required"
const Error& ErrNotFound();         // 404 "not found"
const Error& ErrUnknownSection();   // 404 "unknown section"
const Error& ErrInvalidHandoff();   // 401 "invalid or expired handoff"
const Error& ErrUploadNotFound();   // 404 "upload not found"

// ---- numbers -----------------------------------------------------------
// json::Value turns a C++ double into Python's float form. The API writes
// floating-point values in the shortest round-trip form instead (3, 0.5,
// 1e-7, 1e+21) unless a field must print like a Python float: Float gives
// the first, pyFloat the second. NaN and the infinities give a value that
// fails to encode with "api: NaN is not JSON" ("+Inf", "-Inf").
json::Value Float(double d);
json::Value pyFloat(double d);

// ---- JSON text ---------------------------------------------------------
// encodeJSON (json::MarshalScriptSafe): compact; strings escape only '"', '\\', control characters,
// U+2028 and U+2029; every other character is UTF-8 and each invalid byte
// is written as \ufffd; '<', '>' and '&' stay as they are; number texts are
// written verbatim (an empty one as 0). An invalid value anywhere fails.
Result<std::string> encodeJSON(const json::Value& v);

// ---- writers -----------------------------------------------------------
using LogFunc = std::function<void(std::string_view)>;

// writeJSON answers without compression. A value that does not encode is
// logged ("api: response not encodable: ...") and answered with
// writeInternal; nothing of it reaches the client.
void writeJSON(httpd::ResponseWriter& w, int status, const json::Value& v,
               const LogFunc& log = {});
// writeJSONFor compresses an answer of 4096 bytes or more with gzip level 1
// when the request accepts gzip (Content-Encoding gzip, Vary gets
// Accept-Encoding appended).
void writeJSONFor(httpd::ResponseWriter& w, const httpd::Request& r, int status,
                  const json::Value& v, const LogFunc& log = {});
bool acceptsGzip(const httpd::Request& r);
// writeError answers any error in the envelope; never compressed.
void writeError(httpd::ResponseWriter& w, const httpd::Request& r, const orim::Error& err,
                const LogFunc& log = {});
// writeInternal: 500, text/plain, "Internal Server Error".
void writeInternal(httpd::ResponseWriter& w);
// noStore: Cache-Control "no-store" on an answer of the API's (every JSON
// answer and every error): always for an error status, for a success only
// when its route set no caching of its own.
void noStore(httpd::ResponseWriter& w, int status);

// Gzip of data at the given level; an error when the compressor fails.
Result<std::string> Gzip(std::string_view data, int level);

// An answer encoded once, to be sent again: its JSON text and, when that
// is 4096 bytes or more, its gzip form (empty when the compressor failed).
struct EncodedAnswer {
  std::string body;
  std::string gz;
};
// encodeAnswer: v as writeJSONFor would send it; without gzip the gzip
// form is left empty (writeEncodedFor then makes it for a client that
// takes it).
Result<EncodedAnswer> encodeAnswer(const json::Value& v, bool gzip = true);
// encodeOrAnswer: a value encoded by encodeAnswer; an error is answered
// through writeError and a value that cannot be encoded as a 500 (logged),
// and then none is returned.
std::optional<EncodedAnswer> encodeOrAnswer(httpd::ResponseWriter& w, const httpd::Request& r,
                                            const Result<json::Value>& v, const LogFunc& log, bool gzip = true);
// writeEncodedFor: the kept answer as writeJSONFor sends its value; a
// gzip form that is empty or none is made afresh when the client takes it.
void writeEncodedFor(httpd::ResponseWriter& w, const httpd::Request& r, int status, const EncodedAnswer& a);
void writeEncodedFor(httpd::ResponseWriter& w, const httpd::Request& r, int status, const std::string& body,
                     const std::string* gz);

// ---- the handler adaptor -------------------------------------------------
using RouteHandler = std::function<Result<json::Value>(httpd::ResponseWriter&, httpd::Request&)>;
// handler: an error goes to writeError; a value is answered 200 through
// writeJSONFor (no value is null).
httpd::Handler handler(RouteHandler h, LogFunc log = {});

}  // namespace orim::api
