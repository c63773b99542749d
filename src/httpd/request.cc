/*
 * Looks up header fields, checks a request's head, decodes its query and reads its body under a
 * cap. CheckHead runs once the header fields, version, path and query are set, and may rewrite
 * path, query and Host. SetBody installs a body source and resets the read state; Read then pulls
 * from that source, counts the bytes and remembers the first error, and ReadBody loops over Read.
 * The header lookups and PathValue return views into the request's own storage, valid only until
 * that storage changes.
 */
#include "httpd/request.h"

#include <algorithm>
#include <cstring>

namespace orim::httpd {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A body held in memory.
class StringBody : public BodySource {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  // Once all of s_ is handed out k is 0, which is how a source signals the end of the body.
  Result<std::size_t> Read(const base::Context&, char* buf, std::size_t n) override {
    std::size_t k = std::min(n, s_.size() - off_);
    std::memcpy(buf, s_.data() + off_, k);
    off_ += k;
    return k;
  }

 private:
  std::string s_;
  std::size_t off_ = 0;
};

Error TooLarge(std::size_t cap) {
  return Error(kErrBodyTooLarge, "request body larger than " + std::to_string(cap) + " bytes")
      .WithDetail(413);
}

}  // namespace

std::optional<std::string_view> Headers::Find(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::string_view Headers::Get(std::string_view name) const { return Find(name).value_or(""); }

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.emplace_back(v);
  }
  return out;
}

std::size_t Headers::Count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& f : fields_) n += EqualFold(f.first, name) ? 1 : 0;
  return n;
}

bool Headers::HasToken(std::string_view name, std::string_view token) const {
  for (const auto& [k, field] : fields_) {
    if (!EqualFold(k, name)) continue;
    std::string_view v = field;
    // An empty list element is compared like any other, so "keep-alive, Upgrade" matches "upgrade"
    // on its second pass.
    while (!v.empty()) {
      auto comma = v.find(',');
      std::string_view part = Trim(v.substr(0, comma));
      if (EqualFold(part, token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The old fields go first, so value must not be a view into one of them. The new field lands at
// the end of the order.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

bool Peer::Loopback() const {
  if (kind != Kind::kTCP) return false;
  if (address == "::1") return true;
  std::string_view a = address;
  if (a.starts_with("::ffff:")) a.remove_prefix(7);
  return a.starts_with("127.");
}

std::string PercentDecode(std::string_view s, bool form) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must lie inside s, so a trailing "%4" is copied as it stands. "%4a" becomes 4 *
    // 16 + 10 = 74, 'J'.
    if (c == '%' && i + 2 < s.size()) {
      int h = Hex(s[i + 1]), l = Hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    // Only a literal plus turns into a space; an escaped one, "%2B", was pushed above and stays a
    // plus.
    out.push_back(form && c == '+' ? ' ' : c);
  }
  return out;
}

namespace {

// 0, or the status for the request's transfer codings. Only chunked is
// understood, and only as the last coding: whatever follows it would leave
// the body's end to the next request's parse.
int CheckCodings(const Request& req) {
  if (!req.headers.Has("Transfer-Encoding")) return 0;
  const auto fields = req.headers.Values("Transfer-Encoding");
  if (req.version < 11) return 400;
  std::vector<std::string_view> codings;
  for (std::string_view v : fields) {
    while (!v.empty()) {
      auto comma = v.find(',');
      std::string_view c = Trim(v.substr(0, comma));
      if (!c.empty()) codings.push_back(c);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  // "gzip, chunked" passes here and ends as 501, "chunked, gzip" is 400 because the end is not
  // marked, and "chunked, chunked" is 400 in the loop below.
  if (codings.empty() || !EqualFold(codings.back(), "chunked")) return 400;
  codings.pop_back();
  for (std::string_view c : codings) {
    if (EqualFold(c, "chunked")) return 400;
  }
  return codings.empty() ? 0 : 501;
}

// 0, or 400: an absolute-form target becomes its path and query, and its
// authority the Host.
int CheckTarget(Request& req) {
  std::string_view t = req.target;
  // For these forms path and query are left as the caller set them.
  if (t.starts_with('/') || t == "*") return 0;
  auto sep = t.find("://");
  if (sep == std::string_view::npos) return 400;
  std::string_view scheme = t.substr(0, sep);
  if (!EqualFold(scheme, "http") && !EqualFold(scheme, "https")) return 400;
  std::string_view rest = t.substr(sep + 3);
  auto end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return 400;
  std::string_view origin = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  auto q = origin.find('?');
  req.path = origin.substr(0, q);
  if (req.path.empty()) req.path = "/";
  req.query = q == std::string_view::npos ? std::string() : std::string(origin.substr(q + 1));
  req.headers.Set("Host", authority);
  return 0;
}

}  // namespace

int CheckHead(Request& req) {
  // Counted before CheckTarget, whose Set("Host") would merge duplicates into one field and hide
  // them.
  if (req.headers.Count("Host") > 1) return 400;
  if (int st = CheckCodings(req)) return st;
  return CheckTarget(req);
}

// Pairs are split before decoding, so "%26" or "%3D" inside a value does not divide it. "a=1&&b"
// gives (a, 1) and (b, ""), the empty part being skipped.
std::vector<std::pair<std::string, std::string>> Request::QueryParams() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    if (!part.empty()) {
      auto eq = part.find('=');
      std::string_view k = part.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      out.emplace_back(PercentDecode(k, true), PercentDecode(v, true));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

std::optional<std::string> Request::QueryValue(std::string_view name) const {
  for (auto& [k, v] : QueryParams()) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::string_view Request::PathValue(std::string_view name) const {
  auto it = path_values.find(name);
  return it == path_values.end() ? std::string_view() : std::string_view(it->second);
}

bool Request::IsWebSocket() const {
  return headers.HasToken("Connection", "upgrade") && headers.HasToken("Upgrade", "websocket");
}

void Request::Clear() {
  method.clear();
  target.clear();
  path.clear();
  query.clear();
  headers.Clear();
  peer = Peer();
  version = 11;
  path_values.clear();
  max_body = 1 << 20;
  content_length.reset();
  chunked = false;
  // The typed empty pointer selects the BodySource overload; the string one would set
  // content_length to 0 after it was reset.
  SetBody(std::shared_ptr<BodySource>());
}

// A null source means no body: it counts as read to the end at once, so Read never dereferences
// it.
void Request::SetBody(std::shared_ptr<BodySource> body) {
  body_ = std::move(body);
  read_ = 0;
  body_error_.reset();
  body_done_ = body_ == nullptr;
}

void Request::SetBody(std::string body) {
  content_length = body.size();
  chunked = false;
  SetBody(body.empty() ? nullptr : std::make_shared<StringBody>(std::move(body)));
}

void Request::ReplaceBody(std::string body) { SetBody(std::move(body)); }

Result<std::size_t> Request::Read(char* buf, std::size_t n) {
  // Errors are sticky: after one failure each later read returns the same error without touching
  // the source.
  if (body_error_) return *body_error_;
  if (body_done_ || n == 0) return std::size_t{0};
  // A declared length above the cap fails before a single byte is taken from the source.
  if (content_length && *content_length > max_body) {
    body_error_ = TooLarge(max_body);
    return *body_error_;
  }
  auto r = body_->Read(ctx_, buf, n);
  if (!r) {
    body_error_ = r.error();
    // A detail the source already set is kept; 400 only fills the gap.
    if (!As<int>(*body_error_) && Is(*body_error_, kErrBadBody)) body_error_->SetDetail(400);
    return *body_error_;
  }
  if (*r == 0) {
    body_done_ = true;
    return std::size_t{0};
  }
  read_ += *r;
  // The bytes that crossed the cap are already in buf, but the caller gets the error and no count.
  if (read_ > max_body) {
    body_error_ = TooLarge(max_body);
    return *body_error_;
  }
  return *r;
}

Result<std::string> Request::ReadBody(std::size_t cap) {
  std::size_t saved = max_body;
  // Read enforces max_body, so it is lowered for the loop and restored below on success and
  // failure alike. A cap can only tighten the route's limit, and bytes taken by earlier Read calls
  // count towards it.
  if (cap != 0) max_body = std::min(max_body, cap);
  std::string out;
  char buf[16384];
  Result<std::string> result = std::string();
  for (;;) {
    // Never ask for more than one byte past the cap.
    std::size_t room = max_body + 1 - std::min<uint64_t>(read_, max_body + 1);
    // With a cap of 10 and 10 bytes read, room is 1: another byte makes 11 and fails, while 0
    // proves the body ended. If earlier reads already passed the cap, room is 0; asking for 0
    // bytes would look like the end, hence the minimum of one.
    auto r = Read(buf, std::min(sizeof buf, std::max<std::size_t>(room, 1)));
    if (!r) {
      result = r.error();
      break;
    }
    if (*r == 0) {
      result = std::move(out);
      break;
    }
    out.append(buf, *r);
  }
  max_body = saved;
  return result;
}

}  // namespace orim::httpd
