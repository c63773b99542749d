// Tab favicons for the web UI: the image of a tab's favicon URL (http,
// https or a base64 data URL), its media type checked to be an image (by
// the declared type, the WHATWG signatures of image formats, or an <svg
// tag), and a per-process cache that fetches each URL at most once an hour.
#include <map>
#include <mutex>

#include <boost/url/parse.hpp>

#include "base/base64.h"
#include "base/strings.h"
#include "browser/browser.h"

namespace orim::browser {

namespace {

constexpr auto kFresh = std::chrono::hours(1);
constexpr size_t kMaxEntries = 64;
constexpr size_t kMaxDataURL = 174767;

// Failures are stored too, so a broken icon URL is not fetched again until its entry is an hour
// old.
struct Entry {
  std::shared_ptr<const std::string> data;  // null: a failed fetch
  std::string type;
  base::Clock::time_point at;
};

struct Cache {
  std::mutex mu;
  std::map<std::string, Entry> entries;
};

Cache& TheCache() {
  static Cache c;
  return c;
}

Error NoFavicon() { return Error(kErrNoFavicon, "no favicon"); }

// Refuses control characters, space, DEL, bytes beyond ASCII and the listed separators. Where char
// is signed, bytes from 0x80 up are negative and fall under the first comparison.
bool TokenChar(char c) {
  if (c <= ' ' || c >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool Token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!TokenChar(c)) return false;
  }
  return true;
}

// The media type of a Content-Type text ("type/subtype", lower case), when
// it parses with its parameters.
std::optional<std::string> MediaType(std::string_view text) {
  std::vector<std::string> parts = base::Split(text, ";");
  std::string_view main = base::TrimSpace(parts[0]);
  const size_t slash = main.find('/');
  if (slash == std::string_view::npos || !Token(main.substr(0, slash)) || !Token(main.substr(slash + 1))) {
    return std::nullopt;
  }
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view p = base::TrimSpace(parts[i]);
    // "image/png;" is accepted, while the empty part in "image/png;;a=b" is not the last one and
    // makes the text invalid.
    if (p.empty() && i + 1 == parts.size()) break;  // a trailing ";"
    const size_t eq = p.find('=');
    if (eq == std::string_view::npos || !Token(base::TrimSpace(p.substr(0, eq)))) return std::nullopt;
    std::string_view v = base::TrimSpace(p.substr(eq + 1));
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    const bool quoted = v.size() >= 2 && v.front() == '"' && v.back() == '"';
    if (!quoted && !Token(v)) return std::nullopt;
  }
  return base::ToLowerASCII(main);
}

// The mask is applied to the data and not to the pattern, so a pattern byte must be zero wherever
// its mask is. A non-empty mask must be as long as the pattern.
bool Matches(std::string_view data, std::string_view pattern, std::string_view mask = {}) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const unsigned char m = mask.empty() ? 0xFF : static_cast<unsigned char>(mask[i]);
    if ((static_cast<unsigned char>(data[i]) & m) != static_cast<unsigned char>(pattern[i])) return false;
  }
  return true;
}

}  // namespace

std::string sniffImage(std::string_view d) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length. As a plain C string this pattern would end at its first
  // zero byte, become empty and match any data.
  if (Matches(d, "\x00\x00\x01\x00"sv) || Matches(d, "\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (Matches(d, "BM"sv)) return "image/bmp";
  if (Matches(d, "GIF87a"sv) || Matches(d, "GIF89a"sv)) return "image/gif";
  // Bytes 4 to 7 hold the RIFF size, which differs from file to file; the zero mask bytes leave
  // them out of the comparison.
  if (Matches(d, "RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv)) {
    return "image/webp";
  }
  if (Matches(d, "\x89PNG\r\n\x1A\n"sv)) return "image/png";
  if (Matches(d, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  return "";
}

// A declared image type wins without a look at the data. Otherwise the first 512 bytes decide: PNG
// bytes sent as text/plain give "image/png".
std::optional<std::string> imageType(std::string_view declared, std::string_view data) {
  if (auto mt = MediaType(declared); mt && base::HasPrefix(*mt, "image/")) return *mt;
  if (std::string s = sniffImage(data.substr(0, 512)); !s.empty()) return s;
  if (data.substr(0, 512).find("<svg") != std::string_view::npos) return std::string("image/svg+xml");
  return std::nullopt;
}

Result<Image> dataImage(std::string_view url) {
  if (base::HasPrefix(url, "data:")) url.remove_prefix(5);
  const size_t comma = url.find(',');
  if (comma == std::string_view::npos) return NoFavicon();
  std::string_view header = url.substr(0, comma);
  std::string_view payload = url.substr(comma + 1);
  if (!base::HasSuffix(header, ";base64")) return NoFavicon();
  // The limit applies to the encoded text before any decoding, and a payload of exactly
  // kMaxDataURL characters is already refused.
  if (payload.size() >= kMaxDataURL) return NoFavicon();
  // The standard alphabet only.
  if (payload.find_first_of("-_") != std::string_view::npos) return NoFavicon();
  auto bytes = base::Base64Decode(payload);
  if (!bytes || bytes->empty()) return NoFavicon();
  // Drops the seven characters of ";base64", so "image/png;base64" leaves "image/png" as the
  // declared type.
  header.remove_suffix(7);
  auto type = imageType(header, *bytes);
  if (!type) return NoFavicon();
  return Image{std::make_shared<const std::string>(std::move(*bytes)), *type};
}

// Client errors are passed on as they are, while unsuitable URLs, statuses and contents become the
// no-favicon error. Favicon maps both to the latter unless the context has ended.
Result<Image> fetchFavicon(const base::Context& ctx, const std::string& url, const outbound::Client& client) {
  if (base::HasPrefix(url, "data:")) return dataImage(url);
  auto u = boost::urls::parse_uri(url);
  if (!u) return NoFavicon();
  const std::string scheme = base::ToLowerASCII(u->scheme());
  if ((scheme != "http" && scheme != "https") || u->host().empty()) return NoFavicon();
  outbound::Request req;
  req.URL = url;
  auto resp = TRY(client.Do(ctx, std::move(req)));
  std::string body = TRY(client.ReadAll(resp));
  // Only 200 counts, so a redirect answer or a 204 gives no icon.
  if (resp.StatusCode != 200 || body.empty()) return NoFavicon();
  auto type = imageType(outbound::HeaderGet(resp.Header, "Content-Type"), body);
  if (!type) return NoFavicon();
  return Image{std::make_shared<const std::string>(std::move(body)), *type};
}

Result<Image> Favicon(const base::Context& ctx, std::string_view base, std::string_view tab,
                      const outbound::Client& client, const base::Clocks& clocks) {
  auto ts = TRY(targets(ctx, base));
  std::string url;
  for (const pageTarget& t : ts) {
    if (t.id == tab) {
      url = t.faviconUrl;
      break;
    }
  }
  // An unknown tab and a tab without an icon URL end here alike, and neither is cached.
  if (url.empty()) return NoFavicon();
  Cache& c = TheCache();
  {
    std::lock_guard lock(c.mu);
    auto it = c.entries.find(url);
    if (it != c.entries.end() && clocks.Mono() - it->second.at < kFresh) {
      if (!it->second.data) return NoFavicon();
      return Image{it->second.data, it->second.type};
    }
  }
  // Runs without the lock, so a slow server does not hold up lookups of other icons.
  auto img = fetchFavicon(ctx, url, client);
  if (!img) {
    // Returns before the cache is written; otherwise one caller's cancellation would be remembered
    // as a failed fetch for an hour.
    if (auto e = ctx.Err(); !e) return Fail(e.error());
  }
  {
    std::lock_guard lock(c.mu);
    // A full cache is emptied as a whole, which bounds it at 64 entries without tracking their
    // use. This also happens when the new entry would replace a stale one.
    if (c.entries.size() >= kMaxEntries) c.entries.clear();
    Entry e;
    if (img) {
      e.data = img->Data;
      e.type = img->Type;
    }
    e.at = clocks.Mono();
    c.entries[url] = std::move(e);
  }
  if (!img) return NoFavicon();
  return std::move(*img);
}

void ResetFaviconCache() {
  Cache& c = TheCache();
  std::lock_guard lock(c.mu);
  c.entries.clear();
}

size_t FaviconCacheSize() {
  Cache& c = TheCache();
  std::lock_guard lock(c.mu);
  return c.entries.size();
}

}  // namespace orim::browser
