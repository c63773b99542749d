// The static web UI: the catch-all route "/" serves the UI's files with
// strong ETags, a year of caching for the content-hashed assets (the rest
// revalidated each time), a cached gzip variant of the larger compressible
// files, and the page policy as a header on every answer, so that no other
// page can frame the UI.
//
// A UI folder's files are kept in a bounded copy in memory, one entry per
// request name: the file served, its validators, its bytes (files up to
// max_file) and its gzip form once a client asked for it. The route's
// Blocks hook answers on the listener's I/O thread what the copy can serve:
// an entry whose file was found unchanged within the last `recheck`; the
// first request after that (and every miss, a file over the limit, a gzip
// form not made yet, a redirect or a 404) goes to the handler pool, which
// looks at the file again (a stat, a read only when its size or time
// changed) and refreshes the entry. The embedded tree is in memory already
// and always served where the request arrives.
#include <openssl/evp.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "api/errors.h"
#include "api/files.h"
#include "api/ticket.h"
#include "api/web.h"
#include "web/web.h"

namespace orim::api {

struct StaticCaches {
  using Clock = std::chrono::steady_clock;
  struct Key {
    uint64_t size = 0;
    std::optional<int64_t> mod;
    bool operator==(const Key&) const = default;
  };
  struct Gzipped {
    std::string body;
    std::string etag;
  };
  // What one request name serves.
  struct Entry {
    std::string file;       // the tree name served ("index.html" for ".")
    bool folder = false;    // the name is a folder: its slashed path serves its index
    web::FileInfo fi;       // of the file
    std::string gzip_type;  // the media type when a gzip form is offered, else ""
    std::shared_ptr<const std::string> content;  // none over max_file: read per request
    std::string etag;
    std::shared_ptr<const Gzipped> gz;  // written under mu held uniquely
    std::atomic<int64_t> checked{0};    // when the file was last found unchanged
    size_t Bytes() const { return (content ? content->size() : 0) + (gz ? gz->body.size() : 0); }
  };
  StaticCacheOptions opts;
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries;
  size_t bytes = 0;  // content and gzip bodies held

  int64_t Now() const { return opts.clocks->Mono().time_since_epoch().count(); }
  int64_t Recheck() const { return std::chrono::duration_cast<Clock::duration>(opts.recheck).count(); }
};

namespace {

using Entry = StaticCaches::Entry;

constexpr ErrorKind kErrHash{"api: hashing failed"};

constexpr size_t kGzipMin = 4096;

// What Blocks found for a request the I/O thread answers next.
struct InlineHit {
  const StaticCaches* cache = nullptr;
  std::shared_ptr<const Entry> entry;
  std::shared_ptr<const StaticCaches::Gzipped> gz;
};
thread_local HookTicket<InlineHit> tHit;

void notFound(httpd::ResponseWriter& w) { writeJSON(w, 404, json::Obj{{"detail", "Not Found"}}); }

constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

// What every answer of the static part carries: the page policy, no
// framing, no type sniffing and no referrer.
void pageHeaders(httpd::Headers& h) {
  h.Set("Content-Security-Policy", uiPolicy());
  h.Set("X-Frame-Options", "DENY");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "no-referrer");
}

// A file's caching: the content-hashed assets for a year, everything else
// revalidated through its ETag on every use.
void fileCaching(httpd::Headers& h, std::string_view file) {
  h.Set("Cache-Control", file.starts_with("assets/") ? kImmutable : std::string_view("no-cache"));
}

Result<std::string> ETagOf(std::string_view content) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(content.data(), content.size(), md, &n, EVP_sha256(), nullptr) != 1 || n < 16) {
    return orim::Error(kErrHash, "api: hashing failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (int i = 0; i < 16; i++) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  out += '"';
  return out;
}

// One byte range of a file of size n, or none for a header we ignore; a
// range the file cannot satisfy is {n, 0}.
struct Range {
  uint64_t start = 0, len = 0;
};
std::optional<Range> ParseRange(std::string_view h, uint64_t n, bool& unsatisfiable) {
  unsatisfiable = false;
  if (!h.starts_with("bytes=")) return std::nullopt;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return std::nullopt;  // several ranges: the whole file
  h = trimOWS(h);
  const size_t dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto num = [](std::string_view t, uint64_t& out) {
    if (t.empty() || t.size() > 19) return false;
    out = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  };
  const std::string_view a = trimOWS(h.substr(0, dash)), b = trimOWS(h.substr(dash + 1));
  uint64_t x = 0, y = 0;
  if (a.empty()) {  // the last y bytes
    if (!num(b, y)) return std::nullopt;
    if (y == 0 || n == 0) {
      unsatisfiable = true;
      return std::nullopt;
    }
    if (y > n) y = n;
    return Range{n - y, y};
  }
  if (!num(a, x)) return std::nullopt;
  if (x >= n) {
    unsatisfiable = true;
    return std::nullopt;
  }
  if (b.empty()) return Range{x, n - x};
  if (!num(b, y) || y < x) return std::nullopt;
  if (y >= n) y = n - 1;
  return Range{x, y - x + 1};
}

// A file's content, read on first use (or the copy held): validators and
// cached variants are answered without reading the file.
class Content {
 public:
  Content(const web::FS& fs, const std::string& name, std::shared_ptr<const std::string> held = nullptr)
      : fs_(fs), name_(name), data_(std::move(held)) {}
  const std::shared_ptr<const std::string>& Get() {
    if (!data_ && !failed_) {
      auto r = fs_.ReadFile(name_);
      if (r) {
        data_ = std::make_shared<const std::string>(std::move(*r));
      } else {
        failed_ = true;
        missing_ = Is(r.error(), web::kErrNotExist);
      }
    }
    return data_;
  }
  // The answer when Get failed.
  void Fail(httpd::ResponseWriter& w) const;

 private:
  const web::FS& fs_;
  const std::string& name_;
  std::shared_ptr<const std::string> data_;
  bool failed_ = false, missing_ = false;
};

// The standard content serving of a file held in memory: media type,
// Last-Modified, If-None-Match / If-Modified-Since, one byte range, HEAD.
void serveContent(httpd::ResponseWriter& w, const httpd::Request& r, std::string_view name,
                  const web::FileInfo& fi, Content& file, std::string_view etag) {
  auto& h = w.Header();
  const bool head = r.method == "HEAD";
  if (auto inm = r.headers.Find("If-None-Match")) {
    if (etagMatch(*inm, etag)) {
      h.Del("Content-Type");
      h.Del("Content-Length");
      (void)w.Reply(304, "");
      return;
    }
  } else if (auto ims = r.headers.Find("If-Modified-Since"); ims && fi.mod_ns) {
    const auto since = parseHTTPDate(*ims);
    if (since && *fi.mod_ns / 1'000'000'000 <= *since) {
      h.Del("Content-Type");
      h.Del("Content-Length");
      (void)w.Reply(304, "");
      return;
    }
  }
  const auto body = file.Get();
  if (!body) return file.Fail(w);
  const std::string& content = *body;
  std::string_view type = web::MediaType(name);
  if (type.empty()) type = "application/octet-stream";
  if (!h.Has("Content-Type")) h.Set("Content-Type", type);
  if (fi.mod_ns) h.Set("Last-Modified", httpDate(*fi.mod_ns / 1'000'000'000));
  h.Set("Accept-Ranges", "bytes");
  const uint64_t n = content.size();
  if (auto rh = r.headers.Find("Range")) {
    bool bad = false;
    // If-Range with a validator other than ours serves the whole file.
    const auto if_range = r.headers.Find("If-Range");
    if (!if_range || *if_range == etag) {
      auto range = ParseRange(*rh, n, bad);
      if (bad) {
        h.Set("Content-Range", "bytes */" + std::to_string(n));
        h.Del("Content-Type");
        (void)w.Reply(416, "");
        return;
      }
      if (range) {
        h.Set("Content-Range", "bytes " + std::to_string(range->start) + "-" +
                                   std::to_string(range->start + range->len - 1) + "/" + std::to_string(n));
        if (head) {
          h.Set("Content-Length", std::to_string(range->len));
          (void)w.WriteHeader(206);
          return;
        }
        (void)w.ReplyHeld(206, std::string_view(content).substr(range->start, range->len), body);
        return;
      }
    }
  }
  if (head) {
    h.Set("Content-Length", std::to_string(n));
    (void)w.WriteHeader(200);
    return;
  }
  (void)w.ReplyHeld(200, content, body);
}

void Content::Fail(httpd::ResponseWriter& w) const {
  if (missing_) return notFound(w);
  writeInternal(w);
}

void serveGzip(httpd::ResponseWriter& w, const httpd::Request& r, std::string_view type,
               const std::shared_ptr<const StaticCaches::Gzipped>& held) {
  const StaticCaches::Gzipped& gz = *held;
  auto& h = w.Header();
  h.Set("Content-Type", type);
  h.Set("Content-Encoding", "gzip");
  h.Set("ETag", gz.etag);
  if (auto inm = r.headers.Find("If-None-Match"); inm && etagMatch(*inm, gz.etag)) {
    h.Del("Content-Type");
    h.Del("Content-Encoding");
    (void)w.Reply(304, "");
    return;
  }
  h.Set("Content-Length", std::to_string(gz.body.size()));
  if (r.method == "HEAD") {
    (void)w.WriteHeader(200);
    return;
  }
  (void)w.ReplyHeld(200, gz.body, held);
}

// Whether the answer of e to r is its gzip form.
bool wantsGzip(const Entry& e, const httpd::Request& r) {
  return !e.gzip_type.empty() && acceptsGzip(r) && !r.headers.Has("Range");
}

// The answer of an entry found current: the gzip form when wanted (gz, made
// by the caller), else the file's own bytes.
void serveEntry(httpd::ResponseWriter& w, const httpd::Request& r, const Entry& e, Content& file,
                const std::shared_ptr<const StaticCaches::Gzipped>& gz) {
  if (!e.gzip_type.empty()) {
    w.Header().Add("Vary", "Accept-Encoding");
    if (gz) return serveGzip(w, r, e.gzip_type, gz);
  }
  w.Header().Set("ETag", e.etag);
  serveContent(w, r, e.file, e.fi, file, e.etag);
}

// Drops entries, the least recently checked first, until the copy is
// within its limit again; keep is never dropped.
void evict(StaticCaches& c, const Entry* keep) {
  while (c.bytes > c.opts.max_total) {
    auto oldest = c.entries.end();
    for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
      if (it->second.get() == keep || it->second->Bytes() == 0) continue;
      if (oldest == c.entries.end() || it->second->checked.load() < oldest->second->checked.load()) oldest = it;
    }
    if (oldest == c.entries.end()) return;
    c.bytes -= oldest->second->Bytes();
    c.entries.erase(oldest);
  }
}

void forget(StaticCaches& c, std::string_view name) {
  std::unique_lock lock(c.mu);
  auto it = c.entries.find(name);
  if (it == c.entries.end()) return;
  c.bytes -= it->second->Bytes();
  c.entries.erase(it);
}

// The entry of a request name serving file (as found by fi): the one held
// when the file is unchanged (now marked checked), else one made from its
// bytes and held in place of the old. Null (the answer written) when the
// file cannot be read or hashed.
std::shared_ptr<Entry> entryOf(Server& s, httpd::ResponseWriter& w, const std::string& name, const std::string& file,
                               bool folder, const web::FileInfo& fi, Content& bytes) {
  StaticCaches& c = cachesOf(s);
  const StaticCaches::Key key{fi.size, fi.mod_ns};
  const int64_t now = c.Now();
  {
    std::shared_lock lock(c.mu);
    if (auto it = c.entries.find(name); it != c.entries.end()) {
      const Entry& e = *it->second;
      if (e.file == file && e.folder == folder && StaticCaches::Key{e.fi.size, e.fi.mod_ns} == key) {
        it->second->checked.store(now);
        return it->second;
      }
    }
  }
  const auto& content = bytes.Get();
  if (!content) {
    forget(c, name);
    bytes.Fail(w);
    return nullptr;
  }
  auto etag = ETagOf(*content);
  if (!etag) {
    forget(c, name);
    writeInternal(w);
    return nullptr;
  }
  auto e = std::make_shared<Entry>();
  e->file = file;
  e->folder = folder;
  e->fi = fi;
  if (fi.size >= kGzipMin) e->gzip_type = gzipType(file);
  // The embedded tree is in memory already: only a disk file's bytes are
  // kept.
  if (content->size() <= c.opts.max_file && !s.UI->InMemory()) e->content = content;
  e->etag = std::move(*etag);
  e->checked.store(now);
  std::unique_lock lock(c.mu);
  auto& slot = c.entries[name];
  if (slot) c.bytes -= slot->Bytes();
  slot = e;
  c.bytes += e->Bytes();
  evict(c, e.get());
  return e;
}

// The gzip form of e, made once and held with it.
std::shared_ptr<const StaticCaches::Gzipped> gzipOf(Server& s, const std::string& name,
                                                    const std::shared_ptr<Entry>& e, Content& bytes,
                                                    httpd::ResponseWriter& w) {
  StaticCaches& c = cachesOf(s);
  {
    std::shared_lock lock(c.mu);
    if (e->gz) return e->gz;
  }
  const auto& content = bytes.Get();
  if (!content) {
    bytes.Fail(w);
    return nullptr;
  }
  auto body = Gzip(*content, 9);
  if (!body) {
    writeInternal(w);
    return nullptr;
  }
  std::string variant(e->etag.substr(0, e->etag.size() - 1));
  variant += "-gzip\"";
  auto made = std::make_shared<const StaticCaches::Gzipped>(StaticCaches::Gzipped{std::move(*body), std::move(variant)});
  std::unique_lock lock(c.mu);
  if (e->gz) return e->gz;  // another request made one first: keep it
  auto it = c.entries.find(name);
  const bool held = it != c.entries.end() && it->second == e;
  if (held) c.bytes -= e->Bytes();
  e->gz = made;
  if (held) {
    c.bytes += e->Bytes();
    evict(c, e.get());
  }
  return made;
}

void serveFile(Server& s, httpd::ResponseWriter& w, const httpd::Request& r, const std::string& name,
               const std::string& file, bool folder, const web::FileInfo& fi) {
  Content bytes(*s.UI, file);
  auto e = entryOf(s, w, name, file, folder, fi, bytes);
  if (!e) return;
  Content held(*s.UI, file, e->content);
  Content& content = e->content ? held : bytes;
  if (wantsGzip(*e, r)) {
    auto gz = gzipOf(s, name, e, content, w);
    if (!gz) return;
    return serveEntry(w, r, *e, content, gz);
  }
  serveEntry(w, r, *e, content, {});
}

// The 404 page, read each time (or the plain 404).
void staticMissing(Server& s, httpd::ResponseWriter& w, const httpd::Request& r) {
  auto fi = s.UI->Stat("404.html");
  if (!fi || !fi->regular) return notFound(w);
  const std::string name = "404.html";
  Content file(*s.UI, name);
  const auto content = file.Get();
  if (!content) return file.Fail(w);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  if (r.method == "HEAD") {
    w.Header().Set("Content-Length", std::to_string(content->size()));
    (void)w.WriteHeader(404);
  } else {
    (void)w.Reply(404, *content);
  }
}

// The route's Blocks hook: false for what is answered from memory (a
// current entry, the embedded tree, a 405), leaving the entry found for the
// handler in tHit.
bool staticBlocks(Server& s, const httpd::Request& r) {
  tHit.Clear();
  if (!s.UI || s.UI->InMemory()) return false;
  if (r.method != "GET" && r.method != "HEAD") return false;
  StaticCaches& c = cachesOf(s);
  const std::string name = staticName(r.path);
  std::shared_lock lock(c.mu);
  auto it = c.entries.find(name);
  if (it == c.entries.end()) return true;
  const std::shared_ptr<Entry>& e = it->second;
  if (!e->content || c.Now() - e->checked.load() >= c.Recheck()) return true;
  if (e->folder && !r.path.ends_with('/')) return true;
  std::shared_ptr<const StaticCaches::Gzipped> gz;
  if (wantsGzip(*e, r)) {
    if (!e->gz) return true;
    gz = e->gz;
  }
  tHit.Leave(r, InlineHit{&c, e, std::move(gz)});
  return false;
}

}  // namespace

const std::string& uiPolicy() {
  static const std::string kPolicy = std::string(kUIMetaPolicy) + "; frame-ancestors 'none'";
  return kPolicy;
}

StaticCaches& cachesOf(Server& s) {
  // Made when the static routes are mounted, before the server answers
  // anything.
  if (!s.staticCaches) s.staticCaches = std::make_shared<StaticCaches>();
  return *s.staticCaches;
}

void setStaticCacheOptions(Server& s, StaticCacheOptions o) { cachesOf(s).opts = std::move(o); }

std::pair<size_t, size_t> staticCacheSizes(Server& s) {
  StaticCaches& c = cachesOf(s);
  std::shared_lock lock(c.mu);
  size_t gz = 0;
  for (const auto& [name, e] : c.entries) gz += e->gz ? 1 : 0;
  return {c.entries.size(), gz};
}

std::string staticName(std::string_view url_path) {
  const std::string decoded = httpd::PercentDecode(url_path, false);
  std::vector<std::string_view> parts;
  std::string_view p = decoded;
  while (!p.empty()) {
    const size_t slash = p.find('/');
    const std::string_view el = p.substr(0, slash);
    if (el == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!el.empty() && el != ".") {
      parts.push_back(el);
    }
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  if (parts.empty()) return ".";
  std::string out;
  for (const auto& el : parts) {
    if (!out.empty()) out += '/';
    out += el;
  }
  return out;
}

std::string folderLocation(std::string_view url_path, std::string_view query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  // Bytes outside keep, and a "%" that does not start an escape, are
  // written as escapes.
  auto append = [&](std::string& out, std::string_view text, std::string_view keep) {
    for (size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      const bool escape = c == '%' && i + 2 < text.size() && hex(text[i + 1]) && hex(text[i + 2]);
      if (escape || std::isalnum(c) != 0 || (c != '%' && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  };
  const size_t slash = url_path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? url_path : url_path.substr(slash + 1);
  // "./" first: the reference is a path whatever its segment holds (a
  // colon would make it a scheme, a slash or backslash another host).
  std::string out = "./";
  append(out, last, "-._~!$&'()*+,;=:@");
  out += '/';
  if (!query.empty()) {
    out += '?';
    append(out, query, "-._~!$&'()*+,;=:@/?");
  }
  return out;
}

bool etagMatch(std::string_view if_none_match, std::string_view etag) {
  size_t at = 0;
  while (at <= if_none_match.size()) {
    size_t end = if_none_match.find(',', at);
    if (end == std::string_view::npos) end = if_none_match.size();
    std::string_view part = trimOWS(if_none_match.substr(at, end - at));
    if (part.starts_with("W/")) part.remove_prefix(2);
    if (part == "*" || part == etag) return true;
    at = end + 1;
  }
  return false;
}

std::string gzipType(std::string_view name) {
  const size_t slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  static constexpr std::string_view kCompressible[] = {".js",  ".mjs", ".css", ".html", ".json",       ".map",
                                                       ".svg", ".txt", ".xml", ".wasm", ".webmanifest"};
  const std::string_view ext = last.substr(dot);
  for (auto c : kCompressible) {
    if (ext == c) return std::string(web::MediaType(name));
  }
  return {};
}

void serveStatic(Server& s, httpd::ResponseWriter& w, httpd::Request& r) {
  pageHeaders(w.Header());
  if (std::optional<InlineHit> hit = tHit.Take(r); hit && hit->cache == &cachesOf(s)) {
    // Found current by Blocks on this thread: served from the copy.
    fileCaching(w.Header(), hit->entry->file);
    Content held(*s.UI, hit->entry->file, hit->entry->content);
    return serveEntry(w, r, *hit->entry, held, hit->gz);
  }
  const std::string name = staticName(r.path);
  if (!web::ValidName(name)) {
    staticMissing(s, w, r);
    return;
  }
  auto missing = [&] {
    forget(cachesOf(s), name);
    staticMissing(s, w, r);
  };
  auto fi = s.UI->Stat(name);
  if (!fi) return missing();
  std::string file = name;
  web::FileInfo info = *fi;
  if (fi->dir) {
    const std::string index = name == "." ? "index.html" : name + "/index.html";
    auto ii = s.UI->Stat(index);
    if (!ii || !ii->regular) return missing();
    if (!r.path.ends_with("/")) {
      w.Header().Set("Cache-Control", "no-cache");
      w.Header().Set("Location", folderLocation(r.path, r.query));
      (void)w.Reply(307, "");
      return;
    }
    file = index;
    info = *ii;
  } else if (!fi->regular) {
    return missing();
  }
  fileCaching(w.Header(), file);
  serveFile(s, w, r, name, file, fi->dir, info);
}

void methodNotAllowed(httpd::ResponseWriter& w, std::string_view allow) {
  w.Header().Set("Allow", allow);
  writeJSON(w, 405, json::Obj{{"detail", "Method Not Allowed"}});
}

void notUpgrade(Server& s, httpd::ResponseWriter& w, httpd::Request& r) {
  if (s.UI) {
    serveStatic(s, w, r);
    return;
  }
  notFound(w);
}

namespace {

// The catch-all route of the static part.
class StaticRoutes final : public GroupHandlers {
 public:
  using GroupHandlers::GroupHandlers;

  void Mount() override {
    if (!s_.UI) s_.UI = web::Open(s_.Cfg.UIDir);
    cachesOf(s_);
    // The embedded tree (and the answers without a UI) are in memory; a UI
    // folder's file is answered where the request arrives while its copy is
    // current, and read on the pool otherwise.
    s_.Register("/", Access::kPublic, [this](httpd::Request& r, httpd::ResponseWriter& w) { fallback(w, r); }, {},
                [this](const httpd::Request& r) { return staticBlocks(s_, r); });
  }

 private:
  // What no other route claims: the UI's files (GET and HEAD only), else a
  // 405 with the methods other routes serve for the path, else a 404.
  void fallback(httpd::ResponseWriter& w, httpd::Request& r) {
    if (s_.UI) {
      if (r.method == "GET" || r.method == "HEAD") {
        serveStatic(s_, w, r);
      } else {
        methodNotAllowed(w, "GET, HEAD");
      }
      return;
    }
    const std::string allow = allowedMethods(r);
    if (!allow.empty()) {
      methodNotAllowed(w, allow);
      return;
    }
    notFound(w);
  }

  // The methods other routes serve for the request's path ("GET, HEAD, PUT").
  std::string allowedMethods(const httpd::Request& r) const {
    std::string out;
    for (std::string_view m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
      const auto match = s_.router().Find(m, r.path);
      if (!match.handler || match.pattern == "/") continue;
      if (!out.empty()) out += ", ";
      out += m;
      if (m == "GET") out += ", HEAD";
    }
    return out;
  }
};

}  // namespace

std::unique_ptr<GroupHandlers> staticRoutes(Server& s) { return std::make_unique<StaticRoutes>(s); }

}  // namespace orim::api
