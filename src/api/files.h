// Files between the owner's browser and the agent: the pieces the file
// and storage routes (which call the core's file service) and other
// route groups reuse: the multipart upload reader, the upload saver, the
// file server with its headers, byte ranges and conditional answers, and
// the viewer's error mapping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/errors.h"
#include "base/context.h"
#include "base/error.h"
#include "core/attach.h"
#include "core/ingest.h"
#include "core/storage.h"
#include "core/viewer.h"
#include "httpd/request.h"
#include "httpd/writer.h"
#include "json/json.h"
#include "store/helpers.h"
#include "store/questions.h"

namespace orim::core {
class FileService;
}

namespace orim::api {

// The upload limits: the whole body (25 MiB and 64 KiB for the form's
// framing), the file itself, and each text field.
inline constexpr uint64_t kUploadBody = 26'279'936;
inline constexpr uint64_t kUploadFile = 26'214'400;
inline constexpr uint64_t kUploadField = 1'048'576;
inline constexpr int kUploadFiles = 1;
inline constexpr int kUploadFields = 10;

// 413 {"detail": "file too large (max 25 MB)"}.
const Error& ErrFileTooLarge();

// What readUpload found: the file part named "file" (found), its name and
// bytes, and the text field "kind".
struct Upload {
  std::string name;
  std::string content;
  std::string kind;
  bool found = false;
};

// readUpload reads a multipart/form-data body of at most one file (the
// body capped at kUploadBody, the file at kUploadFile, ten text fields of
// at most kUploadField bytes kept). Its errors are api::Errors: 413 for
// the caps, 400 for a body that does not parse, lacks its closing
// delimiter or has too many files or fields. A body of another type reads
// as no file. The route must let the body grow to kUploadBody, or to cap
// when a smaller one is given.
Result<Upload> readUpload(httpd::Request& r, uint64_t cap = kUploadBody);

// saveUpload stores the bytes as a file of the task (the name "file" when
// empty) and answers the core's upload record; audio and video are probed
// and transcribed first (ingested as a voice note when kind is "voice" and
// the file is audio). A file-system failure is 500 with its text; the
// core's other refusals map through coreErr with 413.
Result<json::Value> saveUpload(core::FileService& files, core::VoiceService& voice, const base::Context& ctx,
                               int64_t task, std::string_view name, std::string_view content, std::string_view kind);

// serveFile answers the open file fd (the caller keeps and closes it):
// Content-Type, Content-Disposition, nosniff, the cache value, the
// sandboxing Content-Security-Policy and an ETag of its time and size;
// then conditional requests (304, 412), byte ranges (206, several as
// multipart/byteranges, 416) and the body. A request of the desktop
// window for audio or video from N to the end gets at most 4 MiB.
void serveFile(httpd::ResponseWriter& w, const httpd::Request& r, int fd, std::string_view mime,
               std::string_view name, std::string_view cache, const LogFunc& log = {});

// The Content-Disposition value: inline for the few media types shown in
// the browser, attachment otherwise; the name quoted plainly when it needs
// no escaping, else in the RFC 5987 form.
std::string Disposition(std::string_view mime, std::string_view name);
// Percent-encoding of every byte but ASCII letters, digits and "_.-~/".
std::string pyQuote(std::string_view text);
// The quoted MD5 of the modification time (Python float text), "-" and
// the size.
std::string fileETag(double mtime, int64_t size);
// The narrowed Range header for the desktop window ("bytes=N-N+4194303"),
// or none when the request stays as it is.
std::optional<std::string> sliceRange(const httpd::Request& r, int64_t size);

// HTTP dates: the IMF form of a time in Unix seconds, and any of the three
// forms read back; and optional white space trimmed.
std::string httpDate(int64_t secs);
std::optional<int64_t> parseHTTPDate(std::string_view text);
std::string_view trimOWS(std::string_view s);

// viewErr maps the file viewer's errors: the core's permission error 403,
// its value error 400 (each with its message), a missing file 404 "not
// found", an operating-system refusal 403 with its text; anything else
// comes back unchanged.
orim::Error viewErr(const orim::Error& err);
template <class T>
Result<T> viewErr(Result<T> r) {
  if (r) return r;
  return Fail(viewErr(r.error()));
}

}  // namespace orim::api
