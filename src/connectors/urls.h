// URL helpers of the connectors with the splitting rules of Python's
// urllib (which the stored URLs and the owner's messages follow), the
// address checks of OAuth endpoints and MCP servers, Python-compatible JSON
// reading, and the short form of texts for messages.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "json/json.h"
#include "netproxy/ip.h"
#include "outbound/outbound.h"

namespace orim::connectors {

// A refusal of the OAuth client: a message for the owner (also the error's
// text) and the HTTP status to answer with. A token endpoint's refusal also
// carries its error code.
inline constexpr ErrorKind kErrOAuth{"connectors: oauth error"};
struct OAuthErrorInfo {
  std::string Msg;
  int Status = 502;
  std::optional<std::string> Code;  // set for a token endpoint's refusal
};
Error OAuthError(std::string msg, int status = 502);
// TokenError from a token endpoint's error answer.
Error TokenError(std::string code, std::string_view description);

// short: control characters made spaces, trimmed, cut to n-1 characters
// and "…" when longer than n.
std::string Short(std::string_view text, size_t n);

struct SplitURL {
  std::string Scheme, Netloc, Path, Query, Fragment;
  // The unsplit form.
  std::string String() const;
  // The host name (lower-cased up to a zone, brackets removed); empty when
  // the URL names no host.
  std::string Hostname() const;
  // The port number, 0 when none is written; "invalid URL" unless it is
  // decimal digits below 65536.
  Result<int> Port() const;
  // The port as written after the host (empty when none).
  std::string PortText() const;
};
// urlsplit with Python's rules; "invalid URL" for unbalanced brackets or a
// bracketed host that is neither IPv6 nor of the "v" form.
Result<SplitURL> URLSplit(std::string_view url);
// The reference resolved against the base; the reference unchanged when
// either does not parse.
std::string URLJoin(std::string_view base, std::string_view ref);
struct Origin {
  std::string Scheme, Host;
  int Port = 0;
  bool operator==(const Origin&) const = default;
};
Result<Origin> URLOrigin(std::string_view url);

// Ordered key and value pairs of a query or a form.
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Percent-encoding of the UTF-8 bytes: letters, digits, "_.-~" and the
// bytes of `safe` are kept, every other byte is %XX (upper-case hex).
std::string PyQuote(std::string_view text, std::string_view safe);
// The pairs of a query split at "&" (empty pieces skipped, a piece without
// "=" has an empty value), names and values decoded by UnquotePlus.
Pairs ParseQSL(std::string_view query);
// "+" as a space, %XX escapes decoded, each run of invalid UTF-8 one U+FFFD.
std::string UnquotePlus(std::string_view text);
// The URL with its own query pairs followed by the given ones, each part
// percent-encoded with "/" kept; the fragment is dropped.
std::string WithQuery(std::string_view url, const Pairs& pairs);
// key=value pairs joined by "&", each part form-encoded (space as "+").
std::string FormEncode(const Pairs& pairs);

// A number as C's "%g" writes it (6 significant digits).
std::string PyG(double v);
// localhost, localhost. or a loopback address (brackets allowed, IPv4
// mapped into IPv6 read as IPv4).
bool IsLoopbackName(std::string_view host, bool present);

// Resolve looks up a host's addresses (the system resolver when unset).
using ResolveFunc = outbound::ResolveFunc;

Result<std::string> CheckURL(const json::Value& value, std::string_view label, bool allow_loopback);
Result<std::string> CheckTarget(const base::Context& ctx, const json::Value& value, std::string_view label,
                                bool allow_loopback, const ResolveFunc& resolve, bool proxied);
std::string Canonical(std::string_view url);
Result<void> CheckURLEntry(const json::Value& value);

// Python-compatible JSON reading: NaN, Infinity and -Infinity outside
// strings read as null; exactly one value ("extra data" otherwise).
Result<json::Value> PyLoads(std::string_view bytes);

// Discovery's URL forms.
std::string WellKnown(std::string_view url, std::string_view name);
std::string RootURL(std::string_view url, std::string_view path);
std::vector<std::string> ASMetadataURLs(std::string_view issuer);
bool Covers(std::string_view resource, std::string_view url);
// The parameters of the first Bearer challenge of a WWW-Authenticate value.
std::optional<std::map<std::string, std::string>> BearerParams(std::string_view header);

}  // namespace orim::connectors
