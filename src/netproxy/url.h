// URL references as the proxy rules and the outbound client read them.
#pragma once

#include <string_view>

#include <boost/url/url.hpp>

#include "base/error.h"

namespace orim::netproxy {

// ParseURL reads a URL reference of the generic syntax, with two rules a
// plain parse of this Boost.URL does not keep:
//   - the user information ends at the last "@" of the authority, so a
//     password may hold a raw "@" (taken as "%40"), and the host is the
//     text after that "@";
//   - after an authority the path is empty or begins with "/"; text such
//     as "h:80x" or "u:p@h@x" never leaves part of the authority in the
//     path (or a piece of a password in the host);
//   - a host that decodes to text holding a NUL is refused, as no resolver
//     would look up the whole name.
Result<boost::urls::url> ParseURL(std::string_view text);

}  // namespace orim::netproxy
