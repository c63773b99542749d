// The MCP client: the initialisation handshake, requests and
// notifications, and the tool listing, over one of two transports:
//
//   StdioTransport  newline-delimited JSON over a local server's standard
//                   input and output (the caller starts and ends the
//                   process; closing the transport closes the server's
//                   input first, its signal to exit)
//   HTTPTransport   streamable HTTP: every message is a POST that accepts
//                   JSON and event-stream answers; the session id of the
//                   initialize answer is kept and sent back, the agreed
//                   MCP-Protocol-Version is sent after initialize, no
//                   standalone GET stream is opened, a redirect is
//                   returned as the error it is (never followed), and
//                   closing a session sends DELETE (a 405 is fine).
//
// One client serves one caller at a time: requests go out one after the
// other. A request of the server that arrives while the client waits for
// an answer is answered at once (ping with an empty result, anything else
// with "method not found"); notifications are passed over.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "json/json.h"
#include "mcp/jsonrpc.h"
#include "mcp/mcp.h"
#include "outbound/outbound.h"

namespace orim::mcp {

// The server ended the connection: its output reached its end, or an
// HTTP answer ended without the response that was waited for.
inline constexpr ErrorKind kErrEOF{"mcp: the server closed the connection (EOF)"};
// The client was closed, or the server's input can no longer be written.
inline constexpr ErrorKind kErrClosed{"mcp: connection closed"};
// The server sent something that is not valid MCP.
inline constexpr ErrorKind kErrProtocol{"mcp: protocol error"};
// The server answered a request with a JSON-RPC error (detail: RPCError).
inline constexpr ErrorKind kErrRPC{"mcp: error answer"};

struct RPCError {
  int code = 0;
  std::string message;
  json::Value data;
};

// Carries whole JSON-RPC messages between the client and a server.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one encoded message; `method` names it in errors and is empty
  // for the client's answer to a request of the server.
  virtual Result<void> Send(const base::Context& ctx, std::string_view method, std::string body) = 0;
  // The next message of the server.
  virtual Result<rpc::Message> Receive(const base::Context& ctx) = 0;
  // The protocol version initialize agreed on.
  virtual void Agreed(std::string_view version) { (void)version; }
  // Ends the connection; later sends fail with kErrClosed.
  virtual void Close() = 0;
};

// Newline-delimited JSON over two pipe ends. The transport owns both
// descriptors. Close closes the server's input, calls `after_input_closed`
// (where the owner waits for the process and ends it) and then closes the
// server's output.
class StdioTransport final : public Transport {
 public:
  StdioTransport(int to_server, int from_server, std::function<void()> after_input_closed = {});
  ~StdioTransport() override;
  StdioTransport(const StdioTransport&) = delete;
  StdioTransport& operator=(const StdioTransport&) = delete;

  Result<void> Send(const base::Context& ctx, std::string_view method, std::string body) override;
  Result<rpc::Message> Receive(const base::Context& ctx) override;
  void Close() override;

  // The longest line the server may send.
  static constexpr size_t kMaxLine = 16u << 20;

 private:
  int in_, out_;
  std::function<void()> after_;
  std::string buf_;
  std::mutex close_mu_;
  bool closed_ = false;
};

struct HTTPOptions {
  std::string url;
  // Sent with every request (a name's case does not matter).
  std::map<std::string, std::string> headers;
  // The client whose transport carries the requests (proxy, guard, size
  // cap); none: a client with default options. Its redirect setting does
  // not apply: redirects are never followed.
  std::optional<outbound::Client> http;
};

class HTTPTransport final : public Transport {
 public:
  explicit HTTPTransport(HTTPOptions o);
  ~HTTPTransport() override;

  Result<void> Send(const base::Context& ctx, std::string_view method, std::string body) override;
  Result<rpc::Message> Receive(const base::Context& ctx) override;
  void Agreed(std::string_view version) override;
  void Close() override;

  // The status of every answer to a POST, in the order they came.
  std::vector<int> Statuses() const;
  const std::string& SessionID() const { return session_; }

 private:
  struct Stream;
  outbound::Request newRequest(std::string method) const;
  void record(int status);
  Result<void> fill(const base::Context& ctx);

  HTTPOptions o_;
  outbound::Transport rt_;
  std::vector<std::string> secrets_;  // header values kept out of errors
  std::string session_, version_;
  std::unique_ptr<Stream> stream_;  // the answer being read
  bool closed_ = false;
  mutable std::mutex mu_;
  std::vector<int> statuses_;
};

struct Implementation {
  std::string name = "orim-agent";
  std::string version = "1";
};

struct InitializeResult {
  std::string protocol_version;
  json::Value capabilities;
  Implementation server_info;
  std::string instructions;
};

struct ToolPage {
  std::vector<Tool> tools;
  std::string next_cursor;  // empty: the last page
};

class Client {
 public:
  explicit Client(Transport& t, Implementation info = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // initialize, then notifications/initialized. A server that answers
  // with a protocol version this client does not speak is refused.
  Result<InitializeResult> Initialize(const base::Context& ctx);
  // One request and the result of its answer; an error answer fails with
  // kErrRPC ("server error: " and the server's message).
  Result<json::Value> Call(const base::Context& ctx, std::string_view method, json::Value params);
  Result<void> Notify(const base::Context& ctx, std::string_view method, json::Value params);
  // One page of tools/list (an empty cursor asks for the first).
  Result<ToolPage> ListTools(const base::Context& ctx, std::string_view cursor);
  // Ends the session (idempotent).
  void Close();

 private:
  Result<void> answerServer(const base::Context& ctx, const rpc::Message& req);

  Transport& t_;
  Implementation info_;
  int64_t next_id_ = 0;
  bool closed_ = false;
};

}  // namespace orim::mcp
