// The static web UI: the catch-all route "/" serves the UI's files with
// strong ETags, a year of caching for the content-hashed assets and a cached
// gzip variant of the larger compressible files.
#include <openssl/evp.h>

#include <ctime>
#include <map>
#include <mutex>

#include "api/errors.h"
#include "api/files.h"
#include "api/web.h"
#include "web/web.h"

namespace orim::api {

struct StaticCaches {
  struct Key {
    uint64_t size = 0;
    std::optional<int64_t> mod;
    bool operator==(const Key&) const = default;
  };
  struct Gzipped {
    std::string body;
    std::string etag;
  };
  std::mutex mu;
  std::map<std::string, std::pair<Key, std::string>, std::less<>> etags;
  std::map<std::string, std::pair<Key, std::shared_ptr<const Gzipped>>, std::less<>> gzips;
};

namespace {

constexpr ErrorKind kErrHash{"api: hashing failed"};
std::mutex caches_mu;

constexpr size_t kGzipMin = 4096;

void notFound(httpd::ResponseWriter& w) { writeJSON(w, 404, json::Obj{{"detail", "Not Found"}}); }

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

// A file's content, read on first use: validators and cached variants are
// answered without reading the file.
class Content {
 public:
  Content(const web::FS& fs, const std::string& name) : fs_(fs), name_(name) {}
  const std::string* Get() {
    if (!data_ && !failed_) {
      auto r = fs_.ReadFile(name_);
      if (r) {
        data_ = std::move(*r);
      } else {
        failed_ = true;
        missing_ = Is(r.error(), web::kErrNotExist);
      }
    }
    return data_ ? &*data_ : nullptr;
  }
  // The answer when Get failed.
  void Fail(httpd::ResponseWriter& w) const;

 private:
  const web::FS& fs_;
  const std::string& name_;
  std::optional<std::string> data_;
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
  const std::string* body = file.Get();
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
        (void)w.Reply(206, std::string_view(content).substr(range->start, range->len));
        return;
      }
    }
  }
  if (head) {
    h.Set("Content-Length", std::to_string(n));
    (void)w.WriteHeader(200);
    return;
  }
  (void)w.Reply(200, content);
}

void Content::Fail(httpd::ResponseWriter& w) const {
  if (missing_) return notFound(w);
  writeInternal(w);
}

void serveGzip(Server& s, httpd::ResponseWriter& w, const httpd::Request& r, std::string_view type,
               std::string_view etag, std::string_view name, const StaticCaches::Key& key, Content& file) {
  StaticCaches& c = cachesOf(s);
  std::shared_ptr<const StaticCaches::Gzipped> gz;
  {
    std::lock_guard lock(c.mu);
    if (auto it = c.gzips.find(name); it != c.gzips.end() && it->second.first == key) gz = it->second.second;
  }
  if (!gz) {
    const std::string* content = file.Get();
    if (!content) return file.Fail(w);
    auto body = Gzip(*content, 9);
    if (!body) {
      writeInternal(w);
      return;
    }
    std::string variant(etag.substr(0, etag.size() - 1));
    variant += "-gzip\"";
    auto made = std::make_shared<const StaticCaches::Gzipped>(StaticCaches::Gzipped{std::move(*body), std::move(variant)});
    std::lock_guard lock(c.mu);
    auto it = c.gzips.find(name);
    if (it != c.gzips.end() && it->second.first == key) {
      gz = it->second.second;  // another request stored one first: keep it
    } else {
      c.gzips.insert_or_assign(std::string(name), std::pair{key, made});
      gz = made;
    }
  }
  auto& h = w.Header();
  h.Set("Content-Type", type);
  h.Set("Content-Encoding", "gzip");
  h.Set("ETag", gz->etag);
  if (auto inm = r.headers.Find("If-None-Match"); inm && etagMatch(*inm, gz->etag)) {
    h.Del("Content-Type");
    h.Del("Content-Encoding");
    (void)w.Reply(304, "");
    return;
  }
  h.Set("Content-Length", std::to_string(gz->body.size()));
  if (r.method == "HEAD") {
    (void)w.WriteHeader(200);
    return;
  }
  (void)w.Reply(200, gz->body);
}

void serveFile(Server& s, httpd::ResponseWriter& w, const httpd::Request& r, const std::string& name,
               const web::FileInfo& fi, int status) {
  Content file(*s.UI, name);
  const bool head = r.method == "HEAD";
  if (status != 200) {
    const std::string* content = file.Get();
    if (!content) return file.Fail(w);
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    if (head) {
      w.Header().Set("Content-Length", std::to_string(content->size()));
      (void)w.WriteHeader(status);
    } else {
      (void)w.Reply(status, *content);
    }
    return;
  }
  const StaticCaches::Key key{fi.size, fi.mod_ns};
  StaticCaches& c = cachesOf(s);
  std::string etag;
  {
    std::lock_guard lock(c.mu);
    if (auto it = c.etags.find(name); it != c.etags.end() && it->second.first == key) etag = it->second.second;
  }
  if (etag.empty()) {
    const std::string* content = file.Get();
    if (!content) return file.Fail(w);
    auto made = ETagOf(*content);
    if (!made) return writeInternal(w);
    etag = std::move(*made);
    std::lock_guard lock(c.mu);
    c.etags.insert_or_assign(name, std::pair{key, etag});
  }
  const std::string type = gzipType(name);
  if (!type.empty() && fi.size >= kGzipMin) {
    w.Header().Add("Vary", "Accept-Encoding");
    if (acceptsGzip(r) && !r.headers.Has("Range")) {
      serveGzip(s, w, r, type, etag, name, key, file);
      return;
    }
  }
  w.Header().Set("ETag", etag);
  serveContent(w, r, name, fi, file, etag);
}

void staticMissing(Server& s, httpd::ResponseWriter& w, const httpd::Request& r) {
  if (auto fi = s.UI->Stat("404.html"); fi && fi->regular) {
    serveFile(s, w, r, "404.html", *fi, 404);
    return;
  }
  notFound(w);
}

}  // namespace

StaticCaches& cachesOf(Server& s) {
  std::lock_guard lock(caches_mu);
  if (!s.staticCaches) s.staticCaches = std::make_shared<StaticCaches>();
  return *s.staticCaches;
}

std::pair<size_t, size_t> staticCacheSizes(Server& s) {
  StaticCaches& c = cachesOf(s);
  std::lock_guard lock(c.mu);
  return {c.etags.size(), c.gzips.size()};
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
  const std::string name = staticName(r.path);
  if (!web::ValidName(name)) {
    staticMissing(s, w, r);
    return;
  }
  auto fi = s.UI->Stat(name);
  if (!fi) {
    staticMissing(s, w, r);
    return;
  }
  std::string file = name;
  web::FileInfo info = *fi;
  if (fi->dir) {
    const std::string index = name == "." ? "index.html" : name + "/index.html";
    auto ii = s.UI->Stat(index);
    if (!ii || !ii->regular) {
      staticMissing(s, w, r);
      return;
    }
    if (!r.path.ends_with("/")) {
      std::string to = r.path + "/";
      if (!r.query.empty()) to += "?" + r.query;
      w.Header().Set("Location", to);
      (void)w.Reply(307, "");
      return;
    }
    file = index;
    info = *ii;
  } else if (!fi->regular) {
    staticMissing(s, w, r);
    return;
  }
  if (file.starts_with("assets/")) w.Header().Set("Cache-Control", "public, max-age=31536000, immutable");
  serveFile(s, w, r, file, info, 200);
}

std::string allowedMethods(const Server& s, const httpd::Request& r) {
  std::string out;
  for (std::string_view m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    const auto match = s.mux().Find(m, r.path);
    if (!match.handler || match.pattern == "/") continue;
    if (!out.empty()) out += ", ";
    out += m;
    if (m == "GET") out += ", HEAD";
  }
  return out;
}

void methodNotAllowed(httpd::ResponseWriter& w, std::string_view allow) {
  w.Header().Set("Allow", allow);
  writeJSON(w, 405, json::Obj{{"detail", "Method Not Allowed"}});
}

void fallback(Server& s, httpd::ResponseWriter& w, httpd::Request& r) {
  if (s.UI) {
    if (r.method == "GET" || r.method == "HEAD") {
      serveStatic(s, w, r);
    } else {
      methodNotAllowed(w, "GET, HEAD");
    }
    return;
  }
  const std::string allow = allowedMethods(s, r);
  if (!allow.empty()) {
    methodNotAllowed(w, allow);
    return;
  }
  notFound(w);
}

void notUpgrade(Server& s, httpd::ResponseWriter& w, httpd::Request& r) {
  if (s.UI) {
    serveStatic(s, w, r);
    return;
  }
  notFound(w);
}

void Server::registerStatic() {
  if (!UI) UI = web::Open(Cfg.UIDir);
  // The embedded tree (and the answers without a UI) are in memory; a UI
  // folder is read from the disk.
  Register("/", Access::kPublic, [this](httpd::Request& r, httpd::ResponseWriter& w) { fallback(*this, w, r); }, {},
           [this](const httpd::Request&) { return UI && !UI->InMemory(); });
}

}  // namespace orim::api
