// The libcurl transport: pooled transfer slots, the guarded socket hook,
// capped bodies, and the redirect policy.
#include <cerrno>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <thread>
#include <tuple>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/strings.h"
#include "base/wait.h"
#include "netproxy/url.h"
#include "outbound/counting.h"
#include "outbound/curllib.h"
#include "outbound/outbound.h"
#include "outbound/resolver.h"

namespace orim::outbound {

namespace urls = boost::urls;
using netproxy::IP;
using netproxy::ParseURL;

namespace {

// Idle slots kept, and connections each keeps: together at most 32 idle
// connections per client.
constexpr size_t kMaxIdleSlots = 8;
constexpr long kConnectionsPerSlot = 4;
constexpr auto kIdleTimeout = std::chrono::seconds(90);
const char kLimitKey = 0;

bool IsTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool ValidToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), IsTokenChar);
}

bool ValidHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\r' || c == '\n' || c == 0) return false;
    if (c < 0x20 && c != '\t') return false;
    if (c == 0x7f) return false;
  }
  return true;
}

std::string HostName(const urls::url_view& u) { return u.has_authority() ? u.host_address() : std::string(); }

std::string PortOrDefault(const urls::url_view& u) {
  if (u.has_port() && !u.port().empty()) return std::string(u.port());
  return std::string(netproxy::DefaultPort(base::ToLowerASCII(u.scheme())));
}

std::string OriginOf(const urls::url_view& u) {
  std::string host = base::ToLowerASCII(HostName(u));
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return fmt::format("{}://{}:{}", base::ToLowerASCII(u.scheme()), host, PortOrDefault(u));
}

std::string OpName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(1, method[0]);
  op += base::ToLowerASCII(method.substr(1));
  return op;
}

// stripPassword: the URL as shown in a failed-request error.
std::string StripPassword(std::string_view text) {
  auto r = ParseURL(text);
  if (!r || !r->has_password()) return std::string(text);
  r->set_password("***");
  return std::string(r->buffer());
}

}  // namespace

// ---- options, headers, limits -------------------------------------------

Options Options::Via(const netproxy::Settings& s) const {
  Options o = *this;
  o.Proxy = s.Proxy;
  o.NoProxy = s.NoProxy;
  return o;
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (!ValidToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string HeaderGet(const Header& h, std::string_view name) {
  auto it = h.find(CanonicalHeaderKey(name));
  if (it == h.end() || it->second.empty()) return {};
  return it->second.front();
}

void HeaderSet(Header& h, std::string_view name, std::string value) {
  h[CanonicalHeaderKey(name)] = {std::move(value)};
}

void HeaderAdd(Header& h, std::string_view name, std::string value) {
  h[CanonicalHeaderKey(name)].push_back(std::move(value));
}

namespace {

// Canonical gives the header with every name in its canonical form; values
// of names that meet there are kept together, in order.
Header Canonical(const Header& h) {
  Header out;
  for (const auto& [k, vs] : h) {
    auto& to = out[CanonicalHeaderKey(k)];
    to.insert(to.end(), vs.begin(), vs.end());
  }
  return out;
}

}  // namespace

base::Context WithLimit(const base::Context& ctx, int64_t n) {
  return ctx.WithValue(&kLimitKey, std::make_shared<int64_t>(n));
}

int64_t LimitOf(const base::Context& ctx) {
  auto v = ctx.Value<int64_t>(&kLimitKey);
  return v && *v > 0 ? *v : 0;
}

std::string Origin(std::string_view url) {
  auto r = ParseURL(url);
  if (!r) return {};
  return OriginOf(*r);
}

// ---- pooled slots and transfers ----------------------------------------

// Slot is one pooled transfer slot: a multi handle (which owns the
// connection cache) and the easy handle run inside it.
struct Slot {
  const CurlLib& curl;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  base::Clock::time_point idle_since{};
  Transfer* current = nullptr;  // the transfer the socket hook reports to

  explicit Slot(const CurlLib& lib) : curl(lib) {
    multi = curl.curl_multi_init();
    easy = curl.curl_easy_init();
    curl.curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kConnectionsPerSlot);
  }
  ~Slot() {
    curl.curl_easy_cleanup(easy);
    curl.curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

class ClientState {
 public:
  Options opts;
  netproxy::Selector sel;

  std::unique_ptr<Slot> Take(const CurlLib& curl) {
    std::lock_guard lock(mu_);
    const auto now = base::Clock::now();
    // Idle slots past the idle time-out are closed with their connections.
    std::erase_if(idle_, [&](const std::unique_ptr<Slot>& s) { return now - s->idle_since > kIdleTimeout; });
    if (idle_.empty()) return std::make_unique<Slot>(curl);
    auto s = std::move(idle_.back());
    idle_.pop_back();
    return s;
  }

  void Give(std::unique_ptr<Slot> s) {
    s->current = nullptr;
    s->idle_since = base::Clock::now();
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleSlots) idle_.push_back(std::move(s));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> idle_;
};

// Transfer is one request in flight on a slot, with its response as it
// arrives.
class Transfer {
 public:
  Transfer(std::shared_ptr<ClientState> state, std::unique_ptr<Slot> slot)
      : curl_(slot->curl), state_(std::move(state)), slot_(std::move(slot)) {
    slot_->current = this;
    errbuf_[0] = 0;
  }
  ~Transfer() { Release(); }

  // Request data kept alive for libcurl.
  std::string url;
  std::string body;
  std::function<Result<size_t>(std::span<char>)> reader;
  std::function<bool()> rewind;
  std::optional<Error> body_err;
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;

  // Guard state of this transfer.
  const Guard* guard = nullptr;
  const DialFunc* dial = nullptr;
  std::string dial_host;
  std::optional<Error> guard_err;
  std::optional<Error> dial_err;

  // The response.
  int status = 0;
  std::string reason;
  std::string proto;
  Header header;
  bool headers_done = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  bool capped = false;
  int64_t net_cap = -1;  // bytes at most taken from the network; -1: no cap
  int64_t received = 0;
  std::string buf;
  size_t off = 0;

  base::Context ctx;
  base::Canceller cancel;

  CURL* easy() { return slot_->easy; }
  Slot& slot() { return *slot_; }
  char* errbuf() { return errbuf_; }

  Result<void> Attach() {
    if (curl_.curl_multi_add_handle(slot_->multi, slot_->easy) != CURLM_OK) return Errorf("curl: cannot add transfer");
    attached_ = true;
    return Ok();
  }

  // Drive runs the transfer until pred holds, it ends, or ctx ends.
  template <class Pred>
  Result<void> Drive(Pred pred) {
    std::stop_callback wake(ctx.StopToken(), [m = slot_->multi, wakeup = curl_.curl_multi_wakeup] { wakeup(m); });
    while (!pred() && !done) {
      // An ended context stops the transfer before any more of it runs (a
      // reused connection could otherwise complete it in one step).
      if (ctx.Done()) return ctx.Err();
      int running = 0;
      if (CURLMcode rc = curl_.curl_multi_perform(slot_->multi, &running); rc != CURLM_OK) {
        return Errorf("curl: {}", curl_.curl_multi_strerror(rc));
      }
      int queued = 0;
      while (CURLMsg* m = curl_.curl_multi_info_read(slot_->multi, &queued)) {
        if (m->msg == CURLMSG_DONE) {
          done = true;
          result = m->data.result;
        }
      }
      if (pred() || done) break;
      if (ctx.Done()) return ctx.Err();
      // Wait for the sockets at most until the context's deadline (and a
      // second at a time, so libcurl's own timers run); a stop of the
      // context wakes the poll through curl_multi_wakeup above.
      const auto now = base::Clock::now();
      const auto until = *base::EarlierDeadline(ctx, now + std::chrono::seconds(1));
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      const int timeout = static_cast<int>(std::clamp<long long>(left, 0, 1000));
      if (CURLMcode rc = curl_.curl_multi_poll(slot_->multi, nullptr, 0, timeout, nullptr); rc != CURLM_OK) {
        return Errorf("curl: {}", curl_.curl_multi_strerror(rc));
      }
    }
    return Ok();
  }

  // Failure of a finished transfer as an error.
  Error Failure() {
    if (body_err) return *body_err;
    if (result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST) {
      if (guard_err) return *guard_err;
      if (dial_err) return *dial_err;
    }
    std::string text = errbuf_[0] ? std::string(errbuf_) : std::string(curl_.curl_easy_strerror(result));
    if (result == CURLE_OPERATION_TIMEDOUT) {
      // libcurl's time-out is the context's deadline in whole milliseconds,
      // counted from its own (possibly cached) clock: it can fire a moment
      // before the deadline. The caller, who granted that time, gets the
      // error once the context has ended as the error says it has.
      if (auto dl = ctx.Deadline(); dl && *dl - base::Clock::now() < std::chrono::seconds(1)) {
        std::this_thread::sleep_until(*dl);
      }
      return Error(kErrDeadlineExceeded, text);
    }
    if (result == CURLE_COULDNT_CONNECT) {
      // libcurl says only "Couldn't connect to server"; callers tell a peer
      // that is not running (refused) from one that is slow or unreachable.
      long os_errno = 0;
      if (curl_.curl_easy_getinfo(easy(), CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno == ECONNREFUSED) {
        text += " (connection refused)";
      }
    }
    return Error(text);
  }

  // Read gives buffered body bytes, driving the transfer when none are.
  Result<size_t> Read(std::span<char> out) {
    while (off >= buf.size() && !done) {
      buf.clear();
      off = 0;
      auto r = Drive([this] { return !buf.empty(); });
      if (!r) {
        Release();
        return Fail(r.error());
      }
    }
    if (off < buf.size()) {
      size_t n = std::min(out.size(), buf.size() - off);
      std::memcpy(out.data(), buf.data() + off, n);
      off += n;
      return n;
    }
    // The end.
    if (result == CURLE_OK || capped) {
      Release();
      return size_t{0};
    }
    Error err = Failure();
    Release();
    return err;
  }

  // Release ends the transfer and gives the slot back to the pool.
  void Release() {
    if (slot_) {
      if (attached_) curl_.curl_multi_remove_handle(slot_->multi, slot_->easy);
      attached_ = false;
      // Nothing of this transfer may stay behind in the easy handle.
      curl_.curl_easy_reset(slot_->easy);
      state_->Give(std::move(slot_));
    }
    if (headers) curl_.curl_slist_free_all(headers);
    if (resolve) curl_.curl_slist_free_all(resolve);
    headers = nullptr;
    resolve = nullptr;
    cancel();
  }

 private:
  const CurlLib& curl_;
  std::shared_ptr<ClientState> state_;
  std::unique_ptr<Slot> slot_;
  bool attached_ = false;
  char errbuf_[CURL_ERROR_SIZE];
};

namespace {

size_t OnHeader(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (base::HasPrefix(line, "HTTP/")) {
    t->header.clear();
    t->headers_done = false;
    auto sp = line.find(' ');
    t->proto = std::string(line.substr(0, sp));
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    auto sp2 = rest.find(' ');
    std::string code(rest.substr(0, sp2));
    // A status that is not a small number reads as none (0).
    int status = 0;
    auto [ptr, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
    t->status = ec == std::errc() && ptr == code.data() + code.size() && status >= 0 && status <= 999 ? status : 0;
    t->reason = sp2 == std::string_view::npos ? std::string() : std::string(base::TrimSpace(rest.substr(sp2 + 1)));
    return len;
  }
  if (line.empty()) {
    if (t->status >= 200 || t->status == 101) t->headers_done = true;
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    HeaderAdd(t->header, base::TrimSpace(line.substr(0, colon)), std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  return len;
}

size_t OnWrite(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const size_t len = size * n;
  t->headers_done = true;
  if (t->net_cap >= 0 && t->received + static_cast<int64_t>(len) > t->net_cap) {
    const size_t keep = static_cast<size_t>(std::max<int64_t>(0, t->net_cap - t->received));
    t->buf.append(data, keep);
    t->received += static_cast<int64_t>(keep);
    t->capped = true;
    return 0;  // stop reading: the cap is reached
  }
  t->buf.append(data, len);
  t->received += static_cast<int64_t>(len);
  return len;
}

bool WriteSockaddr(const Endpoint& ep, struct curl_sockaddr* addr) {
  const IP ip = ep.Addr.Unmap();
  if (ip.Is4()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(ep.Port));
    auto* b = reinterpret_cast<uint8_t*>(&in.sin_addr.s_addr);
    for (size_t i = 0; i < 4; ++i) b[i] = ip.Byte(i);
    std::memcpy(&addr->addr, &in, sizeof in);
    addr->family = AF_INET;
    addr->addrlen = sizeof in;
    return true;
  }
  if (ip.Is6()) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<uint16_t>(ep.Port));
    for (size_t i = 0; i < 16; ++i) in6.sin6_addr.s6_addr[i] = ip.Byte(i);
    std::memcpy(&addr->addr, &in6, sizeof in6);
    addr->family = AF_INET6;
    addr->addrlen = sizeof in6;
    return true;
  }
  return false;
}

size_t OnRead(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  auto r = t->reader(std::span<char>(data, size * n));
  if (!r) {
    if (!t->body_err) t->body_err = r.error();
    return CURL_READFUNC_ABORT;
  }
  return *r;
}

int OnSeek(void* ud, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(ud);
  if (offset != 0 || origin != SEEK_SET || !t->rewind || !t->rewind()) return CURL_SEEKFUNC_CANTSEEK;
  return CURL_SEEKFUNC_OK;
}

curl_socket_t OnOpenSocket(void* ud, curlsocktype, struct curl_sockaddr* addr) {
  auto* slot = static_cast<Slot*>(ud);
  Transfer* t = slot->current;
  auto ip = IP::FromSockaddr(&addr->addr);
  if (t == nullptr) return CURL_SOCKET_BAD;
  if (!ip) {
    if (!t->guard_err) t->guard_err = Errorf("unreadable address of family {}", addr->family);
    return CURL_SOCKET_BAD;
  }
  if (t->guard != nullptr) {
    auto r = t->guard->Check(t->dial_host, *ip);
    if (!r) {
      if (!t->guard_err) t->guard_err = r.error();
      return CURL_SOCKET_BAD;
    }
  }
  if (t->dial != nullptr && *t->dial) {
    int port = 0;
    if (addr->family == AF_INET) {
      port = ntohs(reinterpret_cast<const sockaddr_in*>(&addr->addr)->sin_port);
    } else if (addr->family == AF_INET6) {
      port = ntohs(reinterpret_cast<const sockaddr_in6*>(&addr->addr)->sin6_port);
    }
    auto to = (*t->dial)(Endpoint{t->dial_host, *ip, port});
    if (!to) {
      if (!t->dial_err) t->dial_err = to.error();
      return CURL_SOCKET_BAD;
    }
    // libcurl connects to the address as the hook leaves it.
    if (!WriteSockaddr(*to, addr)) {
      if (!t->dial_err) t->dial_err = Errorf("cannot dial {}", to->Addr.String());
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}


}  // namespace

// ---- one request --------------------------------------------------------

namespace {

Error TooLargeError(std::string_view host, int64_t limit) {
  return Error(kErrGeneric, fmt::format("response from {} is larger than {} bytes: response too large", host, limit),
               Error(kErrTooLarge, "response too large"));
}

bool SameOrSubdomain(std::string_view initial, std::string_view dest) {
  std::string a = base::ToLowerASCII(initial), b = base::ToLowerASCII(dest);
  if (a == b) return true;
  return b.size() > a.size() && base::HasSuffix(b, a) && b[b.size() - a.size() - 1] == '.';
}

// Lookup for the guard and for pinning: the wiring's resolver or the system's.
Result<std::vector<IP>> Lookup(const ClientState& s, const base::Context& ctx, const std::string& host) {
  if (s.opts.Resolve) return s.opts.Resolve(ctx, host);
  return ResolverPool::System().Lookup(ctx, host);
}

// ContentLength reads the declared length: every Content-Length value must
// be a plain decimal count that fits 64 bits, and repeated values must
// agree. -1 when there is none.
Result<int64_t> ContentLength(const Header& h) {
  auto it = h.find("Content-Length");
  if (it == h.end() || it->second.empty()) return int64_t{-1};
  int64_t out = -1;
  for (const std::string& raw : it->second) {
    const std::string_view v = base::TrimSpace(raw);
    int64_t n = 0;
    const bool digits =
        !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (!digits || ec != std::errc() || ptr != v.data() + v.size()) {
      return Errorf("bad Content-Length {}", base::Quote(raw));
    }
    if (out >= 0 && n != out) return Errorf("http: message cannot contain multiple Content-Length headers");
    out = n;
  }
  return out;
}

std::string ResolveEntry(const std::string& host, const std::string& port, const std::vector<IP>& addrs) {
  std::string list;
  for (const auto& a : addrs) {
    if (!list.empty()) list += ',';
    list += a.Is6() ? "[" + a.WithoutZone().String() + "]" : a.String();
  }
  return fmt::format("{}:{}:{}", host, port, list);
}

// Credential headers that never follow a redirect to another host.
constexpr const char* kCredentialHeaders[] = {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"};

bool IsCredentialHeader(std::string_view canonical_key) {
  for (const char* k : kCredentialHeaders) {
    if (canonical_key == k) return true;
  }
  return false;
}

// RoundTripImpl sends one request. With skip_credentials (a redirect hop
// that left the first host) the client's default credential headers are
// not added, as the request's own were dropped.
Result<Response> SendOnce(const std::shared_ptr<ClientState>& s, const base::Context& ctx0, const Request& req,
                          bool skip_credentials) {
  const Options& o = s->opts;
  auto parsed = ParseURL(req.URL);
  if (!parsed || !parsed->has_scheme()) return Errorf("parse {}: invalid URL", base::Quote(req.URL));
  const urls::url_view u = *parsed;
  const std::string scheme = base::ToLowerASCII(u.scheme());
  if (scheme != "http" && scheme != "https") return Errorf("unsupported protocol scheme {}", base::Quote(scheme));
  const std::string host = HostName(u);
  if (host.empty()) return Errorf("http: no Host in request URL");
  const std::string method = req.Method.empty() ? "GET" : req.Method;
  if (!ValidToken(method)) return Errorf("net/http: invalid method {}", base::Quote(method));

  // Default headers: the caller's values win.
  Header hdr = Canonical(req.Header);
  for (const auto& [k, v] : o.Header) {
    auto key = CanonicalHeaderKey(k);
    if (skip_credentials && IsCredentialHeader(key)) continue;
    auto it = hdr.find(key);
    if (it == hdr.end() || it->second.empty()) hdr[key] = v;
  }
  for (const auto& [k, vs] : hdr) {
    if (!ValidToken(k)) return Errorf("net/http: invalid header field name {}", base::Quote(k));
    for (const auto& v : vs) {
      if (!ValidHeaderValue(v)) return Errorf("net/http: invalid header field value for {}", base::Quote(k));
    }
  }

  // Time-out: a request whose context has no deadline gets the client's
  // time-out; a caller's own deadline is left as the only limit, so a long
  // poll or a large upload is not cut at the client's default.
  base::Context ctx = ctx0;
  base::Canceller cancel;
  if (!ctx0.Deadline()) std::tie(ctx, cancel) = ctx0.WithTimeout(o.Timeout);
  struct CancelOnFail {
    base::Canceller c;
    bool armed = true;
    ~CancelOnFail() {
      if (armed) c();
    }
  } guard_cancel{cancel};

  const int64_t limit = LimitOf(ctx0) > 0 ? LimitOf(ctx0) : o.MaxResponse;

  auto proxy = TRY(s->sel.For(u));
  const std::string port = PortOrDefault(u);
  // Under a guard a socks5h proxy is asked as socks5: the name is looked
  // up and checked here and the proxy is handed the checked address, so
  // what the proxy connects to is what the guard saw.
  if (proxy && o.Guard && base::ToLowerASCII(proxy->scheme()) == "socks5h") proxy->set_scheme("socks5");
  // libcurl looks the target up itself for a direct connection and for a
  // socks5 proxy (an HTTP proxy is given the name). The addresses looked up
  // here are pinned for it, so what was checked is what is used.
  const bool local_lookup = !proxy || base::ToLowerASCII(proxy->scheme()) == "socks5";
  std::vector<IP> pinned;
  const bool host_is_ip = IP::Parse(host).has_value();

  if (o.Guard && proxy) {
    // The dialler only sees the proxy: test the target up front. A name
    // that cannot be looked up here cannot be checked, so it is refused
    // rather than left to the proxy to resolve unchecked.
    if (auto ip = IP::Parse(host)) {
      TRY(o.Guard->Check(host, *ip));
    } else {
      auto addrs = TRY(Lookup(*s, ctx, host));
      if (addrs.empty()) return Errorf("{}: no addresses", host);
      for (const auto& a : addrs) TRY(o.Guard->Check(host, a));
      if (local_lookup) pinned = std::move(addrs);
    }
  } else if (o.Resolve && local_lookup && !host_is_ip) {
    pinned = TRY(o.Resolve(ctx, host));
    if (pinned.empty()) return Errorf("{}: no addresses", host);
  }

  const CurlLib& curl = *TRY(Curl());
  auto t = std::make_unique<Transfer>(s, s->Take(curl));
  t->ctx = ctx;
  t->cancel = cancel;
  guard_cancel.armed = false;
  t->url = std::string(u.buffer());
  t->body = req.Body;
  t->net_cap = limit < INT64_MAX ? limit + 1 : -1;
  t->dial_host = proxy ? HostName(*proxy) : host;
  // What is dialled is the proxy when one is used for this request (it is
  // reached unchecked, so a proxy on this machine or a private address
  // works; the target was checked above), else the target, which the
  // guard checks at every connect.
  t->guard = (o.Guard && !proxy) ? o.Guard.get() : nullptr;
  t->dial = &o.Dial;

  CURL* e = t->easy();
  curl.curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  curl.curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl.curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl.curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl.curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf());
  curl.curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl.curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl.curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl.curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl.curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl.curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  curl.curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  curl.curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleTimeout.count()));
  curl.curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (auto dl = ctx.Deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - base::Clock::now()).count();
    curl.curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
  }
  // The proxy is always set explicitly, so that proxy variables of the
  // environment never apply; the no-proxy list is ours, never curl's.
  const std::string proxy_text = proxy ? std::string(proxy->buffer()) : std::string();
  curl.curl_easy_setopt(e, CURLOPT_PROXY, proxy_text.c_str());
  curl.curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  if (o.TLS) {
    if (!o.TLS->CAFile.empty()) {
      curl.curl_easy_setopt(e, CURLOPT_CAINFO, o.TLS->CAFile.c_str());
      curl.curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, o.TLS->CAFile.c_str());
    }
    if (!o.TLS->CAPem.empty()) {
      curl_blob blob{const_cast<char*>(o.TLS->CAPem.data()), o.TLS->CAPem.size(), CURL_BLOB_COPY};
      curl.curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
      curl.curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    }
  }
  if (!pinned.empty()) {
    t->resolve = curl.curl_slist_append(nullptr, ResolveEntry(host, port, pinned).c_str());
    curl.curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve);
  }

  // Method and body.
  bool has_body = false;
  if (req.BodyReader) {
    has_body = true;
    t->reader = req.BodyReader;
    t->rewind = req.BodyRewind;
    curl.curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl.curl_easy_setopt(e, CURLOPT_READFUNCTION, OnRead);
    curl.curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    curl.curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, OnSeek);
    curl.curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
    curl.curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.BodyLength));
    if (req.BodyLength < 0 && hdr.find("Transfer-Encoding") == hdr.end()) {
      t->headers = curl.curl_slist_append(t->headers, "Transfer-Encoding: chunked");
    }
    if (method != "POST") curl.curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET" && req.Body.empty()) {
    curl.curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl.curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (!req.Body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    has_body = true;
    curl.curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl.curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    curl.curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    if (method != "POST") curl.curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl.curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Headers: curl adds none of its own beyond Host and the body's length.
  for (const auto& [k, vs] : hdr) {
    for (const auto& v : vs) {
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      t->headers = curl.curl_slist_append(t->headers, line.c_str());
    }
  }
  if (hdr.find("Accept") == hdr.end()) t->headers = curl.curl_slist_append(t->headers, "Accept:");
  if (hdr.find("Expect") == hdr.end()) t->headers = curl.curl_slist_append(t->headers, "Expect:");
  if (has_body && hdr.find("Content-Type") == hdr.end()) t->headers = curl.curl_slist_append(t->headers, "Content-Type:");
  curl.curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

  curl.curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl.curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl.curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
  curl.curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl.curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl.curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t->slot());

  TRY(t->Attach());
  if (auto r = t->Drive([&] { return t->headers_done; }); !r) return Fail(r.error());
  if (!t->headers_done) {
    if (t->done && t->result != CURLE_OK) return t->Failure();
    if (t->status == 0) return Errorf("no response");
  }

  Response resp;
  resp.StatusCode = t->status;
  resp.Status = t->reason.empty() ? std::to_string(t->status) : fmt::format("{} {}", t->status, t->reason);
  resp.Proto = t->proto;
  resp.Header = t->header;
  resp.URL = req.URL;
  resp.RequestLimit = LimitOf(ctx0);
  const bool bodiless = method == "HEAD" || t->status == 204 || t->status == 304;
  if (!bodiless && resp.Header.find("Transfer-Encoding") == resp.Header.end()) {
    resp.ContentLength = TRY(ContentLength(resp.Header));
  }
  const std::string host_port(u.encoded_host_and_port());
  if (resp.ContentLength > limit) return TooLargeError(host_port, limit);
  resp.Body = Body(std::move(t), limit, host_port);
  return resp;
}

// One hop, counted by its destination's kind and its answer.
Result<Response> RoundTripImpl(const std::shared_ptr<ClientState>& s, const base::Context& ctx, const Request& req,
                               bool skip_credentials = false) {
  Result<Response> r = SendOnce(s, ctx, req, skip_credentials);
  CountRequest(req.URL, r);
  return r;
}

}  // namespace

Result<Response> Transport::RoundTrip(const base::Context& ctx, const Request& req) const {
  return RoundTripImpl(s_, ctx, req);
}

// ---- bodies -------------------------------------------------------------

Body::Body() = default;
Body::Body(std::unique_ptr<Transfer> t, int64_t cap, std::string host)
    : t_(std::move(t)), left_(cap), limit_(cap), host_(std::move(host)) {}
Body::Body(Body&&) noexcept = default;
Body& Body::operator=(Body&& o) noexcept {
  if (this != &o) {
    Close();
    t_ = std::move(o.t_);
    err_ = std::move(o.err_);
    left_ = o.left_;
    limit_ = o.limit_;
    host_ = std::move(o.host_);
  }
  return *this;
}
Body::~Body() { Close(); }

Error Body::TooLarge() const { return TooLargeError(host_, limit_); }

Result<size_t> Body::Read(std::span<char> out) {
  // Every failure is final: a body that failed never reads as complete.
  if (err_) return Fail(*err_);
  if (left_ < 0) return TooLarge();
  if (!t_) return size_t{0};
  if (out.empty()) return size_t{0};
  // One byte past the cap shows an over-long body; left_ + 1 is never
  // formed, so a cap of INT64_MAX (no cap) cannot overflow.
  const size_t want = static_cast<uint64_t>(left_) < out.size() ? static_cast<size_t>(left_) + 1 : out.size();
  auto n = t_->Read(out.first(want));
  if (!n) {
    t_.reset();
    err_ = n.error();
    return Fail(n.error());
  }
  left_ -= static_cast<int64_t>(*n);
  if (left_ < 0) {
    t_.reset();
    if (*n <= 1) return TooLarge();
    return *n - 1;
  }
  if (*n == 0) t_.reset();
  return *n;
}

void Body::Close() { t_.reset(); }

Result<std::string> ReadCapped(Response& resp, int64_t n) {
  std::string out;
  constexpr size_t kChunk = 64 * 1024;
  auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  while (static_cast<int64_t>(out.size()) <= n) {
    const uint64_t room = static_cast<uint64_t>(n - static_cast<int64_t>(out.size()));  // one byte more fits
    const size_t want = room < kChunk ? static_cast<size_t>(room) + 1 : kChunk;
    auto r = resp.Body.Read(std::span<char>(buf.get(), want));
    if (!r) {
      resp.Body.Close();
      return RedactError(r.error());
    }
    if (*r == 0) break;
    out.append(buf.get(), *r);
  }
  resp.Body.Close();
  if (static_cast<int64_t>(out.size()) > n) {
    return Error(kErrGeneric, fmt::format("response larger than {} bytes: response too large", n),
                 Error(kErrTooLarge, "response too large"));
  }
  return out;
}

// ---- redirects ----------------------------------------------------------

Result<Response> HTTPClient::Do(const base::Context& ctx, Request req) const {
  const Options& o = s_->opts;
  const std::string op = OpName(req.Method.empty() ? "GET" : req.Method);
  req.Header = Canonical(req.Header);
  const std::string first_url = req.URL;
  auto first = ParseURL(first_url);
  const std::string first_scheme = first ? base::ToLowerASCII(first->scheme()) : std::string();
  const std::string first_origin = first ? OriginOf(*first) : std::string();
  const std::string first_host = first ? HostName(*first) : std::string();
  int requests = 0;
  bool left_first_host = false;
  while (true) {
    auto resp = RoundTripImpl(s_, ctx, req, left_first_host);
    ++requests;
    if (!resp) return MakeURLError(op, StripPassword(req.URL), resp.error());
    const int code = resp->StatusCode;
    const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    const std::string loc = HeaderGet(resp->Header, "Location");
    if (!o.FollowRedirects || !redirect || loc.empty() || req.BodyReader) return resp;

    urls::url next;
    auto base_url = ParseURL(req.URL);
    auto ref = ParseURL(loc);
    if (!base_url || !ref || !urls::resolve(*base_url, *ref, next)) {
      return MakeURLError(op, StripPassword(req.URL),
                          Errorf("failed to parse Location header {}", base::Quote(loc)));
    }
    next.remove_fragment();
    const std::string next_url(next.buffer());
    const std::string next_scheme = base::ToLowerASCII(next.scheme());

    std::optional<Error> refusal;
    if (requests >= kMaxRedirects) {
      refusal = Errorf("stopped after {} redirects", kMaxRedirects);
    } else if (first_scheme == "https" && next_scheme != "https") {
      refusal = Errorf("refusing a redirect from https to {}", next_scheme);
    } else if (o.Guard && OriginOf(next) != first_origin) {
      refusal = Errorf("refusing a redirect to another origin");
    }
    if (refusal) {
      resp->Body.Close();
      return MakeURLError(op, StripPassword(next_url), *refusal);
    }
    // Drain a small body so the connection can be reused, then let go.
    {
      char sink[2048];
      (void)resp->Body.Read(std::span<char>(sink, sizeof sink));
      resp->Body.Close();
    }
    if (code == 301 || code == 302 || code == 303) {
      if (req.Method != "GET" && req.Method != "HEAD") req.Method = "GET";
      req.Body.clear();
      req.Header.erase("Content-Type");
      req.Header.erase("Content-Length");
    }
    if (!SameOrSubdomain(first_host, HostName(next))) {
      for (const char* k : kCredentialHeaders) req.Header.erase(k);
      left_first_host = true;
    }
    req.URL = next_url;
  }
}

// ---- the client ---------------------------------------------------------

Client New(Options opts) {
  if (opts.Timeout <= std::chrono::nanoseconds::zero()) opts.Timeout = kDefaultTimeout;
  if (opts.MaxResponse <= 0) opts.MaxResponse = kDefaultMaxResponse;
  if (!opts.Guard && opts.SSRFGuard) opts.Guard = StrictGuard();
  opts.Header = Canonical(opts.Header);
  auto s = std::make_shared<ClientState>();
  s->sel = netproxy::Settings{opts.Proxy, opts.NoProxy}.Selector();
  s->opts = std::move(opts);
  Client c;
  c.s_ = std::move(s);
  return c;
}

const Options& Client::Opts() const { return s_->opts; }

HTTPClient Client::HTTP() const {
  HTTPClient h;
  h.s_ = s_;
  return h;
}

outbound::Transport Client::Transport() const {
  outbound::Transport t;
  t.s_ = s_;
  return t;
}

Result<Response> Client::Do(const base::Context& ctx, Request req) const {
  std::vector<std::string> secrets;
  for (const Header* h : {&req.Header, &s_->opts.Header}) {
    for (const char* k : {"Authorization", "Proxy-Authorization"}) {
      for (const auto& [name, vs] : *h) {
        if (CanonicalHeaderKey(name) != k) continue;
        for (const auto& v : vs) {
          secrets.push_back(v);
          if (auto sp = v.find(' '); sp != std::string::npos) {
            secrets.emplace_back(base::TrimSpace(std::string_view(v).substr(sp + 1)));
          }
        }
      }
    }
  }
  auto r = HTTP().Do(ctx, std::move(req));
  if (r) return r;
  return RedactWith(r.error(), secrets);
}

Result<std::string> Client::ReadAll(Response& resp) const {
  return ReadCapped(resp, resp.RequestLimit > 0 ? resp.RequestLimit : s_->opts.MaxResponse);
}

Result<std::string> Client::ProxyFor(std::string_view url) const {
  auto r = ParseURL(url);
  if (!r) return Errorf("parse {}: {}", base::Quote(url), r.error().What());
  auto p = TRY(s_->sel.For(*r));
  return p ? std::string(p->buffer()) : std::string();
}

}  // namespace orim::outbound
