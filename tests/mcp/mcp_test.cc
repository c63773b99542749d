/*
 * Drives a Server through in-process HTTP requests and compares its JSON-RPC replies, some byte
 * for byte. The two Server tests fill Options with a tool list and a call_tool callback, build a
 * Server from it and send raw bodies through Post. What the callback returns, or how often it ran,
 * then shows what reached the tool. The last test checks version negotiation without a server.
 */
#include <gtest/gtest.h>

#include "httpd/server.h"
#include "mcp/mcp.h"

namespace orim::mcp {
namespace {

// The Accept header names both types because a reply can be plain JSON or, as for tools/call, an
// event stream.
httpd::InProcessResponse Post(const Server& s, const std::string& body) {
  httpd::InProcessRequest r;
  r.method = "POST";
  r.target = "/";
  r.headers.Set("Content-Type", "application/json");
  r.headers.Set("Accept", "application/json, text/event-stream");
  r.body = body;
  return httpd::ServeInProcess([&s](httpd::Request& q, httpd::ResponseWriter& w) { s.Serve(q, w); }, std::move(r));
}

TEST(Server, ToolCallStreamsNotificationsBeforeTheResult) {
  Options o;
  o.name = "t";
  o.tools = {{"echo", "Echoes.", json::Obj{{"type", "object"}}}};
  // Echoes the arguments and _meta back, joined by "|", so the expected body below shows what the
  // callback received.
  o.call_tool = [](ToolCall& c) {
    EXPECT_TRUE(c.Notify("notifications/progress", json::Obj{{"progressToken", 1}, {"progress", 1}}));
    return TextResult(json::Marshal(c.Arguments()).value() + "|" + json::Marshal(c.Meta()).value(), false);
  };
  Server s(o);
  auto r = Post(s, R"({"jsonrpc":"2.0","id":"x","method":"tools/call","params":{"name":"echo","arguments":{"a":[1]},"_meta":{"progressToken":1}}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.body,
            "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"progressToken\":1,\"progress\":1}}\n\n"
            "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"x\",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"{\\\"a\\\":[1]}|{\\\"progressToken\\\":1}\"}],\"isError\":false}}\n\n");
  r = Post(s, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  EXPECT_EQ(r.body,
            R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"echo","description":"Echoes.","inputSchema":{"type":"object"}}]}})");
  // Without a tool name the call ends as a JSON-RPC error, so the code is read from the body.
  r = Post(s, R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{}})");
  EXPECT_EQ(json::ParseJSON(r.body).value().Val("error").Val("code").Int(), kInvalidParams);
  r = Post(s, R"({"jsonrpc":"2.0","id":null,"method":"ping"})");
  EXPECT_EQ(r.status, 400);
}

// Only a JSON-RPC 2.0 message is served: without its "jsonrpc":"2.0" it is
// an invalid request, answered with a null id and no tool run.
TEST(Server, AMessageWithoutItsVersionIsAnInvalidRequest) {
  int calls = 0;
  Options o;
  o.tools = {{"echo", "Echoes.", json::Obj{{"type", "object"}}}};
  o.call_tool = [&calls](ToolCall&) {
    ++calls;
    return TextResult("ran", false);
  };
  Server s(o);
  const std::string invalid = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})";
  // Each non-empty variant ends in its own comma, so the spliced body stays valid JSON and only
  // the version is wrong. The number 2.0 must fail like the string "1.0".
  for (std::string version : {"", R"("jsonrpc":"1.0",)", R"("jsonrpc":2.0,)", R"("jsonrpc":null,)"}) {
    auto r = Post(s, "{" + version + R"("id":1,"method":"tools/call","params":{"name":"echo"}})");
    EXPECT_EQ(r.status, 400) << version;
    EXPECT_EQ(r.body, invalid) << version;
  }
  EXPECT_EQ(calls, 0);
  auto r = Post(s, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(calls, 1);
}

TEST(Negotiate, Versions) {
  for (std::string_view v : kVersions) EXPECT_EQ(Negotiate(v), v);
  // Negotiate echoes each listed version, but answers this string with kLatestVersion instead of
  // an error.
  EXPECT_EQ(Negotiate("2025-11-26"), kLatestVersion);
  EXPECT_TRUE(KnownVersion(kDefaultVersion));
}

}  // namespace
}  // namespace orim::mcp
