// The multipart upload reader and the upload saver. The reader streams the
// body through a bounded buffer, keeps the last bytes it read (the closing
// delimiter is checked there), and holds in memory only the one file and
// the first MiB of each text field.
#include <algorithm>
#include <cstring>

#include "api/files.h"
#include "api/routes.h"
#include "base/strings.h"
#include "core/attach.h"
#include "core/errors.h"
#include "core/files.h"

namespace orim::api {

namespace {

constexpr size_t kTail = 256;
constexpr size_t kChunk = 64 * 1024;
// Bounds on a part's header block and on a preamble line.
constexpr size_t kPartHeader = 16 * 1024;
constexpr size_t kPartHeaders = 100;
constexpr size_t kFormBody = 10 << 20;

const Error& errParse() {
  static const Error e = errDetail(400, "There was an error parsing the body");
  return e;
}

// The body cap and a failed read: 413 for the size, 400 for the rest.
orim::Error uploadReadErr(const orim::Error& err) {
  if (Is(err, httpd::kErrBodyTooLarge)) return ErrFileTooLarge();
  if (AsError(err) != nullptr) return err;
  return errParse();
}

// The request body with a read-ahead buffer, remembering the last kTail
// bytes that came off the body.
class BodyReader {
 public:
  explicit BodyReader(httpd::Request& r) : r_(r) {}

  // At least n bytes buffered, or the end of the body. A read error is
  // returned as it came.
  Result<void> Want(size_t n) {
    while (buf_.size() - pos_ < n && !eof_) {
      if (pos_ > 0 && pos_ >= buf_.size() / 2) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      const size_t old = buf_.size();
      buf_.resize(old + kChunk);
      auto got = r_.Read(buf_.data() + old, kChunk);
      if (!got) {
        buf_.resize(old);
        return Fail(got.error());
      }
      buf_.resize(old + *got);
      if (*got == 0) {
        eof_ = true;
      } else {
        remember(std::string_view(buf_).substr(old, *got));
      }
    }
    return Ok();
  }
  std::string_view Avail() const { return std::string_view(buf_).substr(pos_); }
  void Skip(size_t n) { pos_ += n; }
  bool Eof() const { return eof_ && pos_ == buf_.size(); }
  bool Ended() const { return eof_; }
  const std::string& Tail() const { return tail_; }

  // Reads to the end of the body, dropping what it reads.
  Result<void> Drain() {
    for (;;) {
      pos_ = buf_.size();
      TRY(Want(1));
      if (Eof()) return Ok();
    }
  }

 private:
  void remember(std::string_view s) {
    if (s.size() >= kTail) {
      tail_.assign(s.substr(s.size() - kTail));
      return;
    }
    tail_.append(s);
    if (tail_.size() > kTail) tail_.erase(0, tail_.size() - kTail);
  }

  httpd::Request& r_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  std::string tail_;
};

bool tokenChar(char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A media type or disposition with its parameters (names lower-cased;
// RFC 2231 "name*=charset''text" values decoded for UTF-8 and ASCII).
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  const std::string* Param(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return &v;
    }
    return nullptr;
  }
};

std::optional<MediaType> parseMediaType(std::string_view v) {
  MediaType out;
  const size_t semi = v.find(';');
  out.type = base::ToLowerASCII(trimOWS(v.substr(0, semi)));
  if (out.type.empty()) return std::nullopt;
  for (char c : out.type) {
    if (!tokenChar(c) && c != '/') return std::nullopt;
  }
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
  std::vector<std::pair<std::string, std::string>> extended;
  while (true) {
    rest = trimOWS(rest);
    while (!rest.empty() && rest.front() == ';') rest = trimOWS(rest.substr(1));
    if (rest.empty()) break;
    size_t i = 0;
    while (i < rest.size() && tokenChar(rest[i])) ++i;
    if (i == 0) return std::nullopt;
    std::string name = base::ToLowerASCII(rest.substr(0, i));
    rest = trimOWS(rest.substr(i));
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest = trimOWS(rest.substr(1));
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      size_t j = 1;
      bool closed = false;
      for (; j < rest.size(); ++j) {
        if (rest[j] == '\\' && j + 1 < rest.size()) {
          value += rest[++j];
        } else if (rest[j] == '"') {
          closed = true;
          break;
        } else {
          value += rest[j];
        }
      }
      if (!closed) return std::nullopt;
      rest = rest.substr(j + 1);
    } else {
      size_t j = 0;
      while (j < rest.size() && tokenChar(rest[j])) ++j;
      if (j == 0) return std::nullopt;
      value.assign(rest.substr(0, j));
      rest = rest.substr(j);
    }
    for (const auto& [k, _] : out.params) {
      if (k == name) return std::nullopt;  // a parameter given twice
    }
    if (name.ends_with('*')) {
      extended.emplace_back(name.substr(0, name.size() - 1), std::move(value));
    } else {
      out.params.emplace_back(std::move(name), std::move(value));
    }
  }
  for (auto& [name, value] : extended) {
    const size_t q1 = value.find('\'');
    const size_t q2 = q1 == std::string::npos ? q1 : value.find('\'', q1 + 1);
    if (q2 == std::string::npos) continue;
    const std::string charset = base::ToLowerASCII(value.substr(0, q1));
    if (charset != "utf-8" && charset != "us-ascii") continue;
    std::string decoded;
    bool ok = true;
    for (size_t i = q2 + 1; i < value.size(); ++i) {
      if (value[i] != '%') {
        decoded += value[i];
        continue;
      }
      const int a = i + 2 < value.size() ? hexValue(value[i + 1]) : -1;
      const int b = a >= 0 ? hexValue(value[i + 2]) : -1;
      if (b < 0) {
        ok = false;
        break;
      }
      decoded += static_cast<char>(a * 16 + b);
      i += 2;
    }
    if (!ok) continue;
    bool replaced = false;
    for (auto& [k, v] : out.params) {
      if (k == name) {
        v = decoded;
        replaced = true;
      }
    }
    if (!replaced) out.params.emplace_back(name, std::move(decoded));
  }
  return out;
}

// One part's header as the form reader needs it.
struct Part {
  bool has_disposition = false;
  bool form_data = false;
  std::optional<std::string> name;      // the form name
  std::optional<std::string> filename;  // the raw filename parameter
  // The base name of the filename parameter ("" when none or empty).
  std::string FileName() const {
    if (!filename || filename->empty()) return "";
    std::string f = *filename;
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    const size_t slash = f.find_last_of('/');
    if (slash != std::string::npos && f.size() > 1) f = f.substr(slash + 1);
    return f;
  }
  bool HasFilename() const { return filename.has_value(); }
};

// The multipart reader over the body: the delimiter, the parts in turn.
class Multipart {
 public:
  Multipart(BodyReader& b, std::string boundary) : b_(b), boundary_(std::move(boundary)) {
    dash_ = "--" + boundary_;
  }

  enum class Next { kPart, kEnd };

  // Moves to the next part's header (kPart) or to the end of the parts
  // (kEnd: the closing delimiter, or a body without any delimiter line).
  // A body that ends inside a part, or a part header that does not parse,
  // is an error.
  Result<Next> NextPart(Part& p) {
    if (done_) return Next::kEnd;
    if (!started_) {
      started_ = true;
      TRY(preamble());
      if (done_) return Next::kEnd;
    } else {
      TRY(skipRest());
      if (done_) return Next::kEnd;
    }
    p = Part{};
    TRY(header(p));
    return Next::kPart;
  }

  // Reads the current part's body: the first `keep` bytes into out, the
  // rest counted and dropped. Returns the part's full size.
  Result<uint64_t> ReadPart(std::string* out, uint64_t keep) {
    uint64_t total = 0;
    const std::string delim = nl_ + dash_;
    for (;;) {
      TRY(b_.Want(delim.size() + 64));
      std::string_view a = b_.Avail();
      const size_t hit = a.find(delim);
      size_t take = 0;
      bool at_delim = false;
      if (hit != std::string_view::npos) {
        // The delimiter counts only when "--" or padding and a line end
        // follow it.
        if (TRY(delimiterAt(hit + delim.size()))) {
          take = hit;
          at_delim = true;
        } else {
          take = hit + 1;
        }
        a = b_.Avail();
      } else if (b_.Ended()) {
        return Fail(errParse());  // no delimiter before the end
      } else {
        take = a.size() > delim.size() ? a.size() - delim.size() : 0;
        if (take == 0) {
          TRY(b_.Want(a.size() + kChunk));
          continue;
        }
      }
      if (out != nullptr && total < keep) {
        const uint64_t room = keep - total;
        out->append(a.substr(0, static_cast<size_t>(std::min<uint64_t>(room, take))));
      }
      total += take;
      b_.Skip(take);
      if (at_delim) {
        in_part_ = false;
        return total;
      }
    }
  }

 private:
  // Whether the delimiter whose end is at i (in Avail()) closes the form or
  // ends its line: "--", or transport padding (blanks) and a line end. It
  // reads on while the buffered bytes end inside the padding; padding longer
  // than a header line is refused, as the delimiter's line would be.
  Result<bool> delimiterAt(size_t i) {
    TRY(b_.Want(i + 2));
    std::string_view a = b_.Avail();
    if (a.substr(i).starts_with("--")) return true;
    size_t j = i;
    for (;;) {
      while (j < a.size() && (a[j] == ' ' || a[j] == '\t')) ++j;
      if (j - i > kPartHeader) return Fail(errParse());
      if (j + 1 < a.size() || b_.Ended()) break;
      TRY(b_.Want(j + 2));
      a = b_.Avail();
    }
    if (j < a.size() && a[j] == '\n') return true;
    return j + 1 < a.size() && a[j] == '\r' && a[j + 1] == '\n';
  }

  // One line (without its end); none at the end of the body.
  Result<std::optional<std::string>> line(size_t cap) {
    for (;;) {
      std::string_view a = b_.Avail();
      const size_t nl = a.find('\n');
      if (nl != std::string_view::npos) {
        std::string out(a.substr(0, nl));
        b_.Skip(nl + 1);
        if (!out.empty() && out.back() == '\r') {
          out.pop_back();
          last_crlf_ = true;
        } else {
          last_crlf_ = false;
        }
        return std::optional<std::string>(std::move(out));
      }
      if (b_.Ended()) {
        if (a.empty()) return std::optional<std::string>();
        std::string out(a);
        b_.Skip(a.size());
        last_crlf_ = false;
        return std::optional<std::string>(std::move(out));
      }
      if (a.size() > cap) return Fail(errParse());
      TRY(b_.Want(a.size() + 1));
    }
  }

  // The rest after a delimiter: "--" closes the form; else padding, the
  // line end, and a part begins.
  Result<void> afterDelimiter(std::string_view rest) {
    if (rest.starts_with("--")) {
      done_ = true;
      return Ok();
    }
    if (!trimOWS(rest).empty()) return Fail(errParse());
    return Ok();
  }

  Result<void> preamble() {
    for (;;) {
      auto l = TRY(line(kPartHeader));
      if (!l) {
        done_ = true;  // no delimiter at all
        return Ok();
      }
      if (l->starts_with(dash_)) {
        const std::string_view rest = std::string_view(*l).substr(dash_.size());
        if (rest.starts_with("--") || trimOWS(rest).empty()) {
          nl_ = last_crlf_ || rest.starts_with("--") ? "\r\n" : "\n";
          return afterDelimiter(rest);
        }
      }
    }
  }

  // Drains what is left of the current part and reads its delimiter's line.
  Result<void> skipRest() {
    if (in_part_) TRY(ReadPart(nullptr, 0));
    // The buffer stands at the delimiter's line end.
    const std::string delim = nl_ + dash_;
    TRY(b_.Want(delim.size() + 2));
    std::string_view a = b_.Avail();
    if (!a.starts_with(delim)) return Fail(errParse());
    b_.Skip(delim.size());
    TRY(b_.Want(2));
    if (b_.Avail().starts_with("--")) {
      b_.Skip(2);
      done_ = true;
      return Ok();
    }
    auto l = TRY(line(kPartHeader));
    if (!l || !trimOWS(*l).empty()) return Fail(errParse());
    return Ok();
  }

  Result<void> header(Part& p) {
    size_t bytes = 0, count = 0;
    for (;;) {
      auto l = TRY(line(kPartHeader));
      if (!l) return Fail(errParse());
      if (l->empty()) break;
      bytes += l->size();
      if (++count > kPartHeaders || bytes > kPartHeader) return Fail(errParse());
      const size_t colon = l->find(':');
      if (colon == std::string::npos || colon == 0) return Fail(errParse());
      const std::string name = base::ToLowerASCII(trimOWS(std::string_view(*l).substr(0, colon)));
      if (name != "content-disposition" || p.has_disposition) continue;
      p.has_disposition = true;
      auto mt = parseMediaType(std::string_view(*l).substr(colon + 1));
      if (!mt) continue;
      p.form_data = mt->type == "form-data";
      if (const std::string* f = mt->Param("filename")) p.filename = *f;
      if (const std::string* n = mt->Param("name"); n != nullptr && p.form_data) p.name = *n;
    }
    in_part_ = true;
    return Ok();
  }

  BodyReader& b_;
  std::string boundary_, dash_;
  std::string nl_ = "\r\n";
  bool started_ = false, done_ = false, in_part_ = false, last_crlf_ = true;
};

// Whether an x-www-form-urlencoded body parses: every escape valid, no ';'.
bool formParses(std::string_view body) {
  if (body.find(';') != std::string_view::npos) return false;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '%') continue;
    if (i + 2 >= body.size() || hexValue(body[i + 1]) < 0 || hexValue(body[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

std::string fmtLimit(std::string_view text, int n) {
  std::string out(text);
  const size_t at = out.find("%d");
  if (at != std::string::npos) out.replace(at, 2, std::to_string(n));
  return out;
}

}  // namespace

const Error& ErrFileTooLarge() {
  static const Error e = errDetail(413, "file too large (max 25 MB)");
  return e;
}

Result<Upload> readUpload(httpd::Request& r, uint64_t cap) {
  r.max_body = std::min(cap, kUploadBody);
  Upload out;
  const std::optional<MediaType> mt = parseMediaType(r.headers.Get("Content-Type"));
  if (!mt) return out;
  if (mt->type == "application/x-www-form-urlencoded") {
    auto body = r.ReadBody(std::min<size_t>(kFormBody, r.max_body));
    if (!body) return Fail(uploadReadErr(body.error()));
    if (!formParses(*body)) return Fail(errParse());
    return out;
  }
  if (mt->type != "multipart/form-data") return out;
  const std::string* boundary = mt->Param("boundary");
  if (boundary == nullptr || boundary->empty() || boundary->size() > 70) return Fail(errParse());
  BodyReader body(r);
  Multipart mp(body, *boundary);
  int files = 0, fields = 0;
  auto step = [&]() -> Result<bool> {
    Part p;
    auto next = mp.NextPart(p);
    if (!next) return Fail(uploadReadErr(next.error()));
    if (*next == Multipart::Next::kEnd) {
      if (auto d = body.Drain(); !d) return Fail(uploadReadErr(d.error()));
      std::string_view t = body.Tail();
      while (!t.empty() && (t.back() == '\r' || t.back() == '\n' || t.back() == ' ' || t.back() == '\t')) {
        t.remove_suffix(1);
      }
      if (!t.ends_with("--" + *boundary + "--")) return Fail(errParse());
      return false;
    }
    const bool is_file = !p.FileName().empty() || p.HasFilename();
    if (is_file) {
      // The count decides the answer: the part is drained for the
      // connection's sake, and a body that then fails to parse or ends
      // unclosed changes nothing.
      if (++files > kUploadFiles) {
        (void)mp.ReadPart(nullptr, 0);
        return Fail(errDetail(400, fmtLimit("Too many files. Maximum number of files is %d.", kUploadFiles)));
      }
    } else if (++fields > kUploadFields) {
      (void)mp.ReadPart(nullptr, 0);
      return Fail(errDetail(400, fmtLimit("Too many fields. Maximum number of fields is %d.", kUploadFields)));
    }
    const std::string name = p.name.value_or("");
    if (is_file && name == "file") {
      std::string content;
      if (r.content_length) content.reserve(static_cast<size_t>(std::min<uint64_t>(*r.content_length, kUploadFile + 1)));
      auto n = mp.ReadPart(&content, kUploadFile + 1);
      if (!n) return Fail(uploadReadErr(n.error()));
      if (*n > kUploadFile) return Fail(ErrFileTooLarge());
      out.name = p.FileName();
      out.content = std::move(content);
      out.found = true;
      return true;
    }
    if (is_file) {
      if (auto d = mp.ReadPart(nullptr, 0); !d) return Fail(uploadReadErr(d.error()));
      return true;
    }
    std::string value;
    if (auto n = mp.ReadPart(&value, kUploadField); !n) return Fail(uploadReadErr(n.error()));
    if (name == "file") {
      // A later text field of that name replaces the file.
      out.name.clear();
      out.content.clear();
      out.found = false;
    } else if (name == "kind") {
      out.kind = std::move(value);
    }
    return true;
  };
  for (;;) {
    const bool more = TRY(step());
    if (!more) return out;
  }
}

Result<json::Value> saveUpload(core::FileService& files, core::VoiceService& voice, const base::Context& ctx,
                               int64_t task, std::string_view name, std::string_view content, std::string_view kind) {
  auto saved = files.SaveFile(ctx, task, name.empty() ? std::string_view("file") : name, content);
  if (!saved) {
    for (const orim::Error* e = &saved.error(); e != nullptr; e = e->Cause()) {
      if (Is(*e, core::kErrOS)) return Fail(errDetail(500, e->What()));
    }
    return Fail(coreErr(saved.error(), 413));
  }
  const std::string mime = core::MediaMime(saved->Name, content.substr(0, std::min<size_t>(16, content.size())));
  if (mime.starts_with("audio/") || mime.starts_with("video/")) {
    core::IngestOptions opt;
    opt.Kind = kind == "voice" && mime.starts_with("audio/") ? "voice" : "";
    opt.Mime = mime;
    core::IngestOutcome in = voice.IngestFile(ctx, saved->Path, opt);
    if (in.err) return Fail(*in.err);
    return json::Value(core::UploadResult(*saved, mime, in.in));
  }
  return json::Value(core::UploadResult(*saved, mime, std::nullopt));
}

}  // namespace orim::api
