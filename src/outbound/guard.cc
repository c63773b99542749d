// The address check of the SSRF guard.
#include "outbound/outbound.h"

namespace orim::outbound {

using netproxy::IP;
using netproxy::Prefix;

namespace {

// The two families work in opposite ways. An IPv4 address passes unless v4 lists it; an IPv6
// address must lie in global6, and inside it blocked6 refuses except where allowed6 makes an
// exception.
struct Tables {
  std::vector<Prefix> v4;
  Prefix global6;
  std::vector<Prefix> blocked6;
  std::vector<Prefix> allowed6;
};

const Tables& T() {
  static const Tables t = [] {
    // The parse result is dereferenced unchecked, so each literal below must be a valid prefix.
    auto p = [](const char* s) { return *Prefix::Parse(s); };
    Tables t;
    for (const char* s : {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
                          "172.16.0.0/12", "192.0.0.0/24", "192.0.2.0/24", "192.168.0.0/16", "198.18.0.0/15",
                          "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/4", "240.0.0.0/4"}) {
      t.v4.push_back(p(s));
    }
    t.global6 = p("2000::/3");
    for (const char* s : {"2001::/23", "2001:db8::/32", "2002::/16"}) t.blocked6.push_back(p(s));
    for (const char* s : {"2001:1::1/128", "2001:1::2/128", "2001:3::/32", "2001:4:112::/48", "2001:20::/28",
                          "2001:30::/28"}) {
      t.allowed6.push_back(p(s));
    }
    return t;
  }();
  return t;
}

// The decision rests on the address alone; host only words the error.
class AddressGuard : public Guard {
 public:
  explicit AddressGuard(bool allow_loopback) : allow_loopback_(allow_loopback) {}
  Result<void> Check(std::string_view host, const IP& addr) const override {
    if (Blocked(addr, allow_loopback_)) return MakeBlockedError(std::string(host), addr);
    return Ok();
  }

 private:
  bool allow_loopback_;
};

}  // namespace

Error MakeBlockedError(std::string host, IP addr) {
  std::string text = fmt::format("{} points to a private, local or reserved address ({})", host, addr.String());
  return Error(kErrBlocked, std::move(text)).WithDetail(BlockedError{std::move(host), std::move(addr)});
}

bool Blocked(const IP& addr, bool allow_loopback) {
  if (!addr.Valid()) return true;
  const IP a = addr.WithoutZone().Unmap();
  if (a.IsLoopback()) return !allow_loopback;
  const auto& t = T();
  if (a.Is4()) {
    for (const auto& p : t.v4) {
      if (p.Contains(a)) return true;
    }
    return false;
  }
  // Unique-local and link-local addresses (fc00::1, fe80::1) end here, which is why blocked6 does
  // not list them.
  if (!t.global6.Contains(a)) return true;
  for (const auto& p : t.blocked6) {
    if (!p.Contains(a)) continue;
    // 2001:4:112::1 lies in 2001::/23 but passes through its exception; 2001:db8::1 finds none and
    // is refused.
    for (const auto& ok : t.allowed6) {
      if (ok.Contains(a)) return false;
    }
    return true;
  }
  return false;
}

// One immutable instance serves every caller.
std::shared_ptr<const Guard> StrictGuard() {
  static const auto g = std::make_shared<const AddressGuard>(false);
  return g;
}

std::shared_ptr<const Guard> LoopbackGuard() {
  static const auto g = std::make_shared<const AddressGuard>(true);
  return g;
}

}  // namespace orim::outbound
