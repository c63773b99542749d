// The MCP protocol layer: JSON-RPC 2.0 over stateless streamable HTTP, for
// a server that offers tools. One Server answers every POST of its endpoint
// on its own (no session: no Mcp-Session-Id is issued or needed, and no
// initialize has to come first). It checks the HTTP frame (POST only, the
// content type, the Accept list, the protocol-version header, a 4 MiB body
// cap), answers initialize, ping and tools/list itself (the tool list is
// encoded once), hands tools/call to its owner and answers every other
// method with "method not found" at once. A tools/call is answered as an
// event stream, so that notifications sent while the tool runs (progress)
// reach the client before the result. Notifications and responses from the
// client are accepted with 202 and an empty body.
//
// Request ids are kept as the JSON the client sent (numbers keep their
// text) and echoed unchanged.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "httpd/request.h"
#include "httpd/writer.h"
#include "json/json.h"
#include "mcp/jsonrpc.h"

namespace orim::mcp {

// The protocol versions this layer speaks, newest first.
inline constexpr std::array<std::string_view, 5> kVersions = {
    "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05", "2024-10-07"};
inline constexpr std::string_view kLatestVersion = kVersions[0];
// The version a request without an MCP-Protocol-Version header speaks.
inline constexpr std::string_view kDefaultVersion = "2025-03-26";
inline constexpr std::size_t kMaxBody = 4 << 20;

// JSON-RPC error codes.
using rpc::kInternalError;
using rpc::kInvalidParams;
using rpc::kInvalidRequest;
using rpc::kMethodNotFound;
using rpc::kParseError;

bool KnownVersion(std::string_view v);

struct Tool {
  std::string name;
  std::string description;
  json::Value input_schema;  // sent as it is
};

// One tools/call being served: its name, arguments and headers, and its
// answer, sent as server-sent events on the request's response.
class ToolCall {
 public:
  ToolCall(httpd::Request& req, httpd::ResponseWriter& w, std::string id, std::string name, json::Value args,
           json::Value meta);
  // Ends when the client drops the request or the server stops.
  const base::Context& Ctx() const;
  // The HTTP headers the call came with.
  const httpd::Headers& Headers() const;
  const std::string& Name() const { return name_; }
  // The "arguments" member as the client sent it (null when absent).
  const json::Value& Arguments() const { return args_; }
  // The "_meta" member of the parameters (null when absent).
  const json::Value& Meta() const { return meta_; }
  // Sends a notification to the client ahead of the result.
  Result<void> Notify(std::string_view method, json::Obj params);
  // Sends the result (or an error when it cannot be encoded).
  Result<void> Answer(const json::Obj& result);

 private:
  Result<void> Event(std::string_view data);
  httpd::Request& req_;
  httpd::ResponseWriter& w_;
  std::string id_, name_;
  json::Value args_, meta_;
};

// The result of a tools/call: one text item, marked as an error or not.
json::Obj TextResult(std::string_view text, bool is_error);

struct Options {
  std::string name;     // serverInfo
  std::string version;
  std::string instructions;
  std::vector<Tool> tools;  // in the order tools/list gives them
  // Answers a tools/call with its result object. Called on the request's
  // thread; it may block as long as the call lasts.
  std::function<json::Obj(ToolCall&)> call_tool;
  base::LogFunc log;
};

class Server {
 public:
  explicit Server(Options opts);
  // Serves one HTTP request of the endpoint.
  void Serve(httpd::Request& req, httpd::ResponseWriter& w) const;
  const Options& Opts() const { return opts_; }

 private:
  Options opts_;
  std::string tools_list_;  // the encoded result of tools/list
};

// The version an initialize asking for `requested` is answered with.
std::string_view Negotiate(std::string_view requested);

}  // namespace orim::mcp
