// Probing MCP servers: the handshake and tool listing over a local
// command's standard streams or over streamable HTTP.
#include "connectors/probe.h"

#include <sys/stat.h>

#include <ctime>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "base/wait.h"
#include "connectors/entries.h"
#include "connectors/urls.h"
#include "mcp/client.h"
#include "winproc/child.h"
#include "winproc/groups.h"
#include "winproc/winproc.h"

namespace orim::connectors {

namespace {

// The token fetches of probes run without an owner of their own.
base::TaskGroup& unownedFetches() {
  static base::TaskGroup group;
  return group;
}

inline constexpr int kMaxPages = 100;

// The handshake and the tool names, page after page (at most 100
// requests), with the session closed on every way out.
Result<std::vector<std::string>> sessionTools(const base::Context& ctx, mcp::Transport& t) {
  mcp::Client client(t, mcp::Implementation{.name = "orim-agent", .version = "1"});
  auto run = [&]() -> Result<std::vector<std::string>> {
    TRY(client.Initialize(ctx));
    std::vector<std::string> names;
    std::string cursor;
    for (int page = 0; page < kMaxPages; ++page) {
      mcp::ToolPage p = TRY(client.ListTools(ctx, cursor));
      for (auto& t : p.tools) names.push_back(std::move(t.name));
      cursor = std::move(p.next_cursor);
      if (cursor.empty()) break;
    }
    return names;
  };
  auto out = run();
  client.Close();
  return out;
}

std::string messageCap(const std::string& msg) {
  if (base::RuneCount(msg) <= 500) return msg;
  std::string out;
  size_t i = 0;
  for (int n = 0; n < 499; ++n) {
    auto d = base::DecodeRune(msg, i);
    out.append(msg, i, d.size);
    i += d.size;
  }
  return out + "\u2026";
}

// The state object with its time left null: the probe sets it once, when
// the state is made.
json::Obj unstamped(const std::string& status, const std::vector<std::string>& tools, const std::string& msg) {
  json::Value err;
  if (!msg.empty()) err = messageCap(msg);
  return json::Obj{{"status", status}, {"tools", tools}, {"error", err}, {"checked_at", json::Value()}};
}

// The server went away: the connection's own closed and end-of-file
// errors, never a protocol error that merely mentions the words.
bool closedErr(const Error& err) { return Is(err, mcp::kErrClosed) || Is(err, mcp::kErrEOF); }

std::string protocolMsg(const Error& err, const std::vector<int>& statuses) {
  std::string text = outbound::Redact(err.What());
  if (text.empty()) text = "no detail";
  if (!statuses.empty() && statuses.back() >= 400) return fmt::format("Protocol error: {} (HTTP {})", text, statuses.back());
  return "Protocol error: " + text;
}

std::string seconds(std::chrono::duration<double> s) { return PyG(s.count()); }

base::Clock::duration asClock(std::chrono::duration<double> d) {
  return std::chrono::duration_cast<base::Clock::duration>(d);
}

// ---- stdio

// The first 1 MiB of a server's error output is kept.
constexpr size_t kStderrKept = 1u << 20;

// The last three non-empty lines of the error output joined by " / ", at
// most 300 characters.
std::string Tail(std::string_view kept) {
  std::string text(base::TrimSpace(base::ToValidUTF8(kept)));
  std::vector<std::string> lines;
  for (const auto& l : base::Split(text, "\n")) {
    std::string t(base::TrimSpace(l));
    if (!t.empty()) lines.push_back(t);
  }
  if (lines.size() > 3) lines.erase(lines.begin(), lines.end() - 3);
  std::string out = base::Join(lines, " / ");
  size_t n = base::RuneCount(out);
  if (n <= 300) return out;
  size_t i = 0;
  for (size_t skip = n - 300; skip > 0; --skip) i += base::DecodeRune(out, i).size;
  return out.substr(i);
}

// The probe's own time limit ran out (and its caller did not just go away).
bool timedOut(const base::Context& probe, const base::Context& parent) {
  if (!probe.Deadline() || base::Clock::now() < *probe.Deadline()) return false;
  auto e = parent.Err();
  return e || !Is(e.error(), kErrCanceled);
}

bool isRegularFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

json::Obj probeStdio(const base::Context& parent, const json::Obj& entry, const ProbeOptions& opts) {
  const std::string command(entry.Val("command").Str());
  std::map<std::string, std::string> env = opts.Env;
  if (const json::Obj* e = entry.Val("env").IfObj()) {
    for (const auto& m : *e) env[m.Key] = std::string(m.Val.Str());
  }
  if (opts.ProxyEnv) {
    static const std::vector<std::string> names = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
                                                   "PLAYWRIGHT_MCP_PROXY_SERVER", "PLAYWRIGHT_MCP_PROXY_BYPASS"};
    for (auto it = env.begin(); it != env.end();) {
      bool proxy = false;
      for (const auto& n : names) proxy = proxy || base::EqualFold(it->first, n);
      it = proxy ? env.erase(it) : std::next(it);
    }
    for (const auto& [k, v] : *opts.ProxyEnv) env[k] = v;
  }
  std::string path = env.contains("PATH") ? env["PATH"] : "";
  if (path.empty()) path = "C:\\Windows\\system32;C:\\Windows;C:\\Windows\\System32\\Wbem;C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\";
  const std::string program = command.empty() ? "" : winproc::LookPath(command, path);
  if (program.empty()) {
    if (command.find('/') != std::string::npos && isRegularFile(command)) {
      return unstamped("error", {}, "Command can't be run (permission denied): " + command);
    }
    return unstamped("error", {}, "Command not found: " + command);
  }
  auto [ctx, cancel] = parent.WithTimeout(asClock(opts.StdioTimeout));
  std::vector<std::string> args;
  if (const json::List* l = entry.Val("args").IfList()) {
    for (const auto& a : *l) args.emplace_back(a.Str());
  }
  winproc::Cmd cmd = winproc::Command(program, args);
  cmd.Dir = opts.Cwd;
  cmd.Env = winproc::EnvList(env);
  auto started = winproc::Child::Start(std::move(cmd), {.Stdin = true});
  if (!started) {
    std::string t = base::ToLowerASCII(started.error().What());
    if (t.find("permission denied") != std::string::npos) {
      return unstamped("error", {}, "Command can't be run (permission denied): " + command);
    }
    if (t.find("no such file") != std::string::npos) {
      return unstamped("error", {}, "Command not found: " + command);
    }
    return unstamped("error", {}, protocolMsg(started.error(), {}));
  }
  std::shared_ptr<winproc::Child> child = std::move(*started);
  // The error output is read until its end, and for at most 2 s once the
  // tree has been ended: a process that left the group may hold the pipe
  // open for good.
  child->Collect(winproc::Child::Out::kStderr, kStderrKept);
  Result<std::vector<std::string>> tools = Error("not run");
  {
    // Closing the server's input asks it to stop; after 2 s (at once when
    // the probe's time is up) the whole process tree is ended.
    mcp::StdioTransport t(child->Stdin()->Release(), child->Take(winproc::Child::Out::kStdout), [&ctx, &child] {
      if (!ctx.Done()) {
        auto [wctx, wcancel] = base::Context().WithTimeout(std::chrono::seconds(2));
        (void)child->Wait(wctx);
        wcancel();
      }
      child->Kill();
    });
    tools = sessionTools(ctx, t);
  }
  child->Kill();
  (void)child->FinishReading(std::chrono::seconds(2));
  const std::string kept = child->Collected(winproc::Child::Out::kStderr);
  if (tools) return unstamped("ok", *tools, "");
  // The server's own words may carry credentials: masked before they are
  // stored or shown.
  std::string t = outbound::Redact(Tail(kept));
  const std::string suffix = t.empty() ? "" : ": " + t;
  if (timedOut(ctx, parent)) {
    return unstamped("error", {},
                     fmt::format("Timed out after {} s (a first run may still be downloading packages; try again){}",
                                 seconds(opts.StdioTimeout), suffix));
  }
  if (closedErr(tools.error())) return unstamped("error", {}, "Server exited before answering" + suffix);
  return unstamped("error", {}, protocolMsg(tools.error(), {}) + suffix);
}

// ---- streamable HTTP

json::Obj probeRemote(const base::Context& parent, const std::string& name, const json::Obj& entry,
                      const ProbeOptions& opts) {
  auto [ctx, cancel] = parent.WithTimeout(asClock(opts.RemoteTimeout));
  const std::string timeoutMsg = "Timed out after " + seconds(opts.RemoteTimeout) + " s";
  std::map<std::string, std::string> headers;
  if (const json::Obj* h = entry.Val("headers").IfObj()) {
    for (const auto& m : *h) headers[m.Key] = std::string(m.Val.Str());
  }
  const bool oauth = entry.Val("auth").Str() == "oauth";
  if (oauth && opts.Bearer) {
    // The token fetch runs on its own thread and is never cut short (a
    // refresh may be in flight); the probe waits for it at most until its
    // own deadline, and a late answer is dropped.
    struct Slot {
      std::mutex mu;
      std::condition_variable_any cv;
      std::optional<Result<std::string>> got;
    };
    auto slot = std::make_shared<Slot>();
    base::TaskGroup* fetches = opts.Fetches ? opts.Fetches : &unownedFetches();
    (void)fetches->Go("connector bearer", [slot, bearer = opts.Bearer, name](const base::Context& c) {
      auto r = bearer(c, name);
      std::lock_guard<std::mutex> g(slot->mu);
      slot->got = std::move(r);
      slot->cv.notify_all();
    });
    std::unique_lock<std::mutex> lk(slot->mu);
    (void)base::Wait(slot->cv, lk, ctx, [&] { return slot->got.has_value(); });
    if (!slot->got) return unstamped("error", {}, timeoutMsg);
    if (!*slot->got) {
      return unstamped("error", {}, "Token error: " + Short(outbound::Redact(slot->got->error().What()), 200));
    }
    if ((*slot->got)->empty()) return unstamped("needs_signin", {}, "Sign in first");
    for (auto it = headers.begin(); it != headers.end();) {
      it = base::EqualFold(it->first, "authorization") ? headers.erase(it) : std::next(it);
    }
    headers["Authorization"] = "Bearer " + **slot->got;
  }
  outbound::Client client = opts.HTTP ? *opts.HTTP : outbound::New(outbound::Options{});
  mcp::HTTPTransport t(mcp::HTTPOptions{.url = std::string(entry.Val("url").Str()), .headers = headers, .http = client});
  auto tools = sessionTools(ctx, t);
  if (tools) return unstamped("ok", *tools, "");
  const auto statuses = t.Statuses();
  for (int st : statuses) {
    if (st == 401 || st == 403) {
      return unstamped("error", {},
                       (oauth ? fmt::format("Sign in again (HTTP {})", st) : fmt::format("Token rejected (HTTP {})", st)));
    }
  }
  const Error& err = tools.error();
  if (timedOut(ctx, parent)) {
    return unstamped("error", {}, timeoutMsg);
  }
  if (Is(err, outbound::kErrTooLarge)) return unstamped("error", {}, outbound::Redact(err.What()));
  const std::string text = base::ToLowerASCII(err.What());
  if (text.find("connection refused") != std::string::npos || text.find("couldn't connect") != std::string::npos) {
    return unstamped("error", {},
                     "Connection refused or host unreachable (" + Short(outbound::Redact(err.What()), 200) + ")");
  }
  if (outbound::IsTimeout(err)) return unstamped("error", {}, timeoutMsg);
  return unstamped("error", {}, protocolMsg(err, statuses));
}

}  // namespace

std::string TransportOf(const json::Obj& entry) {
  const json::Value& type = entry.Val("type");
  if (type.IsString() && type.Str() == "sse") return "sse";
  if (type.IsString() && type.Str() == "http") return "http";
  if (json::Truthy(entry.Val("url")) && !type.IsString()) return "http";
  return "stdio";
}

std::string CheckedAt(const base::Clocks& clocks) {
  std::time_t t = static_cast<std::time_t>(clocks.UnixSecs());
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

json::Obj ProbeState(const std::string& status, const std::vector<std::string>& tools, const std::string& msg,
                     const base::Clocks& clocks) {
  json::Obj st = unstamped(status, tools, msg);
  st.Set("checked_at", CheckedAt(clocks));
  return st;
}

namespace {

// The probe's state, its time not yet set.
json::Obj probeState(const base::Context& ctx, const std::string& name, const json::Obj& entry,
                     const ProbeOptions& opts) {
  for (const char* box : {"env", "headers"}) {
    if (const json::Obj* o = entry.Val(box).IfObj()) {
      for (const auto& m : *o) {
        if (!m.Val.IsString()) {
          return unstamped("needs_reentry", {}, "A secret can't be decrypted; enter it again");
        }
      }
    }
  }
  const std::string transport = TransportOf(entry);
  if (transport == "sse") return unstamped("error", {}, "SSE servers can't be tested yet");
  if (transport == "http") return probeRemote(ctx, name, entry, opts);
  return probeStdio(ctx, entry, opts);
}

}  // namespace

json::Obj Probe(const base::Context& ctx, const std::string& name, const json::Obj& entry, const ProbeOptions& opts) {
  json::Obj st = probeState(ctx, name, entry, opts);
  st.Set("checked_at", CheckedAt(*opts.Clocks));
  return st;
}

}  // namespace orim::connectors
