/*
 * Serves an MCP endpoint one HTTP request at a time, from the header checks to the reply. Serve
 * first checks the HTTP frame and refuses it in plain text; once the body is read, errors go out
 * as JSON-RPC envelopes instead. initialize, ping and tools/list get one JSON reply, while
 * tools/call goes through a ToolCall, whose first event turns the response into an event stream.
 * The server's state is its options and the tool list encoded in the constructor, and serving a
 * request changes neither.
 */
#include "mcp/mcp.h"

#include <utility>

#include "base/strings.h"

namespace orim::mcp {

namespace {

// The media type of a header value item: before any ';', trimmed, lower case.
std::string MediaType(std::string_view item) {
  // "Application/JSON; charset=utf-8" comes out as "application/json", so callers compare against
  // lower-case literals without parameters.
  if (auto semi = item.find(';'); semi != std::string_view::npos) item = item.substr(0, semi);
  return base::ToLowerASCII(base::TrimSpace(item));
}

// Whether the Accept header lists both answer forms of the endpoint (a
// wildcard counts for the types it covers).
bool AcceptsBoth(const httpd::Headers& h) {
  bool json = false, sse = false;
  for (std::string_view v : h.Values("Accept")) {
    for (const std::string& item : base::Split(v, ",")) {
      std::string t = MediaType(item);
      if (t == "*/*") json = sse = true;
      if (t == "application/json" || t == "application/*") json = true;
      if (t == "text/event-stream" || t == "text/*") sse = true;
    }
  }
  return json && sse;
}

using rpc::Envelope;
using rpc::ErrorBody;

// `id` goes into the envelope as JSON text, so a string id must still carry its quotes, and "null"
// stands for an id that is not known.
void ReplyRPCError(httpd::ResponseWriter& w, int status, std::string_view id, int code, std::string_view msg) {
  (void)httpd::ReplyJSON(w, status, Envelope(id, "error", ErrorBody(code, msg)));
}

void Plain(httpd::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  (void)w.Reply(status, text);
}


}  // namespace

// The request and the writer are held by reference and must outlive the call; the id, name and
// values are owned.
ToolCall::ToolCall(httpd::Request& req, httpd::ResponseWriter& w, std::string id, std::string name,
                   json::Value args, json::Value meta)
    : req_(req), w_(w), id_(std::move(id)), name_(std::move(name)), args_(std::move(args)),
      meta_(std::move(meta)) {}

const base::Context& ToolCall::Ctx() const { return req_.Ctx(); }
const httpd::Headers& ToolCall::Headers() const { return req_.headers; }

Result<void> ToolCall::Notify(std::string_view method, json::Obj params) {
  std::string data = TRY(rpc::EncodeNotification(method, json::Value(std::move(params))));
  return Event(data);
}

Result<void> ToolCall::Answer(const json::Obj& result) {
  std::string body;
  // A result that cannot be encoded still produces an answer under the same id, so the client is
  // not left waiting for it.
  if (auto r = json::Marshal(result)) {
    body = Envelope(id_, "result", *r);
  } else {
    body = Envelope(id_, "error", ErrorBody(kInternalError, "the tool result could not be encoded"));
  }
  return Event(body);
}

Result<void> ToolCall::Event(std::string_view data) {
  // Whichever of Notify and Answer comes first opens the stream, so a tool that sends no
  // notification is answered as an event stream too.
  if (!w_.Started()) TRY(w_.StartSSE());
  return w_.SendEvent(httpd::SSEEvent{.event = "message", .data = std::string(data), .id = {}, .retry_ms = {}});
}

bool KnownVersion(std::string_view v) {
  for (std::string_view k : kVersions) {
    if (k == v) return true;
  }
  return false;
}

std::string_view Negotiate(std::string_view requested) {
  for (std::string_view k : kVersions) {
    // Returns the table's own entry, not `requested`, so the view stays valid after the request is
    // gone. "2024-11-05" is answered with itself, an unknown "1999-01-01" with kLatestVersion.
    if (k == requested) return k;
  }
  return kLatestVersion;
}

json::Obj TextResult(std::string_view text, bool is_error) {
  return json::Obj{{"content", json::List{json::Obj{{"type", "text"}, {"text", text}}}}, {"isError", is_error}};
}

Server::Server(Options opts) : opts_(std::move(opts)) {
  json::List tools;
  tools.reserve(opts_.tools.size());
  // Reads opts_.tools, since the parameter was moved from in the initializer list.
  for (const Tool& t : opts_.tools) {
    tools.push_back(json::Obj{{"name", t.name}, {"description", t.description}, {"inputSchema", t.input_schema}});
  }
  auto enc = json::Marshal(json::Obj{{"tools", std::move(tools)}});
  tools_list_ = enc ? *enc : R"({"tools":[]})";
}

void Server::Serve(httpd::Request& req, httpd::ResponseWriter& w) const {
  if (req.method != "POST") {
    w.Header().Set("Allow", "POST");
    return Plain(w, 405, "method not allowed: this endpoint takes POST only");
  }
  if (!AcceptsBoth(req.headers)) {
    return Plain(w, 400, "Accept must list application/json and text/event-stream");
  }
  if (MediaType(req.headers.Get("Content-Type")) != "application/json") {
    return Plain(w, 415, "Content-Type must be application/json");
  }
  std::string_view version = kDefaultVersion;
  if (auto v = req.headers.Find("MCP-Protocol-Version")) {
    version = base::TrimSpace(*v);
    if (!KnownVersion(version)) {
      return Plain(w, 400, fmt::format("unsupported MCP-Protocol-Version: {}", version));
    }
  }
  auto body = req.ReadBody(kMaxBody);
  if (!body) {
    // The int detail of a body error is used as the HTTP status; below, the int detail of a Decode
    // error is a JSON-RPC code. The two must not be mixed.
    const int* st = body.error().Detail<int>();
    return Plain(w, st ? *st : 400, body.error().Message());
  }
  auto msg = rpc::Decode(*body);
  if (!msg) {
    const int* code = msg.error().Detail<int>();
    return ReplyRPCError(w, 400, "null", code ? *code : kParseError, msg.error().Message());
  }
  const json::Value* method = msg->Method();
  const json::Value* idv = msg->ID();
  if (idv == nullptr || method == nullptr) {
    // A notification, or the client's answer to a request of ours.
    if (method != nullptr && !method->IsString()) {
      return ReplyRPCError(w, 400, "null", kInvalidRequest, "invalid request: method must be a string");
    }
    return (void)w.Reply(202, "");
  }
  std::string id = msg->IDText();
  // An id that is present but null, a boolean, a list or an object is refused here. Past this
  // check `method` is a string, which the dereference of IfString relies on.
  if (!method->IsString() || !(idv->IsString() || idv->IsNumber())) {
    return ReplyRPCError(w, 400, id, kInvalidRequest, "invalid request");
  }
  const std::string& m = *method->IfString();
  const json::Value& params = msg->Params();

  if (m == "tools/call") {
    const json::Value* name = params.Get("name");
    if (name == nullptr || !name->IsString()) {
      // From here on a JSON-RPC error travels with status 200: the HTTP exchange worked, only the
      // call in it failed.
      return ReplyRPCError(w, 200, id, kInvalidParams, "invalid params: tools/call needs a tool name");
    }
    ToolCall call(req, w, id, std::string(name->Str()), params.Val("arguments"), params.Val("_meta"));
    json::Obj result = opts_.call_tool ? opts_.call_tool(call) : TextResult("no tools", true);
    // A failed answer is only logged, since the event stream may already have begun and no other
    // reply can follow.
    if (auto r = call.Answer(result); !r) {
      base::Logf(opts_.log, "mcp: answering tools/call {}: {}", name->Str(), r.error().Message());
    }
    return;
  }
  if (m == "initialize") {
    std::string_view requested = params.Val("protocolVersion").Str();
    json::Obj result{{"protocolVersion", Negotiate(requested)},
                     {"capabilities", json::Obj{{"tools", json::Obj{{"listChanged", true}}}}},
                     {"serverInfo", json::Obj{{"name", opts_.name}, {"version", opts_.version}}}};
    if (!opts_.instructions.empty()) result.Add("instructions", opts_.instructions);
    return (void)httpd::ReplyJSON(w, 200, Envelope(id, "result", json::Marshal(result).value_or("{}")));
  }
  if (m == "tools/list") return (void)httpd::ReplyJSON(w, 200, Envelope(id, "result", tools_list_));
  if (m == "ping") return (void)httpd::ReplyJSON(w, 200, Envelope(id, "result", "{}"));
  (void)version;
  ReplyRPCError(w, 200, id, kMethodNotFound, fmt::format("method not found: {}", m));
}

}  // namespace orim::mcp
