// The verified download: one allow-list with one host form, https and the
// list checked on every URL of a redirect chain, a bound on redirects.
#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/strings.h"
#include "outbound/outbound.h"

namespace orim::outbound {

namespace urls = boost::urls;

namespace {

// Two spellings of one destination must give one key, since keys are compared as plain strings:
// "Example.COM.:08443" becomes "example.com:8443". The scheme is not part of the key, so whoever
// needs https checks it apart.
std::string KeyOf(const urls::url_view& u) {
  std::string host = base::ToLowerASCII(u.encoded_host());
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  if (host.empty()) return "";
  if (u.has_port()) {
    std::string_view port = u.port();
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    // With leading zeros gone, "0443" is dropped here like "443" and an empty port, while "0"
    // keeps its one digit and stays in the key.
    if (!port.empty() && port != "443") host += ":" + std::string(port);
  }
  return host;
}

std::string_view ReasonText(Refusal why) {
  switch (why) {
    case Refusal::kBadURL: return "not a URL with a host";
    case Refusal::kNotHTTPS: return "not https";
    case Refusal::kHostNotAllowed: return "host not allowed";
    case Refusal::kTooManyRedirects: return "too many redirects";
  }
  return "";
}

// The text is formatted before r is moved into the detail; the other way round it would read a
// moved-from URL.
Error RefusedError(Refused r) {
  std::string text = fmt::format("Get {}: {}: {}", base::Quote(RedactURL(r.URL)), kErrRefused.name, ReasonText(r.Why));
  return Error(kErrRefused, std::move(text)).WithDetail(std::move(r));
}

// Other 3xx codes, such as 300 and 304, are answers to hand back, not hops.
bool IsRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

}  // namespace

std::string HostKey(std::string_view url) {
  auto u = urls::parse_uri(url);
  return u ? KeyOf(*u) : std::string();
}

// keys_ starts as a present but empty list, which is not the absent list of the default
// constructor: if every entry below is skipped, nothing is allowed rather than everything.
AllowList::AllowList(const std::vector<std::string>& hosts) : keys_(std::vector<std::string>{}) {
  for (const std::string& h : hosts) {
    std::string entry(base::TrimSpace(h));
    // A bare IPv6 address is written as the URL would have it.
    if (entry.find(':') != entry.rfind(':') && !entry.starts_with("[")) entry = "[" + entry + "]";
    // Entries pass through the same parser and KeyOf as the URLs later held against them, so a
    // match is simple equality.
    const std::string text = "https://" + entry;
    auto u = urls::parse_uri(text);
    // An entry that is more than a host and port is dropped, not trimmed: "example.com/files" does
    // not come to allow all of example.com.
    if (!u || u->has_userinfo() || !u->encoded_path().empty() || u->has_query() || u->has_fragment()) continue;
    if (std::string key = KeyOf(*u); !key.empty()) keys_->push_back(std::move(key));
  }
}

bool AllowList::Allows(std::string_view url) const {
  if (!keys_) return true;
  const std::string key = HostKey(url);
  return !key.empty() && std::find(keys_->begin(), keys_->end(), key) != keys_->end();
}

// The order decides which reason is given: an http URL whose host is also off the list is reported
// as kNotHTTPS. The host is tested here because a default AllowList says yes without looking at
// the URL, and a URL naming a user is refused even then.
std::optional<Refusal> CheckTarget(const AllowList& allow, std::string_view url) {
  auto u = urls::parse_uri(url);
  if (!u || KeyOf(*u).empty()) return Refusal::kBadURL;
  if (base::ToLowerASCII(u->scheme()) != "https") return Refusal::kNotHTTPS;
  if (u->has_userinfo() || !allow.Allows(url)) return Refusal::kHostNotAllowed;
  return std::nullopt;
}

Result<Response> Fetch(const base::Context& ctx, const Transport& transport, const std::string& first,
                       const FetchRules& rules) {
  std::string url = first;
  // The loop ends only by a return. hop counts the redirects taken, so a MaxRedirects of 4 permits
  // five requests.
  for (int hop = 0;;) {
    if (auto why = CheckTarget(rules.Allow, url)) return RefusedError({*why, url, hop});
    // An ended context ends the chain even where a pooled connection would
    // still answer.
    if (auto live = ctx.Err(); !live) return RedactError(MakeURLError("Get", url, live.error()));
    Request req;
    req.URL = url;
    req.Header = rules.Header;
    auto resp = transport.RoundTrip(ctx, req);
    if (!resp) return RedactError(MakeURLError("Get", url, resp.error()));
    const std::string loc = HeaderGet(resp->Header, "Location");
    // A redirect status without a Location is a final answer too, returned with its body still
    // open for the caller.
    if (!IsRedirect(resp->StatusCode) || loc.empty()) return resp;
    resp->Body.Close();
    urls::url next;
    auto base_url = urls::parse_uri(url);
    auto ref = urls::parse_uri_reference(loc);
    if (!base_url || !ref || !urls::resolve(*base_url, *ref, next)) {
      return RedactError(MakeURLError("Get", url, Errorf("failed to parse Location header {}", base::Quote(loc))));
    }
    next.remove_fragment();
    url = std::string(next.buffer());
    // The bound is tested before the new URL is checked, so with a bound of 4 the fifth redirect
    // is refused as one too many, at hop 5, whatever its host.
    if (++hop > rules.MaxRedirects) return RefusedError({Refusal::kTooManyRedirects, url, hop});
  }
}

}  // namespace orim::outbound
