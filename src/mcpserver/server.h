// The built-in MCP server that every engine run talks to. It knows the
// calling run by its task secret, offers the agent's tools (the catalogue
// tools.json, embedded at build time), hands out the LLM token and the
// sign-in headers of OAuth connectors (/token), answers the decision
// endpoint (/decide) and mounts the hosted-MCP relay (/mcp/kelmo).
//
// Every request passes the guard first: an X-Orim-Agent-Call header the
// client sent is removed, a Host that is not loopback is refused ("forbidden
// host"), a cross-origin browser request is refused, and every path but
// /token needs a task secret that core maps to a live run ("unknown task").
// MCP requests get a call id of the server's own (X-Orim-Agent-Call), which
// links each tool call to the HTTP request that carries it: when the client
// drops the request, or the server stops, the call's context ends.
//
// Wiring:
//   auto mcp = mcpserver::New({.Core = core, .Agents = ..., .Logf = logf});
//   // TCP on 127.0.0.1:MCPPort
//   mcp->ServeListener(ctx, mcpserver::TCP("127.0.0.1", port));
//   // or the local MCP socket, its peer check wrapping the handler
//   auto l = mcpsock::Listen(dataDir, logf, nullptr);
//   mcp->ServeListener(ctx, mcpserver::Unix((*l)->Path(),
//                      [&](httpd::Handler h) { return (*l)->Guard(std::move(h)); }));
//
// Files: the guard and routes (server.cc), the tool table and error texts
// (dispatch.cc), argument decoding (args.*), the tools (tools_*.cc; blocking
// ones wait through Wait in tools.h, which sends progress notifications),
// /token (token.cc), the seams over core and the domain services (seams.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clocks.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/taskgroup.h"
#include "bridges/groupsend.h"
#include "config/config.h"
#include "httpd/router.h"
#include "httpd/server.h"
#include "json/json.h"
#include "mcp/mcp.h"
#include "mcpserver/args.h"
#include "mcpserver/seams.h"

namespace orim::mcpserver {

using Time = std::chrono::system_clock::time_point;

struct Options {
  // The configuration: the MCP port (Serve) and the tools' settings.
  std::optional<config::Config> Cfg;
  // The core, through its one narrow seam (FromCore adapts the core's services).
  std::shared_ptr<CoreAPI> Core;
  std::shared_ptr<mcpserver::Agents> Agents;
  std::shared_ptr<mcpserver::Media> Media;
  bridges::GroupService* Groups = nullptr;  // the bridges' group sends (none without a bridge)
  std::shared_ptr<mcpserver::Connectors> Connectors;
  std::shared_ptr<TokenSource> OAuth;
  // The hosted-MCP relay at /mcp/kelmo (none: 404 "not found").
  httpd::Handler Kelmo;
  base::LogFunc Logf;
  std::chrono::milliseconds ProgressEvery{60'000};
  std::chrono::milliseconds MediaProgressEvery{15'000};
  std::chrono::milliseconds TokenTimeout{8'000};
  base::Clocks* Clocks = &base::RealClocks();
};

// The catalogue as read from tools.json.
struct ToolEntry {
  std::string name;
  std::string description;
  json::Value inputSchema;
};
struct Dump {
  std::string instructions;
  std::string server_name, server_version;
  std::vector<ToolEntry> main_chat;
  std::string unknown_task = "unknown task";
};
// LoadDump reads a catalogue: "tools dump: %w" when it does not decode,
// "tools dump: no main_chat tools" when that list is missing or empty.
Result<Dump> LoadDump(std::string_view bytes);
// The embedded catalogue, loaded once (a faulty one stops the program).
const Dump& Catalogue();
// The argument fields of a schema.
Result<std::vector<Field>> FieldsOf(const json::Value& schema);

// Where ServeListener listens.
struct Listen {
  // Opens the listener on the given HTTP server.
  std::function<Result<httpd::Bound>(httpd::Server&)> open;
  // Wraps the guarded handler (the local socket's peer check).
  std::function<httpd::Handler(httpd::Handler)> wrap;
  // Called with the bound address once listening.
  std::function<void(const httpd::Bound&)> ready;
};
Listen TCP(std::string address, uint16_t port, std::function<void(const httpd::Bound&)> ready = {});
Listen Unix(std::string path, std::function<httpd::Handler(httpd::Handler)> wrap = {},
            std::function<void(const httpd::Bound&)> ready = {});

// The context value a linked tool call carries: its call id.
std::string CallIDOf(const base::Context& ctx);

class Call;
struct Tool {
  std::string name;
  std::vector<Field> fields;
  std::function<Result<std::string>(Call&)> run;
};

// How a listener mounts the guarded handler: on the handler pool, with the
// MCP body cap (4 MiB).
inline constexpr httpd::RouteOptions kRoute{.max_body = mcp::kMaxBody, .blocking = true};

class Server {
 public:
  explicit Server(Options opts);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The guarded handler of every path.
  httpd::Handler Handler() const;
  // A router with the guarded handler on every path (body cap 4 MiB).
  httpd::Router Router() const;
  // ServeListener serves on the listener until ctx ends (read-header time-out
  // 10 s), then shuts down, waiting at most 2 s for open requests (whose
  // contexts end at once). Success when it was shut down.
  Result<void> ServeListener(const base::Context& ctx, const Listen& where);
  // Serve is ServeListener on 127.0.0.1 at the configured MCP port;
  // "mcp server: %w" when it cannot listen.
  Result<void> Serve(const base::Context& ctx);

  // The pieces the tools and endpoints share.
  const Options& opts() const { return opts_; }
  CoreAPI* core() const { return opts_.Core.get(); }
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) const {
    logLine(fmt::format(f, std::forward<Args>(args)...));
  }
  void logLine(std::string_view line) const;
  // The task of the secret a request carries (none when unknown).
  std::optional<int64_t> TaskOf(const std::string& secret) const;
  // Linked: the context a tool call runs in: a child of ctx that also ends
  // with the HTTP request carrying the call id in headers.
  std::pair<base::Context, std::function<void()>> Linked(const base::Context& ctx,
                                                          const httpd::Headers& headers) const;
  // The decision operation of the tool and the endpoint.
  json::Obj Decide(const base::Context& ctx, std::string_view body) const;
  // The token endpoint's two answers: status and text or object.
  std::pair<int, json::Value> LLMToken(const base::Context& ctx, const std::string& secret) const;
  std::pair<int, json::Value> TokenHeaders(const base::Context& ctx, const std::string& secret,
                                           const std::optional<std::string>& name,
                                           const std::optional<std::string>& url);
  // Links open now (for tests and the benchmark).
  size_t OpenLinks() const;

 private:
  void guard(httpd::Request& req, httpd::ResponseWriter& w);
  void serveToken(httpd::Request& req, httpd::ResponseWriter& w);
  void serveDecide(httpd::Request& req, httpd::ResponseWriter& w);
  json::Obj callTool(mcp::ToolCall& tc);
  void registerTools();
  std::string boundURL(const base::Context& ctx, const std::string& name, const json::Obj& entry) const;

  Options opts_;
  std::map<std::string, Tool, std::less<>> tools_;
  std::unique_ptr<mcp::Server> mcp_;
  httpd::Handler h_;
  std::mutex mu_;  // guards asked_
  std::map<std::pair<std::string, std::string>, Time> asked_;
  mutable std::mutex links_mu_;
  std::map<std::string, base::Context, std::less<>> links_;
  std::atomic<uint64_t> seq_{0};
  // The token fetches, which run on when their caller gives up (a refresh
  // may be in flight). Last: it joins them before the members they use go.
  base::TaskGroup fetches_{opts_.Logf};
};

std::unique_ptr<Server> New(Options opts);

// The task secret a request carries (taskauth::Get of its headers).
std::string TaskSecret(const httpd::Headers& h);

// Plain writes a plain-text answer with Cache-Control no-store.
void Plain(httpd::ResponseWriter& w, int status, std::string_view text);

// Canonical gives a URL's comparison form: the scheme and the authority in
// lower case, the fragment dropped, the rest as written.
std::string Canonical(std::string_view url);
bool SameURL(std::string_view a, std::string_view b);

}  // namespace orim::mcpserver
