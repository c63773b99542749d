// The one HTTP client for requests to outside services. Every client
// follows the owner's proxy setting, bounds each request in time, caps the
// size of each response, optionally refuses private, local and reserved
// addresses (checked on the address actually connected), follows
// redirects only when asked and checks every hop, adds default headers,
// and keeps passwords, tokens and codes out of every error it hands back.
//
// Built on libcurl, opened on first use (curllib.h: the first request
// loads it; a missing library or function is that request's error). Each
// client keeps a pool of idle transfer slots (a multi handle with its
// connection cache and one easy handle), so connections are reused; a
// response body is read by driving its transfer on the reader's own thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "netproxy/ip.h"
#include "netproxy/netproxy.h"

namespace orim::outbound {

inline constexpr ErrorKind kErrBlocked{"private, local or reserved address"};
inline constexpr ErrorKind kErrTooLarge{"response too large"};
// A failed request: the operation, the URL and the cause (URLError detail).
inline constexpr ErrorKind kErrRequest{"request failed"};
// An error whose text was masked; its cause is the error it stands for.
inline constexpr ErrorKind kErrRedacted{"redacted"};

inline constexpr std::chrono::seconds kDefaultTimeout{20};
inline constexpr int64_t kDefaultMaxResponse = 1 << 20;
inline constexpr int kMaxRedirects = 5;

// The detail of a guard refusal.
struct BlockedError {
  std::string Host;
  netproxy::IP Addr;
};
Error MakeBlockedError(std::string host, netproxy::IP addr);

// The detail of a failed request, with the cause as the error's cause.
struct URLError {
  std::string Op;  // "Get", "Post", ...
  std::string URL;
};
Error MakeURLError(std::string op, std::string url, Error cause);

// Guard refuses connections by host name and address.
class Guard {
 public:
  virtual ~Guard() = default;
  virtual Result<void> Check(std::string_view host, const netproxy::IP& addr) const = 0;
};

class GuardFunc : public Guard {
 public:
  using Fn = std::function<Result<void>(std::string_view host, const netproxy::IP& addr)>;
  explicit GuardFunc(Fn fn) : fn_(std::move(fn)) {}
  Result<void> Check(std::string_view host, const netproxy::IP& addr) const override { return fn_(host, addr); }

 private:
  Fn fn_;
};

// StrictGuard refuses every address Blocked calls blocked; LoopbackGuard
// lets loopback addresses through as well.
std::shared_ptr<const Guard> StrictGuard();
std::shared_ptr<const Guard> LoopbackGuard();

// Blocked: the address is invalid, loopback (unless allowed), or in a
// private, local or reserved range.
bool Blocked(const netproxy::IP& addr, bool allow_loopback);

// Header maps canonical header names ("Content-Type") to their values.
using Header = std::map<std::string, std::vector<std::string>>;
std::string CanonicalHeaderKey(std::string_view name);
// The first value of a header, or the empty text.
std::string HeaderGet(const Header& h, std::string_view name);
void HeaderSet(Header& h, std::string_view name, std::string value);
void HeaderAdd(Header& h, std::string_view name, std::string value);

struct TLSConfig {
  std::string CAFile;  // trusted certificates (PEM file); empty: the system's
  std::string CAPem;   // or the PEM text itself
};

// Where a connection goes: the host name of the dialled address, the
// resolved address and the port.
struct Endpoint {
  std::string Host;
  netproxy::IP Addr;
  int Port = 0;
};
// Dial chooses where a connection that passed the guard really goes: it is
// given the endpoint and returns the one to connect to.
using DialFunc = std::function<Result<Endpoint>(const Endpoint& ep)>;
// Resolve looks up the addresses of a host name.
using ResolveFunc =
    std::function<Result<std::vector<netproxy::IP>>(const base::Context& ctx, const std::string& host)>;

struct Options {
  std::string Proxy;
  std::string NoProxy;
  std::chrono::nanoseconds Timeout{0};  // 0: 20 s
  int64_t MaxResponse = 0;              // 0: 1 MiB
  bool FollowRedirects = false;
  bool SSRFGuard = false;  // StrictGuard unless Guard is given
  std::shared_ptr<const outbound::Guard> Guard;
  outbound::Header Header;
  std::optional<TLSConfig> TLS;
  // Seams for the wiring and for tests: how host names are looked up (by
  // default the system resolver, inside libcurl) and where sockets are
  // connected (by default the resolved address). The guard checks each
  // address before Dial is asked.
  ResolveFunc Resolve;
  DialFunc Dial;

  // Via gives a copy with the proxy setting taken from the settings.
  Options Via(const netproxy::Settings& s) const;
};

struct Request {
  std::string Method = "GET";
  std::string URL;
  outbound::Header Header;
  std::string Body;
  // A body made while it is sent, in place of Body (an upload that is never
  // held in memory twice): BodyReader fills the buffer and gives the bytes
  // it wrote, 0 at the end; an error ends the request with that error.
  // BodyLength is its size (-1: unknown, sent chunked). BodyRewind, when
  // set, starts the body again so that a request can be resent on a fresh
  // connection. A request with a BodyReader follows no redirect.
  std::function<Result<size_t>(std::span<char>)> BodyReader{};
  int64_t BodyLength = -1;
  std::function<bool()> BodyRewind{};
};

class Transfer;

// A response body. Read delivers bytes until 0 (the end); a body longer
// than its cap delivers exactly the cap and then fails with ErrTooLarge.
// A failure is final: every later Read returns the same error.
class Body {
 public:
  Body();
  explicit Body(std::unique_ptr<Transfer> t, int64_t cap, std::string host);
  Body(Body&&) noexcept;
  Body& operator=(Body&&) noexcept;
  ~Body();

  Result<size_t> Read(std::span<char> out);
  void Close();

 private:
  Error TooLarge() const;
  std::unique_ptr<Transfer> t_;
  std::optional<Error> err_;  // the failure every later Read repeats
  int64_t left_ = 0;
  int64_t limit_ = 0;
  std::string host_;
};

struct Response {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  std::string Proto;   // "HTTP/1.1", "HTTP/2"
  outbound::Header Header;
  int64_t ContentLength = -1;  // -1: not declared
  std::string URL;             // the URL this response answers
  int64_t RequestLimit = 0;    // the cap the request's context carried (WithLimit), 0 for none
  outbound::Body Body;
};

class ClientState;

// Transport sends one request (no redirects): default headers, time-out,
// proxy choice, guard, size cap.
class Transport {
 public:
  Result<Response> RoundTrip(const base::Context& ctx, const Request& req) const;

 private:
  friend class Client;
  friend class HTTPClient;
  std::shared_ptr<ClientState> s_;
};

// HTTPClient is the transport with the redirect policy; its errors are
// not redacted.
class HTTPClient {
 public:
  Result<Response> Do(const base::Context& ctx, Request req) const;

 private:
  friend class Client;
  std::shared_ptr<ClientState> s_;
};

class Client {
 public:
  // Do sends the request; the response comes back whatever its status. An
  // error is redacted (also of the request's and client's credentials).
  Result<Response> Do(const base::Context& ctx, Request req) const;
  // ReadAll reads the body under the request's own cap, or MaxResponse.
  Result<std::string> ReadAll(Response& resp) const;
  // ProxyFor: "" for a direct connection, else the proxy URL (with its
  // credentials: mask it with netproxy::Redact before showing it).
  Result<std::string> ProxyFor(std::string_view url) const;
  HTTPClient HTTP() const;
  outbound::Transport Transport() const;
  // The effective options (defaults filled, guard chosen).
  const Options& Opts() const;

 private:
  friend Client New(Options opts);
  std::shared_ptr<ClientState> s_;
};

Client New(Options opts);

// ReadCapped reads at most n bytes of the body and closes it.
Result<std::string> ReadCapped(Response& resp, int64_t n);

// ---- verified downloads (fetch.cc) -------------------------------------
//
// Every release, catalogue archive, engine and tool download goes through
// Fetch: https only, every URL of the chain held against one allow-list,
// at most a bound of redirects, and the body read under a cap while it is
// hashed (SaveBody, ReadBody).

// HostKey: the one form hosts are compared in: the URL's host lower-cased,
// one trailing dot dropped, an international name as written (its punycode
// form is not derived), an IPv6 address in brackets, with ":port" unless
// the port is the default (443, or empty). "" when the URL has no host.
std::string HostKey(std::string_view url);

// AllowList: where a download may go. The empty list of the default
// constructor allows every host; a list of hosts ("downloads.example",
// "Example.COM.", "127.0.0.1:8443", "[::1]:8443", a bare IPv6 address)
// allows those hosts at those ports (no port: 443), compared by HostKey.
class AllowList {
 public:
  AllowList() = default;
  explicit AllowList(const std::vector<std::string>& hosts);
  bool Allows(std::string_view url) const;
  bool AnyHost() const { return !keys_.has_value(); }

 private:
  std::optional<std::vector<std::string>> keys_;
};

// Why a URL of a download chain was not requested.
enum class Refusal {
  kBadURL,            // not an absolute URL with a host
  kNotHTTPS,          // another scheme than https
  kHostNotAllowed,    // a host off the list, or a URL that names a user
  kTooManyRedirects,  // one redirect past the bound
};
// CheckTarget: the refusal of a URL under the list, if it is refused.
std::optional<Refusal> CheckTarget(const AllowList& allow, std::string_view url);

// The detail of a refused download: the reason, the URL refused (a
// redirect's target resolved, its fragment removed) and the hop: 0 for the
// first URL, n for the n-th redirect.
struct Refused {
  Refusal Why = Refusal::kBadURL;
  std::string URL;
  int Hop = 0;
};
// A refused download: "Get "<url>": download refused: <reason>", the
// Refused as its detail, for each caller to word as it needs.
inline constexpr ErrorKind kErrRefused{"download refused"};

struct FetchRules {
  AllowList Allow;       // default: any host (https still)
  int MaxRedirects = 4;  // redirects followed; the next one is refused
  outbound::Header Header;
};

// Fetch sends a GET through the transport and follows redirects itself:
// each URL is checked (CheckTarget) before it is asked, an ended context
// ends the chain before the next request, and the last response comes back
// whatever its status. A failed request gives "Get "<url>": <cause>", a
// Location that does not resolve "Get "<url>": failed to parse Location
// header "<location>""; errors are redacted.
Result<Response> Fetch(const base::Context& ctx, const Transport& transport, const std::string& url,
                       const FetchRules& rules);

// What a body read gave: its size, the SHA-256 of those bytes and whether
// it ran past the limit (then the bytes past it are neither kept nor hashed).
struct Saved {
  int64_t Bytes = 0;
  std::array<uint8_t, 32> SHA256{};
  bool Over = false;
  // The digest in lower-case hex.
  std::string Hex() const;
};
// SaveBody copies the body into the open file while hashing the same bytes
// (a download is streamed to disk and checked in one pass); ReadBody keeps
// them in `out`. Both stop once more than limit bytes came (Over) and close
// the body; a read or write failure is returned as it is.
Result<Saved> SaveBody(Body& body, int fd, int64_t limit);
Result<Saved> ReadBody(Body& body, std::string& out, int64_t limit);

// WithLimit: requests made with the returned context are capped at n bytes.
base::Context WithLimit(const base::Context& ctx, int64_t n);
// The cap a context carries; 0 for none.
int64_t LimitOf(const base::Context& ctx);

std::string Redact(std::string_view text);
std::string RedactURL(std::string_view url);
Error RedactError(const Error& err);
// RedactWith masks the given secrets (longer than 3 characters) as well.
Error RedactWith(const Error& err, const std::vector<std::string>& secrets);
// IsTimeout: a deadline ended the request.
bool IsTimeout(const Error& err);

// Origin of a URL: scheme://host:port with the default port filled in.
std::string Origin(std::string_view url);

}  // namespace orim::outbound
