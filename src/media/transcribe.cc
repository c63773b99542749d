// Transcription: one recording sent as a multipart form, its text back.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/strings.h"
#include "media/ffmpeg.h"
#include "media/media.h"

namespace orim::media {

namespace {

constexpr int64_t kDefaultMaxUpload = 16711680;  // 16 MiB less 64 KiB
constexpr int64_t kReserveTranscription = 60;
constexpr int64_t kAnswerCap = 1 << 20;
constexpr auto kTranscriptionLimit = std::chrono::seconds(180);

std::string_view UploadType(std::string_view ext) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {".ogg", "audio/ogg"},  {".oga", "audio/ogg"},   {".opus", "audio/ogg"}, {".mp3", "audio/mpeg"},
      {".m4a", "audio/mp4"},  {".wav", "audio/x-wav"}, {".webm", "video/webm"}, {".weba", "audio/webm"},
      {".mp4", "video/mp4"},  {".flac", "audio/flac"}, {".aac", "audio/aac"},
  };
  for (const auto& [e, t] : table) {
    if (e == ext) return t;
  }
  return {};
}

// A field part of the form.
void Field(std::string& out, const std::string& boundary, std::string_view name, std::string_view value) {
  out += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n", boundary, name);
  out += value;
  out += "\r\n";
}

}  // namespace

std::string escapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "%22";
    } else {
      out += c;
    }
  }
  return out;
}

std::string guessType(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos && name.find('/', dot) == std::string_view::npos) {
    std::string ext = base::ToLowerASCII(name.substr(dot));
    if (auto t = UploadType(ext); !t.empty()) return std::string(t);
    if (auto t = systemType(ext); !t.empty()) return t;
  }
  return "application/octet-stream";
}

orim::Result<Transcript> Client::TranscribeFile(const base::Context& ctx, const std::string& path,
                                                const std::string& language, const std::string& model,
                                                bool charged, const std::string& known_as) {
  TRY(key(ctx));
  const int64_t cap = MaxUpload > 0 ? MaxUpload : kDefaultMaxUpload;
  const orim::Error unreadable = with(kProviderFailed, "The file couldn't be read.");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unreadable;
  std::string bytes;
  char buf[65536];
  bool failed = false;
  while (static_cast<int64_t>(bytes.size()) <= cap) {
    const size_t want = std::min<int64_t>(sizeof buf, cap + 1 - static_cast<int64_t>(bytes.size()));
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (failed) return unreadable;
  const std::string& shown = known_as.empty() ? path : known_as;
  auto slash = shown.rfind('/');
  std::string name = slash == std::string::npos ? shown : shown.substr(slash + 1);
  return Transcribe(ctx, bytes, name, language, model, charged);
}

orim::Result<Transcript> Client::Transcribe(const base::Context& ctx, std::string_view bytes,
                                            const std::string& name, const std::string& language,
                                            const std::string& model, bool charged) {
  const std::string token = TRY(key(ctx));
  const int64_t cap = MaxUpload > 0 ? MaxUpload : kDefaultMaxUpload;
  if (static_cast<int64_t>(bytes.size()) > cap) return fresh(kTooLarge);

  int64_t grant = 0;
  if (charged) grant = TRY(reserve(kReserveTranscription));
  struct Release {
    Client& c;
    int64_t grant;
    ~Release() { c.release(grant); }
  } release_on_exit{*this, grant};

  const std::string boundary = newID() + newID().substr(0, 28);
  std::string form;
  if (!language.empty()) Field(form, boundary, "language", language);
  if (!model.empty()) Field(form, boundary, "model", model);
  const std::string file = name.empty() ? "audio" : name;
  form += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\nContent-Type: {}\r\n\r\n",
                      boundary, escapeQuotes(file), guessType(file));
  form += bytes;
  form += fmt::format("\r\n--{}--\r\n", boundary);

  const HTTP http = TRY(httpClient(ctx, kTranscriptionLimit, kAnswerCap));
  outbound::Request req;
  req.Method = "POST";
  req.URL = base() + "/v1/media/transcriptions";
  outbound::HeaderSet(req.Header, "Content-Type", "multipart/form-data; boundary=" + boundary);
  outbound::HeaderSet(req.Header, "Authorization", "Bearer " + token);
  req.Body = std::move(form);

  const answer a = TRY(send(ctx, http, req, "transcription", kAnswerCap, std::nullopt));
  if (a.status != 200) return fail(a, "transcription");
  auto doc = json::ParseJSON(a.body);
  if (!doc || !doc->IsObj()) return fresh(kProviderFailed);

  Transcript t;
  t.Text = std::string(base::TrimSpace(pyStr(doc->Get("text"))));
  const json::Value* credits = doc->Get("credits");
  t.Credits = pyTruthy(credits) ? *credits : json::Value(json::Number{"0"});
  if (const json::Value* l = doc->Get("language"); l && l->IsString()) t.Language = std::string(l->Str());
  if (const json::Value* d = doc->Get("duration_seconds")) t.Duration = json::PyFloatLenient(*d);
  if (const json::Value* m = doc->Get("model"); m && m->IsString()) t.Model = std::string(m->Str());
  if (charged) spend(t.Credits);
  return t;
}

}  // namespace orim::media
