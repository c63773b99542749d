// JSON-RPC 2.0 messages as MCP carries them: the encoded texts both sides
// send and the decoding of one received message. The server and the
// client of this module share them.
//
// Ids are handled as the JSON text they were sent as (a number keeps its
// text), so an answer echoes its request's id byte for byte.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json.h"

namespace orim::mcp::rpc {

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// {"jsonrpc":"2.0","id":<id>,"<key>":<body>} with `id` and `body` as JSON
// texts; `key` is "result" or "error".
std::string Envelope(std::string_view id, std::string_view key, std::string_view body);
// The error member {"code":…,"message":…}.
std::string ErrorBody(int code, std::string_view message);
// A request; `params` is left out when null.
Result<std::string> EncodeRequest(std::string_view id, std::string_view method, const json::Value& params);
// A notification; `params` is left out when null.
Result<std::string> EncodeNotification(std::string_view method, const json::Value& params);

// One received message (an object), read through its members.
class Message {
 public:
  Message() = default;
  explicit Message(json::Value v) : v_(std::move(v)) {}

  const json::Value& Value() const { return v_; }
  // The members as sent; null when absent.
  const json::Value* ID() const { return v_.Get("id"); }
  const json::Value* Method() const { return v_.Get("method"); }
  const json::Value& Params() const { return v_.Val("params"); }
  const json::Value& Result() const { return v_.Val("result"); }
  const json::Value* ErrorMember() const { return v_.Get("error"); }
  // The id as JSON text ("null" when absent).
  std::string IDText() const;
  // An answer to a request: an id and no method.
  bool IsResponse() const { return ID() != nullptr && Method() == nullptr; }
  // A request of the peer: an id and a method.
  bool IsRequest() const { return ID() != nullptr && Method() != nullptr; }

 private:
  json::Value v_;
};

// Decodes one message. Text that is not JSON fails with the code
// kParseError as the error's detail (an int), JSON that is not one object,
// or one without "jsonrpc":"2.0", with kInvalidRequest.
Result<Message> Decode(std::string_view text);

}  // namespace orim::mcp::rpc
