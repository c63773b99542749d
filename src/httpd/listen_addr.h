// Listen addresses in text form: "host:port", "[v6]:port" or ":port", the
// last meaning every interface.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "httpd/server.h"

namespace orim::httpd {

using ListenFunc = std::function<Result<Bound>(const std::string& host, uint16_t port)>;

// ListenAddress listens on addr through listen (ListenTCP, ListenTLS...).
// Without a host it asks for "::" (both families where the system has
// IPv6) and, when that fails, "0.0.0.0"; when both fail the error is the
// first one's. A malformed address or port is an error of its own.
Result<Bound> ListenAddress(std::string_view addr, const ListenFunc& listen);

}  // namespace orim::httpd
