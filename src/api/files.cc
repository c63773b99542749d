// Serving a file to the browser: the fixed headers (type, disposition,
// nosniff, caching, the sandboxing policy, an ETag of time and size), then
// the content with conditional requests and byte ranges; and the file
// viewer's error mapping.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <set>

#include "api/files.h"
#include "api/middleware.h"
#include "base/syserr.h"
#include "core/errors.h"

namespace orim::api {

namespace {

// How much of a media file one open-ended range gets in the desktop app (4 MiB); see sliceRange.
constexpr int64_t kDesktopWindow = 4'194'304;
// The most that copyRange holds in memory at a time, however large the file is.
constexpr size_t kReadChunk = 256 * 1024;

// The types a browser may show in place; Disposition makes every other type a download, HTML and
// SVG among them. The transparent comparison lets a string_view be looked up without building a
// string.
const std::set<std::string, std::less<>>& inlineTypes() {
  static const std::set<std::string, std::less<>> kTypes = {
      "image/png",  "image/jpeg", "image/gif",  "image/webp", "audio/ogg", "audio/mpeg",     "audio/mp4",
      "audio/wav",  "audio/webm", "video/mp4",  "video/webm", "video/ogg", "video/quicktime",
  };
  return kTypes;
}

// One entity tag of a list: its text (quotes included) and weakness.
struct Tag {
  // A view into the header's text, valid only as long as that text is.
  std::string_view text;
  bool weak = false;
};

// The tags of an If-Match / If-None-Match list; "*" is a tag of its own.
// A malformed list stops at the fault.
std::vector<Tag> tags(std::string_view list) {
  // For W/"a", "b" the result is "a" marked weak, then "b" marked strong, both with their quotes.
  // Tags read before a fault still count.
  std::vector<Tag> out;
  for (;;) {
    list = trimOWS(list);
    while (!list.empty() && list.front() == ',') list = trimOWS(list.substr(1));
    if (list.empty()) return out;
    if (list.front() == '*') {
      out.push_back({"*", false});
      list.remove_prefix(1);
      continue;
    }
    bool weak = false;
    if (list.starts_with("W/")) {
      weak = true;
      list.remove_prefix(2);
    }
    if (list.empty() || list.front() != '"') return out;
    const size_t close = list.find('"', 1);
    if (close == std::string_view::npos) return out;
    out.push_back({list.substr(0, close + 1), weak});
    list.remove_prefix(close + 1);
  }
}

// For If-Match: a tag marked weak does not match, even when its text is equal.
bool strongMatch(std::string_view list, std::string_view etag) {
  for (const Tag& t : tags(list)) {
    if (t.text == "*" || (!t.weak && t.text == etag)) return true;
  }
  return false;
}
// For If-None-Match: weakness is ignored and only the text counts.
bool weakMatch(std::string_view list, std::string_view etag) {
  for (const Tag& t : tags(list)) {
    if (t.text == "*" || t.text == etag) return true;
  }
  return false;
}

// A piece of the file. Those from parseRanges hold at least one byte and end within the file.
struct Span {
  int64_t start = 0, length = 0;
};

enum class RangeResult { kNone, kRanges, kInvalid, kNoOverlap };

// Digits only: the check up front refuses a sign, which from_chars would accept as a minus. A
// number too large for int64_t also gives false.
bool decimal(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The byte ranges of a Range header for a file of size bytes.
RangeResult parseRanges(std::string_view h, int64_t size, std::vector<Span>& out) {
  // Bad syntax anywhere spoils the whole header, while a range past the end of the file is just
  // skipped. kNoOverlap therefore means that no range was left, as for any well-formed range on an
  // empty file. Spans keep the order of the request and are not merged.
  if (h.empty()) return RangeResult::kNone;
  if (!h.starts_with("bytes=")) return RangeResult::kInvalid;
  h.remove_prefix(6);
  bool overlap = false;
  size_t from = 0;
  while (from <= h.size()) {
    size_t comma = h.find(',', from);
    if (comma == std::string_view::npos) comma = h.size();
    std::string_view ra = trimOWS(h.substr(from, comma - from));
    from = comma + 1;
    if (ra.empty()) continue;
    const size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return RangeResult::kInvalid;
    const std::string_view a = trimOWS(ra.substr(0, dash)), b = trimOWS(ra.substr(dash + 1));
    Span s;
    if (a.empty()) {
      // The last b bytes.
      int64_t n = 0;
      if (b.empty() || b.front() == '-' || !decimal(b, n)) return RangeResult::kInvalid;
      // With a size of 1000, "-200" gives start 800 and length 200; "-1500" is cut to 1000 and
      // gives the whole file.
      if (n > size) n = size;
      if (n == 0) continue;
      s = {size - n, n};
    } else {
      int64_t x = 0;
      if (!decimal(a, x)) return RangeResult::kInvalid;
      if (x >= size) continue;  // no overlap
      s.start = x;
      if (b.empty()) {
        s.length = size - x;
      } else {
        int64_t y = 0;
        if (!decimal(b, y) || x > y) return RangeResult::kInvalid;
        // The end is inclusive and may lie past the file: with a size of 1000, "900-5000" ends at
        // 999 and has length 100.
        if (y >= size) y = size - 1;
        s.length = y - x + 1;
      }
    }
    overlap = true;
    out.push_back(s);
    if (comma == h.size()) break;
  }
  if (!overlap) return RangeResult::kNoOverlap;
  return RangeResult::kRanges;
}

std::string hex(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

// Writes length bytes of the file from offset start.
Result<void> copyRange(httpd::ResponseWriter& w, int fd, int64_t start, int64_t length) {
  std::string buf(static_cast<size_t>(std::min<int64_t>(length, kReadChunk)), '\0');
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(buf.size())));
    // pread takes its own offset and leaves the descriptor's position alone, so spans can be sent
    // in any order.
    const ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(start));
    if (n < 0 && errno == EINTR) continue;
    // Reading nothing before length is used up must fail: the Content-Length already sent promised
    // those bytes.
    if (n <= 0) return Fail(n == 0 ? orim::Error("api: file shrank while served") : base::PathErrno("read", "", errno));
    TRY(w.Write(std::string_view(buf.data(), static_cast<size_t>(n))));
    start += n;
    length -= n;
  }
  return Ok();
}

// Deletes the headers that describe a body not sent.
void dropBodyHeaders(httpd::Headers& h) {
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
}

}  // namespace

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string httpDate(int64_t secs) {
  std::tm tm{};
  const time_t t = static_cast<time_t>(secs);
  // HTTP dates are in UTC, hence gmtime_r and the literal GMT in the format.
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<int64_t> parseHTTPDate(std::string_view text) {
  const std::string s(text);
  // The three date forms HTTP knows: the current one, the RFC 850 one and that of asctime. The
  // whole text must match one, and each try starts from a cleared tm so that a failed one leaves
  // nothing behind.
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), fmt, &tm);
    if (end != nullptr && *end == '\0') return static_cast<int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

std::string pyQuote(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Works byte by byte, so a UTF-8 "é" becomes "%C3%A9". The unsigned type keeps the shift below
  // within the 16 digits.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Disposition(std::string_view mime, std::string_view name) {
  const std::string type = inlineTypes().contains(mime) ? "inline" : "attachment";
  const std::string q = pyQuote(name);
  // A name that quoting leaves unchanged has no quote mark, space or control character and can
  // stand between quotes as it is. Any other, such as "my file.png", goes out as
  // filename*=utf-8''my%20file.png.
  if (q == name) return type + "; filename=\"" + std::string(name) + "\"";
  return type + "; filename*=utf-8''" + q;
}

std::string fileETag(double mtime, int64_t size) {
  // The tag stands for time and size; the content is not read. A change to this text's form
  // changes the tags, so browsers would fetch their cached files again.
  const std::string text = json::PyFloat(mtime) + "-" + std::to_string(size);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), md, &n, EVP_md5(), nullptr) != 1) n = 0;
  return "\"" + hex(md, n) + "\"";
}

// Cuts a single open-ended range to one window: for a file of 10000000 bytes, "bytes=0-" becomes
// "bytes=0-4194303". With nullopt the caller keeps the range as it was sent.
std::optional<std::string> sliceRange(const httpd::Request& r, int64_t size) {
  std::string_view h = trimOWS(r.headers.Get("Range"));
  while (!h.empty() && (h.back() == '\r' || h.back() == '\n')) h.remove_suffix(1);
  if (!h.starts_with("bytes=")) return std::nullopt;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return std::nullopt;
  const size_t dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  if (!trimOWS(h.substr(dash + 1)).empty()) return std::nullopt;
  std::string_view a = trimOWS(h.substr(0, dash));
  if (a.starts_with('+')) a.remove_prefix(1);
  int64_t n = 0;
  if (!decimal(a, n) || n < 0) return std::nullopt;
  // Nothing to cut when the rest fits in one window. This also covers a start past the end, which
  // parseRanges then answers, and keeps the sum below from overflowing.
  if (size - n <= kDesktopWindow) return std::nullopt;
  return "bytes=" + std::to_string(n) + "-" + std::to_string(n + kDesktopWindow - 1);
}

// Reads from fd but does not close it; that stays with the caller.
void serveFile(httpd::ResponseWriter& w, const httpd::Request& r, int fd, std::string_view mime,
               std::string_view name, std::string_view cache, const LogFunc& log) {
  struct stat sb {};
  // Asks the open descriptor, not a path, so size and time belong to the very file that is read. A
  // directory or a device is answered 404.
  if (fd < 0 || ::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    writeError(w, r, ErrNotFound(), log);
    return;
  }
  const int64_t size = static_cast<int64_t>(sb.st_size);
  const int64_t ns = static_cast<int64_t>(sb.st_mtim.tv_sec) * 1'000'000'000 + sb.st_mtim.tv_nsec;
  const double mtime = static_cast<double>(ns) / 1e9;
  // HTTP dates have no fractions, so date conditions compare whole seconds; the ETag uses the
  // finer time.
  const int64_t mod_secs = static_cast<int64_t>(sb.st_mtim.tv_sec);
  const std::string etag = fileETag(mtime, size);

  httpd::Headers& h = w.Header();
  h.Set("Content-Type", mime);
  h.Set("Content-Disposition", Disposition(mime, name));
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Cache-Control", cache);
  h.Set("Content-Security-Policy", "default-src 'none'; sandbox");
  h.Set("ETag", etag);

  std::string range(r.headers.Get("Range"));
  if (inDesktop(r) && (mime.starts_with("audio/") || mime.starts_with("video/"))) {
    // Only the local copy of the range changes. A request without a Range is not narrowed.
    if (auto narrowed = sliceRange(r, size)) range = *narrowed;
  }

  h.Set("Last-Modified", httpDate(mod_secs));
  const bool get_or_head = r.method == "GET" || r.method == "HEAD";

  // Preconditions, in the order of RFC 9110 section 13.2.2.
  if (auto im = r.headers.Find("If-Match")) {
    // If-Unmodified-Since is looked at only without an If-Match, and If-Modified-Since only
    // without an If-None-Match. A date that does not parse is ignored.
    if (!strongMatch(*im, etag)) {
      dropBodyHeaders(h);
      (void)w.Reply(412, "");
      return;
    }
  } else if (auto ius = r.headers.Find("If-Unmodified-Since")) {
    if (auto t = parseHTTPDate(*ius); t && mod_secs > *t) {
      dropBodyHeaders(h);
      (void)w.Reply(412, "");
      return;
    }
  }
  if (auto inm = r.headers.Find("If-None-Match")) {
    if (weakMatch(*inm, etag)) {
      dropBodyHeaders(h);
      // A matching tag tells a reader that its copy is still good (304), but for any other method
      // it is a failed condition (412).
      if (get_or_head) {
        h.Del("Last-Modified");
        (void)w.Reply(304, "");
      } else {
        (void)w.Reply(412, "");
      }
      return;
    }
  } else if (auto ims = r.headers.Find("If-Modified-Since"); ims && get_or_head) {
    // Equality counts as unmodified, since a browser sends back the Last-Modified it was given.
    if (auto t = parseHTTPDate(*ims); t && mod_secs <= *t) {
      dropBodyHeaders(h);
      h.Del("Last-Modified");
      (void)w.Reply(304, "");
      return;
    }
  }
  // A Range under an If-Range that does not match serves the whole file.
  if (auto ir = r.headers.Find("If-Range"); ir && !range.empty()) {
    const std::string_view v = trimOWS(*ir);
    bool keep = false;
    if (v.starts_with('"')) {
      // A weak tag begins with W/, so it lands in the date branch, does not parse and leaves keep
      // false. A date must be equal, not just later.
      keep = v == etag;
    } else if (auto t = parseHTTPDate(v)) {
      keep = *t == mod_secs;
    }
    if (!keep) range.clear();
  }

  h.Set("Accept-Ranges", "bytes");
  std::vector<Span> spans;
  const bool head = r.method == "HEAD";
  if (!range.empty() && get_or_head) {
    switch (parseRanges(range, size, spans)) {
      case RangeResult::kInvalid:
        dropBodyHeaders(h);
        (void)w.Reply(416, "");
        return;
      case RangeResult::kNoOverlap:
        dropBodyHeaders(h);
        // Tells the client the real size, so that it can ask again with a range that fits.
        h.Set("Content-Range", "bytes */" + std::to_string(size));
        (void)w.Reply(416, "");
        return;
      default:
        break;
    }
    int64_t sum = 0;
    for (const Span& s : spans) sum += s.length;
    // For 1000 bytes, "0-799,100-899" adds up to 1600, so the file goes out once with a 200.
    if (sum > size) spans.clear();  // a range list larger than the file: the file
  }

  auto contentRange = [&](const Span& s) {
    // The last position is inclusive: start 800 and length 200 of 1000 give "bytes 800-999/1000".
    return "bytes " + std::to_string(s.start) + "-" + std::to_string(s.start + s.length - 1) + "/" +
           std::to_string(size);
  };
  Result<void> sent = Ok();
  if (spans.size() == 1) {
    h.Set("Content-Range", contentRange(spans[0]));
    h.Set("Content-Length", std::to_string(spans[0].length));
    sent = w.WriteHeader(206);
    if (sent && !head) sent = copyRange(w, fd, spans[0].start, spans[0].length);
  } else if (spans.size() > 1) {
    unsigned char rnd[16];
    // No status has been sent yet, so a failure here can still become a 500.
    if (RAND_bytes(rnd, sizeof rnd) != 1) {
      writeInternal(w);
      return;
    }
    const std::string boundary = hex(rnd, sizeof rnd);
    std::vector<std::string> heads;
    // The length goes out before the body, so the part heads are built first and counted with the
    // spans and the closing line. Whatever is written below must be counted here too.
    int64_t total = 0;
    for (size_t i = 0; i < spans.size(); ++i) {
      std::string part = (i == 0 ? "" : "\r\n");
      part += "--" + boundary + "\r\nContent-Type: " + std::string(mime) + "\r\nContent-Range: " +
              contentRange(spans[i]) + "\r\n\r\n";
      total += static_cast<int64_t>(part.size()) + spans[i].length;
      heads.push_back(std::move(part));
    }
    const std::string closing = "\r\n--" + boundary + "--\r\n";
    total += static_cast<int64_t>(closing.size());
    // Replaces the file's own type, which each part's head now carries.
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    h.Set("Content-Length", std::to_string(total));
    sent = w.WriteHeader(206);
    for (size_t i = 0; sent && !head && i < spans.size(); ++i) {
      sent = w.Write(heads[i]);
      if (sent) sent = copyRange(w, fd, spans[i].start, spans[i].length);
    }
    if (sent && !head) sent = w.Write(closing);
  } else {
    h.Set("Content-Length", std::to_string(size));
    sent = w.WriteHeader(200);
    if (sent && !head) sent = copyRange(w, fd, 0, size);
  }
  // The status may be out already, so a failure can only be logged.
  if (!sent && log) log("api: " + r.method + " " + r.path + ": serving a file: " + sent.error().What());
}

orim::Error viewErr(const orim::Error& err) {
  // The core's typed errors come first and give the client their own message; the system's error
  // codes are tried after them.
  if (const auto* e = As<core::PermissionError>(err)) return errDetail(403, e->Msg);
  if (const auto* e = As<core::ValueError>(err)) return errDetail(400, e->Msg);
  const int code = base::PathErrorCode(err);
  // A name too long to look up, or a loop of links, names no file either.
  if (base::IsNotExist(err) || code == ENAMETOOLONG || code == ELOOP) return ErrNotFound();
  if (code == EACCES || code == EPERM) return errDetail(403, err.What());
  // Left as it is, so writeError answers 500 unless the error carries an HTTP or validation error.
  return err;
}

}  // namespace orim::api
