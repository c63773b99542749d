/*
 * Serves the MCP tools over HTTP. The constructor builds the mcp::Server from the catalogue and
 * routes its calls to callTool, guard filters and dispatches each request, and ServeListener runs
 * one listener until its context ends. guard and Linked meet in links_, under links_mu_: guard
 * stores the request's context under a fresh id and writes that id into the call header, and
 * Linked reads the header back during the tool call to cancel the tool when the request stops. An
 * entry lasts only as long as mcp_->Serve runs.
 */
#include "mcpserver/server.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>

#include "auth/hosts.h"
#include "base/thread.h"
#include "base/wait.h"
#include "mcpserver/tools.h"
#include "taskauth/taskauth.h"

namespace orim::mcpserver {

namespace {

constexpr std::string_view kCallHeader = "X-Orim-Agent-Call";
// Only its address matters, as a context key that no other object can share; the value is never
// read.
const char kCallKey = 0;


// The host-and-port of an Origin URL, or none when it does not parse.
std::optional<std::string_view> OriginHost(std::string_view origin) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view rest = origin.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  return rest;
}

// The browser-signal rule: non-safe methods need Sec-Fetch-Site
// same-origin/none, or an Origin naming the request's own host and port.
// Either header sent twice is cross-origin: which copy a proxy or browser
// meant is anyone's guess.
bool CrossOrigin(const httpd::Request& req) {
  if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") return false;
  // When present, Sec-Fetch-Site decides alone and Origin is not looked at. A request with neither
  // header, as non-browser clients usually send, is not counted as cross-origin.
  if (auto sites = req.headers.Values("Sec-Fetch-Site"); !sites.empty()) {
    return sites.size() > 1 || !(sites[0] == "same-origin" || sites[0] == "none");
  }
  if (auto origins = req.headers.Values("Origin"); !origins.empty()) {
    auto host = origins.size() == 1 ? OriginHost(origins[0]) : std::nullopt;
    return !host || *host != req.headers.Get("Host");
  }
  return false;
}

}  // namespace

// Hands over each value of both header names, repeats included, and leaves the choice among them
// to taskauth::Get.
std::string TaskSecret(const httpd::Headers& h) {
  taskauth::Header m;
  for (std::string_view name : {taskauth::kHeader, taskauth::kLegacyHeader}) {
    for (std::string_view v : h.Values(name)) m[std::string(name)].emplace_back(v);
  }
  return taskauth::Get(m);
}

void Plain(httpd::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain");
  w.Header().Set("Cache-Control", "no-store");
  (void)w.Reply(status, text);
}

// Empty when Linked found no HTTP request for the call, since it then stores an empty id.
std::string CallIDOf(const base::Context& ctx) {
  auto v = ctx.Value<std::string>(&kCallKey);
  return v ? *v : std::string();
}

Listen TCP(std::string address, uint16_t port, std::function<void(const httpd::Bound&)> ready) {
  // The address is captured by value because the opener runs later, inside ServeListener, when the
  // arguments of TCP are gone.
  return Listen{[address = std::move(address), port](httpd::Server& s) { return s.ListenTCP(address, port); }, {},
                std::move(ready)};
}

Listen Unix(std::string path, std::function<httpd::Handler(httpd::Handler)> wrap,
            std::function<void(const httpd::Bound&)> ready) {
  return Listen{[path = std::move(path)](httpd::Server& s) { return s.ListenUnix(path, 0600); }, std::move(wrap),
                std::move(ready)};
}

Server::Server(Options opts) : opts_(std::move(opts)) {
  // Zero or negative intervals count as unset and get the defaults: 60 and 15 seconds for
  // progress, 8 for the token timeout.
  if (opts_.ProgressEvery <= std::chrono::milliseconds::zero()) opts_.ProgressEvery = std::chrono::seconds(60);
  if (opts_.MediaProgressEvery <= std::chrono::milliseconds::zero()) {
    opts_.MediaProgressEvery = std::chrono::seconds(15);
  }
  if (opts_.TokenTimeout <= std::chrono::milliseconds::zero()) opts_.TokenTimeout = std::chrono::seconds(8);
  const Dump& dump = Catalogue();
  registerTools();
  mcp::Options mo;
  mo.name = dump.server_name;
  mo.version = dump.server_version;
  mo.instructions = dump.instructions;
  for (const ToolEntry& t : dump.main_chat) mo.tools.push_back({t.name, t.description, t.inputSchema});
  // This and the other lambdas capture this, so the Server must stay at one address for its whole
  // life; New puts it on the heap.
  mo.call_tool = [this](mcp::ToolCall& tc) { return callTool(tc); };
  mo.log = [this](std::string_view l) { logLine(l); };
  mcp_ = std::make_unique<mcp::Server>(std::move(mo));
  h_ = [this](httpd::Request& req, httpd::ResponseWriter& w) { guard(req, w); };
}

std::unique_ptr<Server> New(Options opts) { return std::make_unique<Server>(std::move(opts)); }

void Server::logLine(std::string_view line) const {
  if (opts_.Logf) {
    opts_.Logf(line);
  } else {
    base::StderrLine(fmt::format("mcp: {}", line));
  }
}

std::optional<int64_t> Server::TaskOf(const std::string& secret) const {
  // An empty secret is answered here, so a request without the header never reaches the lookup.
  if (!opts_.Core || secret.empty()) return std::nullopt;
  return opts_.Core->TaskForSecret(secret);
}

httpd::Handler Server::Handler() const { return h_; }

httpd::Router Server::Router() const {
  httpd::Router r;
  (void)r.Handle("/", h_, kRoute);
  return r;
}

size_t Server::OpenLinks() const {
  std::lock_guard g(links_mu_);
  return links_.size();
}

void Server::guard(httpd::Request& req, httpd::ResponseWriter& w) {
  // Removed before anything else so that an id in this header can only be the one set below; a
  // client's own value could otherwise name another request's link.
  req.headers.Del(kCallHeader);
  if (!auth::IsLoopback(req.headers.Get("Host"))) return Plain(w, 403, "forbidden host");
  if (CrossOrigin(req)) return Plain(w, 403, "cross-origin request refused");
  if (req.path == "/token") return serveToken(req, w);
  // /token has already been dispatched, so this check covers only the routes below: /decide,
  // /mcp/kelmo and the MCP endpoint.
  if (!TaskOf(TaskSecret(req.headers))) return Plain(w, 401, Catalogue().unknown_task);
  if (req.path == "/decide") return serveDecide(req, w);
  if (req.path == "/mcp/kelmo") {
    if (!opts_.Kelmo) return Plain(w, 404, "not found");
    return opts_.Kelmo(req, w);
  }
  // The atomic counter gives concurrent requests different ids. Both the header and the link must
  // be in place before Serve, because a tool call started there looks them up.
  const std::string id = std::to_string(seq_.fetch_add(1) + 1);
  req.headers.Set(kCallHeader, id);
  {
    std::lock_guard g(links_mu_);
    links_.emplace(id, req.Ctx());
  }
  // Erases the link even if Serve throws. It is declared after id, so it is destroyed first and
  // its reference is still valid.
  struct Unlink {
    Server* s;
    const std::string& id;
    ~Unlink() {
      std::lock_guard g(s->links_mu_);
      s->links_.erase(id);
    }
  } unlink{this, id};
  mcp_->Serve(req, w);
}

// Makes a context that ends with its parent, with the linked HTTP request or when the returned
// function is called. The caller must call that function once the work is over, as callTool does
// through its Release guard.
std::pair<base::Context, std::function<void()>> Server::Linked(const base::Context& ctx,
                                                                const httpd::Headers& headers) const {
  auto [child, cancel] = ctx.WithCancel();
  std::string id(headers.Get(kCallHeader));
  std::optional<base::Context> link;
  if (!id.empty()) {
    std::lock_guard g(links_mu_);
    if (auto it = links_.find(id); it != links_.end()) link = it->second;
  }
  base::Context out = child.WithValue(&kCallKey, std::make_shared<std::string>(link ? id : std::string()));
  if (!link) return {out, [cancel] { cancel.Cancel(); }};
  // If the request has already stopped, the stop_callback runs at once in its constructor, so a
  // late link still cancels. It sits in a shared_ptr because std::function needs a copyable
  // callable and a stop_callback cannot be copied.
  auto cb = std::make_shared<std::stop_callback<std::function<void()>>>(link->StopToken(),
                                                                         std::function<void()>([cancel] {
                                                                           cancel.Cancel();
                                                                         }));
  return {out, [cb, cancel]() mutable {
            cb.reset();
            cancel.Cancel();
          }};
}

Result<void> Server::ServeListener(const base::Context& ctx, const Listen& where) {
  // The wrapper goes around guard, so it sees a request first and guard judges what the wrapper
  // passes on.
  httpd::Handler h = where.wrap ? where.wrap(h_) : h_;
  httpd::Router router;
  TRY(router.Handle("/", std::move(h), kRoute));
  httpd::ServerOptions so;
  so.name = "mcp";
  so.header_timeout = std::chrono::seconds(10);
  so.log = [this](std::string_view l) { logLine(l); };
  httpd::Server srv(std::move(router), so);
  httpd::Bound b = TRY(where.open(srv));
  // Called only once the listener is open; Serve uses it to tell a failed start from a later end.
  if (where.ready) where.ready(b);
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // The predicate is never true and nothing notifies cv, so only the end of ctx finishes this
  // wait. Until then the calling thread is held here.
  base::Wait(cv, lk, ctx, [] { return false; });
  lk.unlock();
  // Open requests get two seconds to finish. Cutting them off is logged but still counts as a
  // normal end.
  if (!srv.Shutdown(base::Clock::now() + std::chrono::seconds(2))) {
    logf("shutdown: requests still open after 2s were cut");
  }
  return Ok();
}

Result<void> Server::Serve(const base::Context& ctx) {
  // Without a configuration the port is 0, which lets the system pick a free one.
  uint16_t port = opts_.Cfg ? static_cast<uint16_t>(opts_.Cfg->MCPPort) : 0;
  bool listened = false;
  Listen where = TCP("127.0.0.1", port, [&](const httpd::Bound&) { listened = true; });
  auto r = ServeListener(ctx, where);
  // Only a failure before the listener was open gets the "mcp server" prefix.
  if (!r && !listened) return Fail(Wrap(r.error(), "mcp server"));
  return r;
}

}  // namespace orim::mcpserver
