#include "mcp/jsonrpc.h"

#include <fmt/format.h>

namespace orim::mcp::rpc {

std::string Envelope(std::string_view id, std::string_view key, std::string_view body) {
  std::string out;
  out.reserve(id.size() + key.size() + body.size() + 32);
  out += R"({"jsonrpc":"2.0","id":)";
  out += id;
  out += ",\"";
  out += key;
  out += "\":";
  out += body;
  out += '}';
  return out;
}

std::string ErrorBody(int code, std::string_view message) {
  std::string out = fmt::format(R"({{"code":{},"message":)", code);
  json::AppendQuoted(out, message, false);
  out += '}';
  return out;
}

namespace {

Result<std::string> encode(const std::string_view* id, std::string_view method, const json::Value& params) {
  std::string out = R"({"jsonrpc":"2.0",)";
  if (id != nullptr) {
    out += R"("id":)";
    out += *id;
    out += ',';
  }
  out += R"("method":)";
  json::AppendQuoted(out, method, false);
  if (!params.IsNull()) {
    out += R"(,"params":)";
    TRY(json::AppendJSON(out, params));
  }
  out += '}';
  return out;
}

}  // namespace

Result<std::string> EncodeRequest(std::string_view id, std::string_view method, const json::Value& params) {
  return encode(&id, method, params);
}

Result<std::string> EncodeNotification(std::string_view method, const json::Value& params) {
  return encode(nullptr, method, params);
}

std::string Message::IDText() const {
  const json::Value* id = ID();
  return id == nullptr ? "null" : json::Marshal(*id).value_or("null");
}

Result<Message> Decode(std::string_view text) {
  auto parsed = json::ParseJSON(text);
  if (!parsed) return Error(kErrGeneric, "parse error", parsed.error()).WithDetail(kParseError);
  if (!parsed->IsObj()) return Error("invalid request: not one object").WithDetail(kInvalidRequest);
  const json::Value* version = parsed->Get("jsonrpc");
  if (version == nullptr || !version->IsString() || version->Str() != "2.0") {
    return Error("Invalid Request").WithDetail(kInvalidRequest);
  }
  return Message(std::move(*parsed));
}

}  // namespace orim::mcp::rpc
