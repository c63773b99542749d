#include "netproxy/url.h"

#include <boost/url/parse.hpp>

namespace orim::netproxy {

namespace urls = boost::urls;

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsSchemeChar(char c) { return IsAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

// Where the authority of a reference begins: after a leading "//" or after
// "scheme://"; npos without one.
size_t AuthorityStart(std::string_view s) {
  if (s.starts_with("//")) return 2;
  if (s.empty() || !IsAlpha(s[0])) return std::string_view::npos;
  size_t i = 1;
  while (i < s.size() && IsSchemeChar(s[i])) ++i;
  if (s.substr(i).starts_with("://")) return i + 3;
  return std::string_view::npos;
}

}  // namespace

Result<urls::url> ParseURL(std::string_view text) {
  std::string fixed;
  if (const size_t start = AuthorityStart(text); start != std::string_view::npos) {
    size_t end = text.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view authority = text.substr(start, end - start);
    const size_t last = authority.rfind('@');
    if (last != std::string_view::npos && authority.find('@') < last) {
      fixed.assign(text.substr(0, start));
      for (size_t i = 0; i < last; ++i) {
        if (authority[i] == '@') {
          fixed += "%40";
        } else {
          fixed += authority[i];
        }
      }
      fixed += text.substr(start + last);
      text = fixed;
    }
  }
  auto r = urls::parse_uri_reference(text);
  if (!r) return Error(r.error().message());
  if (r->has_authority() && !r->encoded_path().empty() && r->encoded_path().front() != '/') {
    return Error("unexpected text after the authority");
  }
  // A host that decodes to text with a NUL ("%00") would be cut short by
  // the resolver and checked as another name than the one dialled.
  if (r->has_authority() && r->host_address().find('\0') != std::string::npos) {
    return Error("NUL in the host name");
  }
  return urls::url(*r);
}

}  // namespace orim::netproxy
