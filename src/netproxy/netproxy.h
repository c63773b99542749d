// The owner's outbound proxy setting and everything derived from it:
// checking the proxy URL and the no-proxy list, masking and splitting the
// proxy password, the per-URL choice between the proxy and a direct
// connection, the proxy variables for child processes and the flags for
// the agent's Chromium browser. The values come from the settings registry
// (keys network.proxy and network.no_proxy) through Reader; nothing here
// keeps state.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "base/context.h"
#include "base/error.h"
#include "netproxy/ip.h"

namespace orim::netproxy {

inline constexpr std::string_view kProxyKey = "network.proxy";
inline constexpr std::string_view kNoProxyKey = "network.no_proxy";
inline constexpr std::string_view kDefaultNoProxy = "localhost,127.0.0.1,::1";
inline constexpr size_t kMaxNoProxy = 4096;

// Reader gives the current values of settings keys. Only text values matter
// here: a key whose value is not a text (or that is missing) may be left out
// of the map or given as nullopt.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<std::map<std::string, std::optional<std::string>>> Values(
      const base::Context& ctx, const std::vector<std::string>& keys) = 0;
};

// A proxy function: for a request (its context and URL) the proxy URL to
// use, nullopt for a direct connection, or an error that fails the request.
using ProxyFunc = std::function<Result<std::optional<boost::urls::url>>(
    const base::Context& ctx, const boost::urls::url_view& target)>;

class Selector;

// Settings is the proxy setting as stored: the proxy URL (possibly with a
// user name and password) and the comma-separated bypass list.
struct Settings {
  std::string Proxy;
  std::string NoProxy;

  bool Enabled() const;
  bool HasCredentials() const;
  ::orim::netproxy::Selector Selector() const;
  ProxyFunc Func() const;
  // Env gives the proxy variables for child processes, or nullopt when the
  // proxy is off, unusable, or bypassed for everything ("*").
  std::optional<std::map<std::string, std::string>> Env() const;
  std::vector<std::string> ChromiumArgs() const;
  std::string BrowserWarning() const;
};

// One entry of the parsed bypass list.
struct Pattern {
  std::string scheme;  // lower case; "all" matches every scheme
  std::string host;    // lower case; an IP in canonical text; may begin with "*"
  std::string port;    // empty: any port
  std::optional<Prefix> net;

  bool Match(const boost::urls::url_view& u) const;
};

// Selector answers the proxy choice for each request URL. Built once from
// Settings and never changed; safe to share between threads.
class Selector {
 public:
  Selector() = default;

  // For gives the proxy for the URL, nullopt for a direct connection, or
  // the held parse error of an invalid proxy setting.
  Result<std::optional<boost::urls::url>> For(const boost::urls::url_view& target) const;
  // Addr is the proxy's "host:port" (default port of its scheme when none is
  // written), the host in brackets when it holds ":"; empty without a proxy.
  std::string Addr() const;

  const std::optional<boost::urls::url>& Proxy() const { return proxy_; }
  const std::optional<Error>& ParseError() const { return err_; }

 private:
  friend struct Settings;
  std::optional<boost::urls::url> proxy_;
  std::optional<Error> err_;
  std::optional<std::vector<Pattern>> bypass_;
};

// Load reads the two keys through the reader; without a reader the empty
// settings. A reader error comes back unchanged.
Result<Settings> Load(const base::Context& ctx, Reader* reader);

// Live gives a proxy function that loads the settings afresh for every
// request (errors wrapped as "proxy settings: ...").
ProxyFunc Live(std::shared_ptr<Reader> reader);

// Parse checks a proxy URL strictly: scheme http, https, socks5 or socks5h,
// a host, an optional port 1-65535, nothing after the authority but "/".
Result<boost::urls::url> Parse(std::string_view text);
// Validate: blank is fine, else the error of Parse.
Result<void> Validate(std::string_view text);
Result<void> ValidateNoProxy(std::string_view text);

// Redact shows a proxy URL with its password as "***".
std::string Redact(std::string_view text);

struct SplitResult {
  std::string url;
  std::string password;
};
// Split takes the password out of a proxy URL; Join puts one back.
SplitResult Split(std::string_view text);
std::string Join(std::string_view text, std::string_view password);

// IsLoopback: localhost, *.localhost, 127.0.0.0/8 and ::1 (also in brackets,
// with a trailing dot, or IPv4-mapped).
bool IsLoopback(std::string_view host);

// IsEnvVar: the name is one of the ten proxy variables, ignoring case.
bool IsEnvVar(std::string_view name);

// The ten proxy variable names.
const std::vector<std::string>& EnvVarNames();

// DefaultPort of a URL scheme: https and wss 443, socks5 and socks5h 1080,
// every other scheme 80.
std::string_view DefaultPort(std::string_view scheme);

// ParseNoProxy turns a bypass list into patterns; nullopt when it holds "*".
std::optional<std::vector<Pattern>> ParseNoProxy(std::string_view list);

}  // namespace orim::netproxy
