// The relay's request path: checks, the forwarded request, the refusals
// and the streamed answer.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include <boost/url/parse.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/strings.h"
#include "taskauth/taskauth.h"
#include "kelmomcp/kelmomcp.h"

namespace orim::kelmomcp {
namespace {

constexpr std::size_t kChunk = 32 << 10;  // read and flushed at a time
constexpr std::size_t kDrain = 64 << 10;  // read of an answer that is not relayed

// The states a refusal names, with the status of their plain-text form.
struct State {
  std::string_view reason;
  int status;
  std::string_view message;
};
constexpr State kStOff{"off", 503, "Orim MCP is turned off on Orim AI's Connectors page."};
constexpr State kStMisconfigured{"misconfigured", 503, "Orim MCP is misconfigured on this Orim AI (kelmo_mcp_url)."};
constexpr State kStSignedOut{"signed_out", 503,
                           "Orim MCP uses the owner's Orim account: ask the owner to sign in with their Orim account "
                           "in Orim AI (Settings \u203a Orim account)."};
constexpr State kStSigninRejected{
    "signin_rejected", 502,
    "Orim MCP did not accept this agent's Orim account sign-in: ask the owner to sign in with their Orim account "
    "again (Settings \u203a Orim account). (If they just signed in, Orim MCP may not be available for the account "
    "yet.)"};
constexpr State kStUnavailable{"unavailable", 502, "Orim MCP is unreachable right now; try again later."};

// The no-store header keeps a passing refusal from being cached and shown after its cause is gone.
void Plain(httpd::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  (void)w.Reply(status, text);
}

// Tells a JSON-RPC batch from a single message by the first character after white space.
// RequestIDs and RPCError both use it, so parsing and reply shape agree.
bool StartsArray(std::string_view body) {
  body = base::TrimSpace(body);
  return !body.empty() && body.front() == '[';
}

// One refusal: JSON-RPC errors for the request's ids, else plain text.
void RPCError(httpd::ResponseWriter& w, std::string_view method, std::string_view body, const State& st) {
  auto ids = detail::RequestIDs(method, body);
  // Without ids there is nothing to address a JSON-RPC error to, as with GET, DELETE or a body of
  // notifications alone. The HTTP status then carries the refusal; with ids the reply is a 200
  // holding the errors.
  if (ids.empty()) return Plain(w, st.status, st.message);
  // The message and reason are fixed texts; only the ids come from the
  // request, and they are its own JSON values written again.
  std::string tail;
  {
    json::Obj err{{"code", -32001}, {"message", std::string(st.message)},
                  {"data", json::Obj{{"reason", std::string(st.reason)}}}};
    tail = json::MarshalHTMLSafe(err).value_or("{}");
  }
  // The id is inserted as raw JSON: 7 gives "id":7, and a string id brings its own quotes along.
  auto reply = [&](const std::string& id) { return fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{}}})", id, tail); };
  std::string out;
  // A batch gets an array back even when only one of its messages had an id.
  if (StartsArray(body)) {
    std::vector<std::string> replies;
    for (const auto& id : ids) replies.push_back(reply(id));
    out = fmt::format("[{}]", fmt::join(replies, ","));
  } else {
    out = reply(ids.front());
  }
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  (void)w.Reply(200, out);
}

// Bounded, so a long error body cannot hold up the refusal: eight full 8 KiB reads reach the 64
// KiB limit. A read error just ends it, as the content is not used.
void Drain(outbound::Body& body) {
  char buf[8192];
  std::size_t total = 0;
  while (total < kDrain) {
    auto n = body.Read(std::span<char>(buf, std::min(sizeof buf, kDrain - total)));
    if (!n || *n == 0) return;
    total += *n;
  }
}

// Stream: the status and headers go out at once, then every chunk as it
// arrives, at most limit bytes in all.
void Stream(httpd::ResponseWriter& w, int status, outbound::Body& body, int64_t limit) {
  if (!w.WriteHeader(status)) return;
  std::string buf(kChunk, '\0');
  int64_t sent = 0;
  while (sent < limit) {
    // The last read is cut to what the limit leaves: with a limit of 40000 and full reads, 32768
    // bytes are asked for first and then 7232.
    const std::size_t want = static_cast<std::size_t>(std::min<int64_t>(kChunk, limit - sent));
    auto n = body.Read(std::span<char>(buf.data(), want));
    // The status has already gone out, so a read error can no longer become a refusal; it ends the
    // stream just as the end of the body does.
    if (!n || *n == 0) return;
    if (!w.Write(std::string_view(buf.data(), *n))) return;
    sent += static_cast<int64_t>(*n);
  }
}

// Copies only the named headers, with repeated values kept in order. Whatever else the run sends,
// its task secret included, stays behind unless a caller lists it.
void CopyHeaders(const httpd::Headers& from, outbound::Header& to, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    for (auto v : from.Values(name)) outbound::HeaderAdd(to, name, std::string(v));
  }
}

}  // namespace

namespace detail {

// Picks the messages that expect an answer, which need both a non-empty method and a non-null id.
// From [{"id":1,"method":"a"},{"method":"b"},{"id":2,"result":{}}] it gives just "1": the second
// is a notification, the third a response. A body that does not parse gives no ids, which leads
// RPCError to plain text.
std::vector<std::string> RequestIDs(std::string_view method, std::string_view body) {
  std::vector<std::string> ids;
  if (method != "POST" || body.empty()) return ids;
  auto v = json::ParseJSON(body);
  if (!v) return ids;
  std::vector<const json::Value*> msgs;
  if (StartsArray(body)) {
    const json::List* list = v->IfList();
    if (list == nullptr) return ids;
    for (const auto& m : *list) msgs.push_back(&m);
  } else {
    msgs.push_back(&*v);
  }
  for (const json::Value* m : msgs) {
    if (!m->IsObj()) continue;
    const json::Value* meth = m->Get("method");
    const json::Value* id = m->Get("id");
    if (meth == nullptr || !meth->IsString() || meth->Str().empty()) continue;
    if (id == nullptr || id->IsNull()) continue;
    // Kept as JSON text, so the number 1 and the string "1" remain distinct in the reply.
    auto text = json::MarshalHTMLSafe(*id);
    if (text) ids.push_back(std::move(*text));
  }
  return ids;
}

std::string TransportReason(const Error& err) {
  if (Is(err, kErrDeadlineExceeded) || outbound::IsTimeout(err)) return "timeout";
  if (Is(err, kErrCanceled)) return "cancelled";
  return "connection error";
}

// Lets the relay recognise a token later without keeping the token itself. The label keeps these
// digests apart from plain SHA-256 digests of the same token.
std::array<unsigned char, 32> KeyDigest(std::string_view token) {
  std::array<unsigned char, 32> out{};
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  static constexpr char kLabel[] = "kelmo-mcp";  // with its zero byte
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  // sizeof counts the terminating zero, so ten bytes go in for the nine-character label.
  EVP_DigestUpdate(md, kLabel, sizeof kLabel);
  EVP_DigestUpdate(md, token.data(), token.size());
  unsigned int n = 0;
  EVP_DigestFinal_ex(md, out.data(), &n);
  EVP_MD_CTX_free(md);
  return out;
}

}  // namespace detail

std::shared_ptr<Relay> NewRelay(std::string resource, std::shared_ptr<KeySource> keys,
                                std::function<bool(const std::string&)> allow,
                                std::function<bool(const base::Context&)> on, std::shared_ptr<Client> client,
                                netproxy::ProxyFunc proxy, base::LogFunc logf) {
  auto r = std::make_shared<Relay>();
  r->o.Resource = std::move(resource);
  r->o.Keys = std::move(keys);
  r->o.Allow = std::move(allow);
  r->o.On = std::move(on);
  // Stored before the client is made, because NewClient takes its copy from r->o.Proxy and the
  // parameter is moved from here.
  r->o.Proxy = std::move(proxy);
  // A client of our own never follows redirects and keeps no cookies.
  r->o.Client = client ? std::move(client) : NewClient(r->o.Proxy);
  r->o.Logf = std::move(logf);
  r->checkResource = CheckResource;
  return r;
}

httpd::Handler Relay::Handler() {
  // shared_from_this needs the relay to be owned by a shared_ptr, as NewRelay arranges; on a plain
  // object it throws.
  return [self = shared_from_this()](httpd::Request& req, httpd::ResponseWriter& w) { self->ServeHTTP(req, w); };
}

void Relay::logf(std::string_view line) const {
  if (o.Logf) {
    o.Logf(line);
  } else {
    base::StderrLine(line);
  }
}

// A blank token counts as signed out. Trimming also keeps stray line ends out of the Authorization
// header built from it.
std::optional<std::string> Relay::key(const base::Context& ctx) {
  if (!o.Keys) return std::nullopt;
  std::optional<std::string> tok = o.Keys->Key(ctx);
  if (!tok) return std::nullopt;
  std::string t(base::TrimSpace(*tok));
  if (t.empty()) return std::nullopt;
  return t;
}

// Only the latest outcome is kept, together with the digest of the token it belongs to. The digest
// is worked out before the lock to keep the locked part short.
void Relay::record(const std::string& token, std::string_view availability) {
  auto digest = detail::KeyDigest(token);
  std::lock_guard lock(mu_);
  last_ = std::string(availability);
  lastKey_ = digest;
  haveLast_ = true;
}

Status Relay::Status(const base::Context& ctx) {
  ::orim::kelmomcp::Status st;
  st.enabled = o.On ? o.On(ctx) : true;
  std::optional<std::string> tok = key(ctx);
  st.signed_in = tok.has_value();
  if (tok) {
    auto digest = detail::KeyDigest(*tok);
    std::lock_guard lock(mu_);
    // An outcome counts only for the token that produced it. After a new sign-in or a token
    // refresh the digests differ, and the state reads "unknown" until a request records one again.
    if (haveLast_ && CRYPTO_memcmp(lastKey_.data(), digest.data(), digest.size()) == 0) st.available = last_;
  }
  return st;
}

// The checks run in a fixed order: method, task secret, body, switch, resource, account key. The
// secret comes before the body, so an unknown caller cannot make the relay read up to MaxBody
// bytes. The body comes before the remaining checks because their refusals need its request ids.
void Relay::ServeHTTP(httpd::Request& req, httpd::ResponseWriter& w) {
  const std::string& method = req.method;
  if (method != "GET" && method != "POST" && method != "DELETE") {
    w.Header().Set("Allow", "GET, POST, DELETE");
    return Plain(w, 405, "method not allowed");
  }

  taskauth::Header secret_headers;
  for (auto name : {taskauth::kHeader, taskauth::kLegacyHeader}) {
    // Values under both header names are collected, and taskauth::Get picks the secret from them.
    for (auto v : req.headers.Values(name)) secret_headers[std::string(name)].emplace_back(v);
  }
  const std::string secret = taskauth::Get(secret_headers);
  // A missing Allow function refuses everyone, unlike a missing On function, which leaves the
  // service on.
  if (!o.Allow || secret.empty() || !o.Allow(secret)) return Plain(w, 401, "unknown task");

  std::string body;
  if (method == "POST") {
    auto b = req.ReadBody(MaxBody);
    if (!b) {
      if (Is(b.error(), httpd::kErrBodyTooLarge)) return Plain(w, 413, "request too large");
      return Plain(w, 400, "unreadable request");
    }
    body = std::move(*b);
  }

  // The request's own context: a run that goes away ends the upstream
  // request with it.
  const base::Context& ctx = req.Ctx();
  if (o.On && !o.On(ctx)) return RPCError(w, method, body, kStOff);
  // Checked on each request, before the account's token is fetched, so the token is not sent to a
  // resource that fails the check.
  if (auto r = checkResource ? checkResource(o.Resource) : Result<void>(Ok()); !r) {
    base::Logf(o.Logf, "kelmo mcp: {}", r.error().What());
    return RPCError(w, method, body, kStMisconfigured);
  }
  std::optional<std::string> key_text = key(ctx);
  if (!key_text) return RPCError(w, method, body, kStSignedOut);
  // The same token is used for sending and for recording the outcome, even if the key source hands
  // out a newer one in the meantime.
  const std::string& token = *key_text;
  // A request that cannot be built (no client, a resource that is no URL)
  // is refused without a log line: nothing was sent.
  if (!o.Client || !boost::urls::parse_uri(o.Resource)) return RPCError(w, method, body, kStUnavailable);

  // The incoming path and query are not forwarded: every request goes to
  // the resource itself, with only the MCP transport's own headers.
  outbound::Request up;
  up.Method = method;
  up.URL = o.Resource;
  // body is empty after this move; later refusals must read the ids from sent_body instead.
  up.Body = std::move(body);
  CopyHeaders(req.headers, up.Header,
              {"Content-Type", "Accept", "Mcp-Session-Id", "Mcp-Protocol-Version", "Last-Event-Id"});
  // The run's own Authorization header is not among the copied names, so this is the only
  // credential sent.
  outbound::HeaderSet(up.Header, "Authorization", "Bearer " + token);
  // The answer is passed on byte for byte and Content-Encoding is not among the headers returned,
  // so a compressed body would be unreadable to the run.
  outbound::HeaderSet(up.Header, "Accept-Encoding", "identity");
  outbound::HeaderSet(up.Header, "User-Agent", "orim-agent");
  // Kept for the refusal, which names the request's ids.
  const std::string_view sent_body = up.Body;

  // up is passed as a copy on purpose: sent_body points into up.Body and is still needed below, so
  // moving up here would leave it dangling.
  auto resp = o.Client->Do(ctx, up);
  if (!resp) {
    base::Logf(o.Logf, "kelmo mcp: upstream {} failed: {}", method, detail::TransportReason(resp.error()));
    return RPCError(w, method, sent_body, kStUnavailable);
  }
  // Closes the upstream body on each way out below, refusals and a broken stream included. It is
  // declared after resp and so runs before resp is destroyed.
  struct Closer {
    outbound::Body& b;
    ~Closer() { b.Close(); }
  } closer{resp->Body};

  const int status = resp->StatusCode;
  if (status == 401) {
    Drain(resp->Body);
    record(token, ::orim::kelmomcp::kSigninRejected);
    base::Logf(o.Logf, "kelmo mcp: upstream answered 401 (the account sign-in was not accepted)");
    return RPCError(w, method, sent_body, kStSigninRejected);
  }
  if (status == 403) {
    Drain(resp->Body);
    // A 403 has two meanings here. With insufficient_scope the token itself falls short, and a new
    // sign-in can help, so it is recorded as rejected. Any other 403 is reported as unavailable
    // and leaves the remembered outcome as it was.
    bool scope = false;
    auto it = resp->Header.find("Www-Authenticate");
    if (it != resp->Header.end()) {
      for (const auto& v : it->second) scope = scope || v.find("insufficient_scope") != std::string::npos;
    }
    if (scope) {
      record(token, ::orim::kelmomcp::kSigninRejected);
      base::Logf(o.Logf, "kelmo mcp: upstream answered 403 insufficient_scope (sign in again)");
      return RPCError(w, method, sent_body, kStSigninRejected);
    }
    base::Logf(o.Logf, "kelmo mcp: upstream answered 403 (access denied)");
    return RPCError(w, method, sent_body, kStUnavailable);
  }
  // Following a redirect would take the request away from the pinned resource, so it is refused
  // like an outage.
  if (status >= 300 && status <= 399) {
    Drain(resp->Body);
    base::Logf(o.Logf, "kelmo mcp: upstream answered a redirect ({}), not followed", status);
    return RPCError(w, method, sent_body, kStUnavailable);
  }
  // Other 4xx and 5xx answers are still relayed with their own status, but say nothing about the
  // sign-in: a 404 or 500 leaves the last outcome in place.
  if (status < 300) record(token, kOK);
  // These must be set before Stream, which sends the headers first. Upstream headers not named
  // here are dropped.
  for (auto name : {"Content-Type", "Mcp-Session-Id", "Mcp-Protocol-Version"}) {
    auto it = resp->Header.find(outbound::CanonicalHeaderKey(name));
    if (it == resp->Header.end()) continue;
    for (const auto& v : it->second) w.Header().Add(name, v);
  }
  w.Header().Set("Cache-Control", "no-store");
  Stream(w, status, resp->Body, MaxRelayed);
}

}  // namespace orim::kelmomcp
