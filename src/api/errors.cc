/*
 * Turns a route handler's value or error into one HTTP answer. A value is encoded before any
 * status is sent, so one that fails to encode can still become a plain 500. An error travels as an
 * orim::Error with the typed error as its detail; writeError finds it again and answers with its
 * own status, 422 or 500. The ways of sending a value with gzip meet in replyJSON: writeJSONFor
 * encodes for each request, while encodeAnswer and writeEncodedFor split the work so that one
 * encoding can serve several requests.
 */
#include "api/errors.h"

#include <cmath>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace orim::api {

namespace {

// The two detail types are local to this source, so code elsewhere gets the typed error back
// through AsError and AsValidation.
struct ErrorDetail {
  Error e;
};
struct ValidationDetail {
  ValidationError v;
};

// NaN and the infinities have no JSON text.
json::Value NotJSON(double d) {
  // NaN must be tested first: it compares false with 0, so the last test alone would name it
  // "-Inf".
  const char* text = std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf";
  return json::Value::Invalid(orim::Error(kErrNotJSON, fmt::format("api: {} is not JSON", text)));
}

Error MakeFixed(int status, std::string_view detail) { return errDetail(status, detail); }

}  // namespace

// ---- errors ----------------------------------------------------------------

std::string Error::Text() const {
  std::string body;
  // A body that holds an invalid value must not spoil the log text: the encoding error stands in
  // for it, in angle brackets.
  if (auto r = json::Marshal(Body)) {
    body = std::move(*r);
  } else {
    body = "<" + r.error().What() + ">";
  }
  return fmt::format("{}: {}", httpd::StatusText(Status), body);
}

orim::Error Error::Err() const {
  // The detail holds a copy of this error, so the result does not depend on the lifetime of the
  // object it was made from.
  return orim::Error(kErrHTTP, Text()).WithDetail(ErrorDetail{*this});
}

json::Obj FieldError::ToJSON() const {
  json::Obj o{{"type", Type}, {"loc", json::Value(Loc)}, {"msg", Msg}, {"input", Input}};
  if (Ctx) o.Add("ctx", json::Value(*Ctx));
  return o;
}

std::string ValidationError::Text() const {
  return "validation error: " + (Items.empty() ? std::string() : Items.front().Msg);
}

orim::Error ValidationError::Err() const {
  return orim::Error(kErrValidation, Text()).WithDetail(ValidationDetail{*this});
}

const Error* AsError(const orim::Error& err) {
  // The pointer handed out points into the detail that err carries: use it only while err lives.
  const ErrorDetail* d = As<ErrorDetail>(err);
  return d ? &d->e : nullptr;
}

const ValidationError* AsValidation(const orim::Error& err) {
  const ValidationDetail* d = As<ValidationDetail>(err);
  return d ? &d->v : nullptr;
}

Error errDetail(int status, std::string_view message) {
  Error e;
  e.Status = status;
  e.Body = json::Obj{{"detail", std::string(message)}};
  return e;
}

// Built once, shared read-only by every request that answers with them.
const Error& ErrUnauthorized() { static const Error e = MakeFixed(401, "unauthorized"); return e; }
const Error& ErrReauthRequired() { static const Error e = MakeFixed(403, "reauth_required"); return e; }
const Error& ErrNotFound() { static const Error e = MakeFixed(404, "not found"); return e; }
const Error& ErrUnknownSection() { static const Error e = MakeFixed(404, "unknown section"); return e; }
const Error& ErrInvalidHandoff() { static const Error e = MakeFixed(401, "invalid or expired handoff"); return e; }
const Error& ErrUploadNotFound() { static const Error e = MakeFixed(404, "upload not found"); return e; }

// ---- numbers ---------------------------------------------------------------

json::Value Float(double d) {
  if (!std::isfinite(d)) return NotJSON(d);
  return json::Number{json::JSONFloat(d)};
}

json::Value pyFloat(double d) {
  if (!std::isfinite(d)) return NotJSON(d);
  return json::Number{json::PyFloat(d)};
}

// ---- encodeJSON ------------------------------------------------------------

Result<std::string> encodeJSON(const json::Value& v) { return json::MarshalScriptSafe(v); }

// ---- writers ---------------------------------------------------------------

void writeInternal(httpd::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  (void)w.Reply(500, "Internal Server Error");
}

void noStore(httpd::ResponseWriter& w, int status) {
  // An error is never kept, whatever the route meant for the answer it
  // could not give; a success keeps a caching its route chose.
  if (status >= 400 || !w.Header().Has("Cache-Control")) w.Header().Set("Cache-Control", "no-store");
}

namespace {

// The answer's text, encoded before any header is written; nullopt after
// answering the plain 500 for a value that does not encode.
std::optional<std::string> EncodeOr500(httpd::ResponseWriter& w, const json::Value& v, const LogFunc& log) {
  auto body = encodeJSON(v);
  if (!body) {
    base::Logf(log, "api: response not encodable: {}", body.error().What());
    writeInternal(w);
    return std::nullopt;
  }
  // Set only once the text exists; the failure path above has already sent its own text/plain
  // answer.
  w.Header().Set("Content-Type", "application/json");
  return std::move(*body);
}

}  // namespace

void writeJSON(httpd::ResponseWriter& w, int status, const json::Value& v, const LogFunc& log) {
  auto body = EncodeOr500(w, v, log);
  if (!body) return;
  noStore(w, status);
  (void)w.Reply(status, *body);
}

Result<std::string> Gzip(std::string_view data, int level) {
  z_stream zs{};
  // Window bits of 15 ask for the largest window, and the added 16 makes zlib write a gzip header
  // and trailer instead of its own wrapper.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail(orim::Error("gzip: cannot start the compressor"));
  }
  std::string out;
  // deflateBound gives the worst-case size, so the single deflate call with Z_FINISH has room for
  // the whole stream and no output loop is needed.
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const size_t n = out.size() - zs.avail_out;
  deflateEnd(&zs);
  // Z_STREAM_END alone means that the trailer was written; anything else is a cut stream. The
  // check comes after deflateEnd so that zlib's state is freed on both paths.
  if (rc != Z_STREAM_END) return Fail(orim::Error("gzip: the compressor failed"));
  out.resize(n);
  return out;
}

// The first entry named gzip decides, and "*" does not count as gzip. For "br, gzip; q=0" the
// first part is passed over, the second has the parameters " q=0", which become "q=0" without
// spaces, and the answer is false. With "gzip;q=0.5" it is true.
bool acceptsGzip(const httpd::Request& r) {
  const auto first = r.headers.Find("Accept-Encoding");
  if (!first) return false;
  for (const std::string& part : base::Split(*first, ",")) {
    std::string_view p = base::TrimSpace(part);
    std::string_view coding = p, params;
    if (size_t semi = p.find(';'); semi != std::string_view::npos) {
      coding = p.substr(0, semi);
      params = p.substr(semi + 1);
    }
    if (!base::EqualFold(base::TrimSpace(coding), "gzip")) continue;
    std::string compact;
    for (char c : params) {
      if (c != ' ') compact.push_back(c);
    }
    return base::TrimSpace(compact) != "q=0";
  }
  return false;
}

namespace {

constexpr size_t kGzipFrom = 4096;

// The JSON text, or its gzip form (gz, else made now) when it is long
// enough and the client takes gzip.
void replyJSON(httpd::ResponseWriter& w, const httpd::Request& r, int status, const std::string& body,
               const std::string* gz) {
  w.Header().Set("Content-Type", "application/json");
  noStore(w, status);
  if (body.size() >= kGzipFrom && acceptsGzip(r)) {
    // Declared outside the inner block because gz may point into it until the reply is sent.
    std::optional<std::string> made;
    if (gz == nullptr || gz->empty()) {
      // A failed compressor is not an error for the client: gz stays null and the plain body goes
      // out below.
      if (auto z = Gzip(body, 1)) made = std::move(*z);
      gz = made ? &*made : nullptr;
    }
    if (gz != nullptr) {
      w.Header().Set("Content-Encoding", "gzip");
      // Added, not set, so that a Vary value the route chose stays.
      w.Header().Add("Vary", "Accept-Encoding");
      (void)w.Reply(status, *gz);
      return;
    }
  }
  (void)w.Reply(status, body);
}

}  // namespace

void writeJSONFor(httpd::ResponseWriter& w, const httpd::Request& r, int status,
                  const json::Value& v, const LogFunc& log) {
  auto body = EncodeOr500(w, v, log);
  if (!body) return;
  replyJSON(w, r, status, *body, nullptr);
}

Result<EncodedAnswer> encodeAnswer(const json::Value& v, bool gzip) {
  EncodedAnswer a;
  a.body = TRY(encodeJSON(v));
  if (gzip && a.body.size() >= kGzipFrom) {
    // A failure leaves gz empty, which replyJSON takes as a request to compress again when a
    // client accepts gzip.
    if (auto gz = Gzip(a.body, 1)) a.gz = std::move(*gz);
  }
  return a;
}

// When nullopt comes back the answer has already been sent, so the caller must return without
// writing to w.
std::optional<EncodedAnswer> encodeOrAnswer(httpd::ResponseWriter& w, const httpd::Request& r,
                                            const Result<json::Value>& v, const LogFunc& log, bool gzip) {
  if (!v) {
    writeError(w, r, v.error(), log);
    return std::nullopt;
  }
  Result<EncodedAnswer> encoded = encodeAnswer(*v, gzip);
  if (!encoded) {
    base::Logf(log, "api: response not encodable: {}", encoded.error().What());
    writeInternal(w);
    return std::nullopt;
  }
  return std::move(*encoded);
}

void writeEncodedFor(httpd::ResponseWriter& w, const httpd::Request& r, int status, const EncodedAnswer& a) {
  replyJSON(w, r, status, a.body, &a.gz);
}

void writeEncodedFor(httpd::ResponseWriter& w, const httpd::Request& r, int status, const std::string& body,
                     const std::string* gz) {
  replyJSON(w, r, status, body, gz);
}

void writeError(httpd::ResponseWriter& w, const httpd::Request& r, const orim::Error& err,
                const LogFunc& log) {
  if (const Error* e = AsError(err)) {
    // Goes ahead of writeJSON, which sends the answer. A Cache-Control among these headers gives
    // way to "no-store" when the status is 400 or more.
    for (const auto& [k, val] : e->Header.All()) w.Header().Add(k, val);
    writeJSON(w, e->Status, e->Body, log);
    return;
  }
  if (const ValidationError* v = AsValidation(err)) {
    json::List items;
    items.reserve(v->Items.size());
    for (const FieldError& f : v->Items) items.emplace_back(f.ToJSON());
    writeJSON(w, 422, json::Obj{{"detail", json::Value(std::move(items))}}, log);
    return;
  }
  // The error's text goes to the log alone; the client gets the fixed text of writeInternal.
  base::Logf(log, "api: {} {}: {}", r.method, r.path, err.What());
  writeInternal(w);
}

httpd::Handler handler(RouteHandler h, LogFunc log) {
  return [h = std::move(h), log = std::move(log)](httpd::Request& r, httpd::ResponseWriter& w) {
    // Headers the route sets on w during this call are kept for the answer, so a route can choose
    // its own caching for a success.
    Result<json::Value> v = h(w, r);
    if (!v) {
      writeError(w, r, v.error(), log);
      return;
    }
    writeJSONFor(w, r, 200, *v, log);
  };
}

}  // namespace orim::api
