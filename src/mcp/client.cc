#include "mcp/client.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "base/wait.h"

namespace orim::mcp {

namespace {

// At most the first n bytes of a text for an error message, cut at a
// character boundary.
std::string clip(std::string_view s, size_t n) {
  if (s.size() <= n) return base::ToValidUTF8(s);
  size_t i = 0;
  while (i < s.size()) {
    size_t next = i + base::DecodeRune(s, i).size;
    if (next > n) break;
    i = next;
  }
  return base::ToValidUTF8(s.substr(0, i)) + "…";
}

Result<rpc::Message> decodeFromServer(std::string_view text) {
  auto m = rpc::Decode(text);
  if (!m) return Error(kErrProtocol, "invalid message from the server: " + clip(base::TrimSpace(text), 200));
  return m;
}

// The first bytes of a body (what could be read), the rest dropped.
std::string readHead(outbound::Response& resp, size_t n) {
  std::string out;
  char chunk[4096];
  while (out.size() < n) {
    auto r = resp.Body.Read(std::span<char>(chunk, std::min(sizeof chunk, n - out.size())));
    if (!r || *r == 0) break;
    out.append(chunk, *r);
  }
  resp.Body.Close();
  return out;
}

std::string mediaType(std::string_view v) {
  if (auto semi = v.find(';'); semi != std::string_view::npos) v = v.substr(0, semi);
  return base::ToLowerASCII(base::TrimSpace(v));
}

}  // namespace

// ---- standard input and output

StdioTransport::StdioTransport(int to_server, int from_server, std::function<void()> after_input_closed)
    : in_(to_server), out_(from_server), after_(std::move(after_input_closed)) {}

StdioTransport::~StdioTransport() { Close(); }

Result<void> StdioTransport::Send(const base::Context& ctx, std::string_view, std::string body) {
  {
    std::lock_guard l(close_mu_);
    if (closed_) return Error(kErrClosed, "the connection is closed");
  }
  body += '\n';
  size_t off = 0;
  while (off < body.size()) {
    TRY(base::WaitFD(ctx, in_, POLLOUT));
    ssize_t n = ::write(in_, body.data() + off, body.size() - off);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error(kErrClosed, "write to the server: " + base::ErrnoText(errno));
    }
    off += static_cast<size_t>(n);
  }
  return Ok();
}

Result<rpc::Message> StdioTransport::Receive(const base::Context& ctx) {
  size_t scanned = 0;
  for (;;) {
    if (auto nl = buf_.find('\n', scanned); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      scanned = 0;
      if (base::TrimSpace(line).empty()) continue;
      return decodeFromServer(line);
    }
    scanned = buf_.size();
    if (buf_.size() > kMaxLine) return Error(kErrProtocol, "the server sent a line longer than 16 MiB");
    {
      std::lock_guard l(close_mu_);
      if (closed_) return Error(kErrClosed, "the connection is closed");
    }
    TRY(base::WaitFD(ctx, out_, POLLIN));
    char chunk[65536];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return Error(kErrEOF, "read from the server: " + base::ErrnoText(errno));
    if (n == 0) return Error(kErrEOF, "the server closed its output (EOF)");
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

void StdioTransport::Close() {
  {
    std::lock_guard l(close_mu_);
    if (closed_) return;
    closed_ = true;
  }
  // Closing its input asks the server to stop; the owner then waits for
  // the process and ends what is left of it.
  if (in_ >= 0) ::close(in_);
  in_ = -1;
  if (after_) after_();
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

// ---- streamable HTTP

// The answer of the last POST, read as far as the client needed: a JSON
// body (read whole) or an event stream (read event by event).
struct HTTPTransport::Stream {
  outbound::Response resp;
  bool sse = false;
  bool done = false;
  std::optional<Error> failure;
  std::deque<rpc::Message> ready;
  std::string body;  // JSON: everything so far; SSE: the unfinished line
  std::string data, event;
  bool has_data = false;

  void endEvent() {
    if (has_data && (event.empty() || event == "message") && !base::TrimSpace(data).empty()) {
      push(data);
    }
    data.clear();
    event.clear();
    has_data = false;
  }
  void push(std::string_view text) {
    auto m = decodeFromServer(text);
    if (m) {
      ready.push_back(std::move(*m));
    } else if (!failure) {
      failure = m.error();
    }
  }
  void line(std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.empty()) return endEvent();
    if (l[0] == ':') return;
    size_t colon = l.find(':');
    std::string_view field = l.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : l.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    if (field == "data") {
      if (has_data) data += '\n';
      data += value;
      has_data = true;
    } else if (field == "event") {
      event = value;
    }
  }
  void feed(std::string_view chunk) {
    if (!sse) {
      body.append(chunk);
      return;
    }
    body.append(chunk);
    size_t start = 0;
    for (size_t nl; (nl = body.find('\n', start)) != std::string::npos; start = nl + 1) {
      line(std::string_view(body).substr(start, nl - start));
    }
    body.erase(0, start);
    if (body.size() + data.size() > StdioTransport::kMaxLine) {
      failure = Error(kErrProtocol, "the server sent an event longer than 16 MiB");
    }
  }
  void finish() {
    done = true;
    resp.Body.Close();
    if (sse) {
      if (!body.empty()) line(body);
      endEvent();
      return;
    }
    auto v = json::ParseJSON(body);
    if (v && v->IsList()) {
      // A batch of messages.
      for (const json::Value& m : *v->IfList()) {
        if (m.IsObj()) ready.emplace_back(m);
      }
      return;
    }
    push(body);
  }
};

HTTPTransport::HTTPTransport(HTTPOptions o) : o_(std::move(o)) {
  if (!o_.http) o_.http = outbound::New(outbound::Options{});
  // One round trip per message: a redirect comes back as it came.
  rt_ = o_.http->Transport();
  for (const auto& [k, v] : o_.headers) {
    if (!v.empty()) secrets_.push_back(v);
  }
}

HTTPTransport::~HTTPTransport() { Close(); }

void HTTPTransport::record(int status) {
  std::lock_guard l(mu_);
  statuses_.push_back(status);
}

std::vector<int> HTTPTransport::Statuses() const {
  std::lock_guard l(mu_);
  return statuses_;
}

void HTTPTransport::Agreed(std::string_view version) { version_ = std::string(version); }

outbound::Request HTTPTransport::newRequest(std::string method) const {
  outbound::Request req;
  req.Method = std::move(method);
  req.URL = o_.url;
  for (const auto& [k, v] : o_.headers) outbound::HeaderSet(req.Header, k, v);
  if (!session_.empty()) outbound::HeaderSet(req.Header, "Mcp-Session-Id", session_);
  if (!version_.empty()) outbound::HeaderSet(req.Header, "MCP-Protocol-Version", version_);
  return req;
}

Result<void> HTTPTransport::Send(const base::Context& ctx, std::string_view method, std::string body) {
  if (closed_) return Error(kErrClosed, "the connection is closed");
  // An answer to a request of the server goes out while the stream that
  // carried the request is still being read; any other message starts a
  // new exchange.
  const bool answer = method.empty();
  if (!answer) stream_.reset();
  outbound::Request req = newRequest("POST");
  req.Body = std::move(body);
  outbound::HeaderSet(req.Header, "Content-Type", "application/json");
  outbound::HeaderSet(req.Header, "Accept", "application/json, text/event-stream");
  auto resp = rt_.RoundTrip(ctx, req);
  if (!resp) return outbound::RedactWith(resp.error(), secrets_);
  record(resp->StatusCode);
  const std::string name = method.empty() ? "the answer" : std::string(method);
  if (resp->StatusCode < 200 || resp->StatusCode >= 300) {
    std::string text = clip(base::TrimSpace(readHead(*resp, 4096)), 200);
    return Error(kErrProtocol,
                 fmt::format("{} answered HTTP {}{}", name, resp->StatusCode, text.empty() ? "" : ": " + text))
        .WithDetail(resp->StatusCode);
  }
  if (method == "initialize") session_ = outbound::HeaderGet(resp->Header, "Mcp-Session-Id");
  if (answer) {
    resp->Body.Close();
    return Ok();
  }
  auto s = std::make_unique<Stream>();
  const std::string type = mediaType(outbound::HeaderGet(resp->Header, "Content-Type"));
  if (resp->StatusCode == 202 || resp->ContentLength == 0) {
    resp->Body.Close();
    s->done = true;
  } else if (type == "text/event-stream") {
    s->sse = true;
  } else if (type != "application/json") {
    resp->Body.Close();
    s->done = true;
    s->failure = Error(kErrProtocol, fmt::format("{} answered with the content type {}", name, base::Quote(type)));
  }
  s->resp = std::move(*resp);
  stream_ = std::move(s);
  return Ok();
}

Result<void> HTTPTransport::fill(const base::Context& ctx) {
  Stream& s = *stream_;
  char chunk[65536];
  while (s.ready.empty() && !s.failure && !s.done) {
    TRY(ctx.Err());
    auto n = s.resp.Body.Read(chunk);
    if (!n) {
      s.failure = outbound::RedactWith(n.error(), secrets_);
      break;
    }
    if (*n == 0) {
      s.finish();
      break;
    }
    s.feed(std::string_view(chunk, *n));
  }
  return Ok();
}

Result<rpc::Message> HTTPTransport::Receive(const base::Context& ctx) {
  if (closed_) return Error(kErrClosed, "the connection is closed");
  if (stream_) {
    TRY(fill(ctx));
    if (!stream_->ready.empty()) {
      rpc::Message m = std::move(stream_->ready.front());
      stream_->ready.pop_front();
      return m;
    }
    if (stream_->failure) return *stream_->failure;
  }
  return Error(kErrEOF, "the server's answer ended before the response (EOF)");
}

void HTTPTransport::Close() {
  if (closed_) return;
  closed_ = true;
  stream_.reset();
  if (session_.empty()) return;
  // The session ends with a DELETE; a server that does not offer that
  // answers 405, which is as good.
  outbound::Request req = newRequest("DELETE");
  auto [ctx, cancel] = base::Context().WithTimeout(std::chrono::seconds(5));
  // Its status is not recorded: the statuses tell how the exchanges
  // went, and a failed exchange must not be named by the closing's answer.
  if (auto r = rt_.RoundTrip(ctx, req)) r->Body.Close();
  cancel();
  session_.clear();
}

// ---- the client

Client::Client(Transport& t, Implementation info) : t_(t), info_(std::move(info)) {}

Client::~Client() { Close(); }

void Client::Close() {
  if (closed_) return;
  closed_ = true;
  t_.Close();
}

Result<void> Client::answerServer(const base::Context& ctx, const rpc::Message& req) {
  const std::string id = req.IDText();
  std::string body = req.Method()->Str() == "ping"
                         ? rpc::Envelope(id, "result", "{}")
                         : rpc::Envelope(id, "error", rpc::ErrorBody(rpc::kMethodNotFound, "method not found"));
  return t_.Send(ctx, "", std::move(body));
}

Result<json::Value> Client::Call(const base::Context& ctx, std::string_view method, json::Value params) {
  if (closed_) return Error(kErrClosed, "the connection is closed");
  const std::string id = std::to_string(++next_id_);
  TRY(t_.Send(ctx, method, TRY(rpc::EncodeRequest(id, method, params))));
  for (;;) {
    rpc::Message m = TRY(t_.Receive(ctx));
    if (m.IsRequest()) {
      TRY(answerServer(ctx, m));
      continue;
    }
    if (!m.IsResponse() || m.IDText() != id) continue;  // a notification, or an answer to someone else
    if (const json::Value* e = m.ErrorMember()) {
      RPCError re{static_cast<int>(e->Val("code").Int().value_or(0)), std::string(e->Val("message").Str()),
                  e->Val("data")};
      std::string text = re.message.empty() ? json::Marshal(*e).value_or("error") : re.message;
      return Error(kErrRPC, "server error: " + text).WithDetail(std::move(re));
    }
    if (m.Value().Get("result") == nullptr) return Error(kErrProtocol, fmt::format("{}: an answer without a result", method));
    return m.Result();
  }
}

Result<void> Client::Notify(const base::Context& ctx, std::string_view method, json::Value params) {
  if (closed_) return Error(kErrClosed, "the connection is closed");
  return t_.Send(ctx, method, TRY(rpc::EncodeNotification(method, params)));
}

Result<InitializeResult> Client::Initialize(const base::Context& ctx) {
  json::Obj params{{"protocolVersion", kLatestVersion},
                   {"capabilities", json::Obj{}},
                   {"clientInfo", json::Obj{{"name", info_.name}, {"version", info_.version}}}};
  json::Value r = TRY(Call(ctx, "initialize", std::move(params)));
  const json::Value* v = r.Get("protocolVersion");
  if (!r.IsObj() || v == nullptr || !v->IsString()) {
    return Error(kErrProtocol, "initialize: the answer has no protocolVersion");
  }
  if (!KnownVersion(v->Str())) {
    return Error(kErrProtocol, fmt::format("initialize: the server's protocol version {} is not supported", v->Str()));
  }
  InitializeResult out;
  out.protocol_version = std::string(v->Str());
  out.capabilities = r.Val("capabilities");
  out.server_info.name = std::string(r.Val("serverInfo").Val("name").Str());
  out.server_info.version = std::string(r.Val("serverInfo").Val("version").Str());
  out.instructions = std::string(r.Val("instructions").Str());
  t_.Agreed(out.protocol_version);
  TRY(Notify(ctx, "notifications/initialized", json::Value()));
  return out;
}

Result<ToolPage> Client::ListTools(const base::Context& ctx, std::string_view cursor) {
  json::Obj params;
  if (!cursor.empty()) params.Add("cursor", cursor);
  json::Value r = TRY(Call(ctx, "tools/list", std::move(params)));
  const json::List* tools = r.Val("tools").IfList();
  if (tools == nullptr) return Error(kErrProtocol, "tools/list: the answer has no tools");
  ToolPage page;
  page.tools.reserve(tools->size());
  for (const json::Value& t : *tools) {
    page.tools.push_back(
        Tool{std::string(t.Val("name").Str()), std::string(t.Val("description").Str()), t.Val("inputSchema")});
  }
  page.next_cursor = std::string(r.Val("nextCursor").Str());
  return page;
}

}  // namespace orim::mcp
