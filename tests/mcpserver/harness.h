// Requests against the MCP server, in-process or over a listener.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_core.h"
#include "httpd/server.h"
#include "mcpserver/server.h"

namespace orim::mcpserver::testing {

// The curl and node command lines in the tests spell this value out as main-secret, so a change
// here must be made there too.
inline constexpr std::string_view kSecret = "main-secret";

// The standard output (and error) of a shell command.
inline std::string Capture(const std::string& cmd) {
  // If the shell can't be started the result is "", the same as for a silent command. The exit
  // status is dropped, so callers judge by the text alone.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p != nullptr) ::pclose(p);
  return out;
}

struct Fixture : ::testing::Test {
  std::shared_ptr<FakeCore> core = std::make_shared<FakeCore>();
  std::mutex log_mu;
  std::vector<std::string> logs;
  Options opts;
  // Declared last, so it is destroyed first, while the core, the log and its mutex that the Logf
  // callback uses still exist.
  std::unique_ptr<Server> srv;

  Fixture() {
    core->AddRun(std::string(kSecret), MainChat(1));
    opts.Core = core;
    opts.Logf = [this](std::string_view l) {
      std::lock_guard g(log_mu);
      logs.emplace_back(l);
    };
  }
  Server& S() {
    // Built on first use from a snapshot of the moment: a test must change opts before its first
    // request, and threads must not race to make the first call.
    if (!srv) srv = New(opts);
    return *srv;
  }
  std::vector<std::string> Logs() {
    std::lock_guard g(log_mu);
    return logs;
  }

  httpd::InProcessResponse Raw(const std::string& method, const std::string& target, httpd::Headers h,
                               std::string body = "", base::Context ctx = {}) {
    httpd::InProcessRequest r;
    r.method = method;
    r.target = target;
    r.headers = std::move(h);
    r.body = std::move(body);
    r.ctx = ctx;
    return httpd::ServeInProcess(S().Handler(), std::move(r));
  }
  static httpd::Headers MCPHeaders(std::string_view secret = kSecret) {
    httpd::Headers h;
    h.Set("Host", "127.0.0.1:7777");
    h.Set("Content-Type", "application/json");
    h.Set("Accept", "application/json, text/event-stream");
    // An empty secret leaves the header off altogether instead of sending it blank.
    if (!secret.empty()) h.Set("X-Orim-Agent-Task", secret);
    return h;
  }
  httpd::InProcessResponse Post(const std::string& body, std::string_view secret = kSecret) {
    return Raw("POST", "/mcp", MCPHeaders(secret), body);
  }
  // The JSON messages of an answer: the body, or each event's data.
  static std::vector<json::Value> Messages(const httpd::InProcessResponse& r) {
    std::vector<json::Value> out;
    if (r.headers.Get("Content-Type").starts_with("text/event-stream")) {
      size_t pos = 0;
      while ((pos = r.body.find("data: ", pos)) != std::string::npos) {
        // Each event's data is taken to be one line; 6 is the length of "data: ". If the last line
        // has no newline, end is npos: substr takes the rest and the next find ends the loop.
        size_t end = r.body.find('\n', pos);
        out.push_back(json::ParseJSON(r.body.substr(pos + 6, end - pos - 6)).value());
        pos = end;
      }
    } else if (auto v = json::ParseJSON(r.body)) {
      out.push_back(*v);
    }
    return out;
  }
  // tools/call: the result's text and error flag.
  std::pair<std::string, bool> Tool(const std::string& name, const std::string& args,
                                    std::string_view secret = kSecret) {
    return ToolOn(S().Handler(), name, args, secret);
  }
  // The same against any server's handler.
  static std::pair<std::string, bool> ToolOn(const httpd::Handler& h, const std::string& name,
                                             const std::string& args, std::string_view secret = kSecret) {
    httpd::InProcessRequest r;
    r.method = "POST";
    r.target = "/mcp";
    r.headers = MCPHeaders(secret);
    // Both parts are pasted in unescaped: args must already be JSON text, such as {"prompt":"p"},
    // and name must need no escaping.
    r.body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + name + R"(","arguments":)" +
             args + "}}";
    auto resp = httpd::ServeInProcess(h, std::move(r));
    auto msgs = Messages(resp);
    if (msgs.empty()) return {"<no answer: " + resp.body + ">", true};
    // Progress notifications may come before the result, so the answer is the last message.
    const json::Value& res = msgs.back().Val("result");
    return {std::string(res.Val("content").IfList() ? (*res.Val("content").IfList())[0].Val("text").Str() : ""),
            res.Val("isError").Bool()};
  }
};

}  // namespace orim::mcpserver::testing
