/*
 * Masks passwords in a copy of the text in two passes, first the URL form, then password= values.
 */
#include <cctype>

#include "pgcopy/pgcopy.h"

namespace orim::pgcopy {

std::string Redact(std::string_view text) {
  std::string s(text);
  // A URL's user information: user:password@host.
  if (size_t scheme = s.find("://"); scheme != std::string::npos) {
    size_t start = scheme + 3;
    if (size_t at = s.find('@', start); at != std::string::npos) {
      std::string_view user = std::string_view(s).substr(start, at - start);
      // A '/' or '?' before the '@' means the '@' is not the end of the user information, as in
      // host/db?x=a@b.
      if (user.find('/') == std::string_view::npos && user.find('?') == std::string_view::npos) {
        if (size_t colon = user.find(':'); colon != std::string_view::npos) {
          s = s.substr(0, start + colon + 1) + "***" + s.substr(at);
        }
      }
    }
  }
  // Keyword values: password=secret up to the next blank or '&'.
  static constexpr std::string_view kKey = "password=";
  size_t pos = 0;
  while ((pos = s.find(kKey, pos)) != std::string::npos) {
    size_t v = pos + kKey.size();
    size_t end = s.find_first_of(" \t\n&", v);
    if (end == std::string::npos) end = s.size();
    s.replace(v, end - v, "***");
    // Continuing behind the three stars skips the masked value, so the search moves forward.
    pos = v + 3;
  }
  return s;
}

}  // namespace orim::pgcopy
