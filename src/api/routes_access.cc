// The remote-access page: the policy with the built-in HTTPS server's
// state, saving an edited policy, and whether this machine is ready to
// serve a domain itself (DNS and the two web ports).
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "access/access.h"
#include "api/body.h"
#include "api/server.h"
#include "base/strings.h"
#include "httpd/listen_addr.h"
#include "httpd/server.h"
#include "netproxy/ip.h"
#include "outbound/resolver.h"

namespace orim::api {

namespace {

// Turns messages keyed by field into a 422 of the form {"errors": {"domain": "enter a domain"}}.
// This differs from the ValidationError answers of other routes, and all field refusals on this
// page go through here, so they share one shape.
Error fieldErrors(const access::Messages& msgs) {
  json::Obj errs;
  for (const auto& [k, m] : msgs) errs.Set(k, m);
  Error e;
  e.Status = 422;
  e.Body = json::Obj{{"errors", std::move(errs)}};
  return e;
}

// The shared pointer is held for the whole function, so every policy field in the answer comes
// from the same policy, even if another one is put in place meanwhile.
json::Value accessView(const Server& s, const httpd::Request& r) {
  std::shared_ptr<const access::Policy> p = s.policy();
  json::List proxies;
  for (const std::string& t : p->TrustedProxies) proxies.push_back(t);
  // AccessStatus is an optional hook. Without it the built-in block is filled from a default
  // TLSStatus, so the answer keeps the same keys.
  TLSStatus st = s.AccessStatus ? s.AccessStatus() : TLSStatus{};
  // "tls" is the mode stored in the policy, while "https" is worked out from the present request;
  // the two can differ.
  return json::Obj{{"domain", p->Domain},
                   {"tls", p->TLS},
                   {"email", p->Email},
                   {"staging", p->Staging},
                   {"trusted_proxies", std::move(proxies)},
                   {"api_port", s.Cfg.APIPort},
                   {"https", s.tls(r)},
                   {"builtin", json::Obj{{"running", st.Running},
                                         {"error", st.Error},
                                         {"cert_expires", st.CertExpires}}}};
}

// The addresses of this machine's interfaces.
Result<std::vector<std::string>> interfaceAddrs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(orim::Error("cannot list the network interfaces"));
  std::vector<std::string> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs may list an interface without an address, so this test has to come before
    // sa_family is read.
    if (i->ifa_addr == nullptr) continue;
    const int fam = i->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    char host[NI_MAXHOST];
    // getnameinfo needs the size of the actual address structure, which differs between IPv4 and
    // IPv6.
    const socklen_t len = fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // NI_NUMERICHOST asks for the address in digits and avoids a reverse DNS lookup. An entry that
    // cannot be converted is left out and does not fail the list.
    if (::getnameinfo(i->ifa_addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    std::string h = host;
    // A text ending in "%eth0" loses those five characters; with them it could not equal a
    // resolved address, which carries no zone.
    if (auto pct = h.find('%'); pct != std::string::npos) h.resize(pct);  // the zone of a link-local address
    out.push_back(h);
  }
  ::freeifaddrs(list);
  return out;
}

// One shared address is enough. The comparison is between texts, so both sides must be written in
// the same form. If the local addresses cannot be listed the answer is false, which leads to a
// warning on the page and not to a failed request.
bool anyLocal(const Server& s, const std::vector<std::string>& addrs) {
  auto local = s.LocalAddrs ? s.LocalAddrs() : interfaceAddrs();
  if (!local) return false;
  for (const std::string& a : addrs) {
    if (std::find(local->begin(), local->end(), a) != local->end()) return true;
  }
  return false;
}

// One row of the page's check list. The level is "ok", "warn" or "fail", and the spelling matters:
// the ready flag is computed by comparing it with "fail".
json::Obj check(std::string_view id, std::string_view level, std::string detail) {
  return json::Obj{{"id", std::string(id)}, {"level", std::string(level)}, {"detail", std::move(detail)}};
}

// A port check: opens a listener on the address (no host: every
// interface, as the built-in HTTPS listens) and closes it at once.
json::Obj portCheck(std::string_view id, const std::string& addr, bool held) {
  // When the built-in server already has the port, a probe would collide with the server's own
  // listener and report a failure, so nothing is opened.
  if (held) return check(id, "ok", "held by the built-in HTTPS");
  // The router is empty because this server exists to try the bind; it has no routes to serve.
  httpd::Server probe(httpd::Router{}, httpd::ServerOptions{});
  auto bound = httpd::ListenAddress(addr, [&](const std::string& host, uint16_t port) {
    return probe.ListenTCP(host, port);
  });
  // A failed bind is a finding and not a request error: its text becomes the detail of the row.
  if (!bound) return check(id, "fail", bound.error().What());
  probe.Shutdown(base::Clock::now());
  return check(id, "ok", "free");
}

// The remote-access page's routes.
class AccessRoutes final : public GroupHandlers {
 public:
  using GroupHandlers::GroupHandlers;

  // The handlers capture this, so the group object has to live as long as its routes can be
  // called.
  void Mount() override {
    s_.Register("GET /api/access", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  return accessView(s_, r);
                }));

    // A partial update: the saved policy is the base, and a key missing from the body keeps its
    // value. Wrong types are collected over all fields, so {"domain": 5, "staging": "yes"} reports
    // both. Validate and then Save follow, and an error at an earlier step means Save is not
    // called.
    s_.Register("PUT /api/access", Access::kSessionReauth,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  if (s_.AccessStore == nullptr) return Fail(errDetail(404, "not available"));
                  json::Obj body = TRY(decodeDict(r));
                  access::Policy p = s_.AccessStore->Saved();
                  // Has to be read before the loop below, which may overwrite the domain.
                  const bool had_domain = !p.Domain.empty();
                  access::Messages errs;
                  for (const char* key : {"domain", "tls", "email"}) {
                    const json::Value* v = body.Get(key);
                    if (v == nullptr) continue;
                    // A null that is present counts as a wrong type, not as a missing key.
                    if (!v->IsString()) {
                      errs.emplace_back(key, "must be str");
                      continue;
                    }
                    // The key is a char pointer; comparing it with a string_view compares the
                    // text, where two pointers would compare addresses.
                    std::string& dst = key == std::string_view("domain") ? p.Domain
                                       : key == std::string_view("tls")  ? p.TLS
                                                                         : p.Email;
                    dst = std::string(v->Str());
                  }
                  if (const json::Value* v = body.Get("staging")) {
                    if (v->IsBool()) {
                      p.Staging = v->Bool();
                    } else {
                      errs.emplace_back("staging", "must be a boolean");
                    }
                  }
                  if (const json::Value* v = body.Get("trusted_proxies")) {
                    const json::List* l = v->IfList();
                    // The list is replaced as a whole, never merged, so an empty list removes all
                    // proxies. One item that is not a text refuses the entire list and leaves the
                    // policy's proxies as they were.
                    bool ok = l != nullptr;
                    std::vector<std::string> items;
                    if (ok) {
                      for (const json::Value& it : *l) {
                        if (!it.IsString()) {
                          ok = false;
                          break;
                        }
                        items.emplace_back(it.Str());
                      }
                    }
                    if (ok) {
                      p.TrustedProxies = std::move(items);
                    } else {
                      errs.emplace_back("trusted_proxies", "must be a list of strings");
                    }
                  }
                  // A first domain without a mode: let the check pick the mode.
                  if (body.Get("tls") == nullptr && !had_domain) p.TLS.clear();
                  // Type errors end the request before Validate, because refused fields still hold
                  // their saved values and the policy would be a mix of old and new.
                  if (!errs.empty()) return Fail(fieldErrors(errs));
                  if (access::Messages m = p.Validate(); !m.empty()) return Fail(fieldErrors(m));
                  // Save can fail in two ways: an error, which TRY passes on, or messages about
                  // fields, which become a 422 like those above.
                  access::Messages refused = TRY(s_.AccessStore->Save(std::move(p)));
                  if (!refused.empty()) return Fail(fieldErrors(refused));
                  return accessView(s_, r);
                }));

    // Once the domain itself is acceptable, a failed lookup or a busy port is reported as a row of
    // the answer and not as an HTTP error.
    s_.Register("POST /api/access/check-domain", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  json::Obj body = TRY(decodeDict(r));
                  const json::Value* d = body.Get("domain");
                  // A missing domain and one that is not a text are both treated as empty.
                  const std::string given = d != nullptr && d->IsString() ? std::string(d->Str()) : "";
                  auto norm = access::NormalizeDomain(given);
                  if (!norm) return Fail(fieldErrors({{"domain", norm.error().What()}}));
                  const std::string domain = *norm;
                  if (domain.empty()) return Fail(fieldErrors({{"domain", "enter a domain"}}));

                  // The four seconds limit the name lookup; the port checks below do not use this
                  // context.
                  auto [lctx, cancel] = r.Ctx().WithTimeout(std::chrono::seconds(4));
                  Result<std::vector<std::string>> addrs = std::vector<std::string>{};
                  // A LookupDomain hook, when set, takes the place of the system resolver.
                  if (s_.LookupDomain) {
                    addrs = s_.LookupDomain(lctx, domain);
                  } else {
                    auto ips = outbound::ResolverPool::System().Lookup(lctx, domain);
                    if (ips) {
                      std::vector<std::string> texts;
                      for (const netproxy::IP& ip : *ips) texts.push_back(ip.String());
                      addrs = std::move(texts);
                    } else {
                      addrs = Fail(ips.error());
                    }
                  }
                  json::List checks;
                  json::List found;
                  if (!addrs) {
                    checks.push_back(check("dns", "fail",
                                           "the name does not resolve yet: add an A record for " + domain +
                                               " pointing at this server"));
                  } else {
                    for (const std::string& a : *addrs) found.push_back(a);
                    const std::string joined = base::Join(*addrs, ", ");
                    if (anyLocal(s_, *addrs)) {
                      checks.push_back(check("dns", "ok", joined));
                    } else {
                      // A warning does not clear the ready flag, since behind NAT the machine
                      // cannot see its public address on an interface.
                      checks.push_back(check("dns", "warn",
                                             joined + " is not an address of this machine; fine behind NAT or a cloud "
                                                      "floating IP, otherwise fix the A record"));
                    }
                  }
                  // The hook is tested before it is called. The result covers both ports, so with
                  // the built-in HTTPS running for a domain neither is probed.
                  const bool held = s_.AccessStatus && !s_.policy()->Domain.empty() && s_.AccessStatus().Running;
                  checks.push_back(portCheck("port80", s_.ACMEAddrs.first.empty() ? ":80" : s_.ACMEAddrs.first, held));
                  checks.push_back(
                      portCheck("port443", s_.ACMEAddrs.second.empty() ? ":443" : s_.ACMEAddrs.second, held));
                  bool ready = true;
                  // One "fail" is enough to clear the flag: warn, ok, fail gives false, while
                  // warn, ok, ok gives true.
                  for (const json::Value& c : checks) ready = ready && c.Val("level").Str() != "fail";
                  return json::Value(json::Obj{{"domain", domain},
                                               {"addresses", std::move(found)},
                                               {"checks", std::move(checks)},
                                               {"ready", ready}});
                }));
  }
};

}  // namespace

// The class is local to this file; the route table reaches it through this maker.
std::unique_ptr<GroupHandlers> accessRoutes(Server& s) { return std::make_unique<AccessRoutes>(s); }

}  // namespace orim::api
