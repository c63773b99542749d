// What a scrape reads of the outbound requests: each request (one hop) by
// the kind of its destination, told from the URL's host alone ("loopback",
// "private" for an address in a private, local or reserved range, "public"
// for any other address or host name), and by the answer's status class
// ("error" when no answer came). No part of the URL is a label.
#include "metrics/metrics.h"
#include "outbound/counting.h"

#include <boost/url/parse.hpp>

#include "base/strings.h"

namespace orim::outbound {

metrics::Family& Requests() {
  static auto* f = new metrics::Family(
      metrics::Kind::kCounter, "orim_outbound_requests_total",
      "Outbound HTTP requests, by destination kind and status class.",
      {{"destination", {"loopback", "private", "public"}}, {"code", metrics::StatusClasses()}});
  return *f;
}

size_t DestinationKind(std::string_view url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u || !u->has_authority()) return 2;
  std::string host = base::ToLowerASCII(u->host_address());
  if (host == "localhost" || host.ends_with(".localhost")) return 0;
  auto ip = netproxy::IP::Parse(host);
  if (!ip) return 2;
  if (ip->Unmap().IsLoopback()) return 0;
  return Blocked(*ip, true) ? 1 : 2;
}

void CountRequest(std::string_view url, const Result<Response>& r) {
  const size_t code = r ? metrics::StatusClass(r->StatusCode) : metrics::StatusClasses().size() - 1;
  Requests().Add(Requests().Cell({DestinationKind(url), code}));
}

}  // namespace orim::outbound
